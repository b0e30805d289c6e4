#!/usr/bin/env bash
# Builds the library and its tests, then runs the tests and prints how many
# passed, failed and were skipped.
#   scripts/test.sh              Release build (the optimisation users build) in build/, every test
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build (clang) in
#                                build-asan/, every test but the long runs (label "long")
#   scripts/test.sh --tsan       ThreadSanitizer build (clang) in build-tsan/ of the tests that start
#                                threads or processes (label "tsan"), which it runs but for the long
#                                ones; the rest of the tree (the other tests, benchmarks, fuzz
#                                targets) is compiled for clang's thread-safety analysis of the lock
#                                annotations alone, as errors
# Warnings are errors in all three. The tree configurations are in scripts/trees.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
source scripts/trees.sh
ctest_args=()
case "${1:-}" in
  "") configure_tree release ;;
  --sanitize)
    configure_tree asan
    ctest_args=(-LE long)
    ;;
  --tsan)
    configure_tree tsan
    ctest_args=(-L tsan -LE long)
    ;;
  *)
    echo "usage: $0 [--sanitize | --tsan]" >&2
    exit 2
    ;;
esac
cmake --build "$dir" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
results=$PWD/$dir/ctest-results.xml
rm -f "$results"
rc=0
ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure --timeout 900 --output-junit "$results" \
  "${ctest_args[@]}" || rc=$?
if [ -f "$results" ]; then
  # The counts are attributes of the first element, one a line.
  awk -F'"' '$1 ~ /^[ \t]*tests=$/ { t = $2 } $1 ~ /^[ \t]*failures=$/ { f = $2 }
             $1 ~ /^[ \t]*skipped=$/ { s = $2 } /^[ \t]*>$/ { exit }
             END { printf "tests: %d (%d passed, %d failed, %d skipped)\n", t, t - f - s, f, s }' "$results"
fi
exit $rc
