#!/usr/bin/env bash
# Builds the library and its tests, then runs the tests.
#   scripts/test.sh              Release build (the optimisation users build) in build/, every test
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/, every test
#   scripts/test.sh --tsan       ThreadSanitizer build (clang) in build-tsan/ of everything (library,
#                                tests, benchmarks, fuzz targets), so that clang's thread-safety
#                                analysis of the lock annotations checks all of it, as errors; runs
#                                the tests that start threads or processes (label "tsan")
# Warnings are errors in all three.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
mode=${1:-}
dir=build
flags=(-DCMAKE_BUILD_TYPE=Release)
target=all
compilers=()
ctest_args=()
case "$mode" in
  "") ;;
  --sanitize)
    dir=build-asan
    flags=(-DCMAKE_BUILD_TYPE=Debug -DI2_SANITIZE=ON -DI2_BUILD_BENCH=OFF)
    ;;
  --tsan)
    dir=build-tsan
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DI2_TSAN=ON -DI2_BUILD_BENCH=ON)
    compilers=(CC=clang CXX=clang++)
    ctest_args=(-L tsan)
    ;;
  *)
    echo "usage: $0 [--sanitize | --tsan]" >&2
    exit 2
    ;;
esac
env "${compilers[@]}" cmake -S . -B "$dir" -G Ninja -DI2_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "$target"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure --timeout 900 "${ctest_args[@]}"
