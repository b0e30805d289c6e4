#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of
# seconds (default 60), starting from its seed corpus in fuzz/corpus/<target>/.
#   scripts/fuzz.sh 3600    one hour per target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/deps.sh
ls fuzz/*Fuzz.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
# Warnings are enforced by the gcc builds of scripts/test.sh; clang's own
# extra warnings must not stop the fuzz run.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DI2_FUZZ=ON -DI2_WERROR=OFF -DI2_BUILD_TESTS=OFF -DI2_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Targets that hand a mutated file to LMDB: LMDB keeps no page checksums, so a
# damaged page can crash inside its own page code, which is not ours to fix. A
# crash whose innermost frame lies in liblmdb is listed and the run goes on
# for the rest of its time (the time bounds the restarts); any other failure
# stops CI.
lmdb_file_targets=" TableFileFuzz "
for f in fuzz/*Fuzz.cpp; do
  name=$(basename "$f" .cpp)
  corpus=$(mktemp -d)
  artifacts=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
  echo "== $name for ${seconds}s"
  log=$(mktemp)
  end=$((SECONDS + seconds))
  while :; do
    left=$((end - SECONDS))
    [ "$left" -ge 1 ] || break
    rc=0
    # A unit running 20 s is a hang (a damaged page can loop inside LMDB too).
    "build-fuzz/fuzz/$name" -max_total_time="$left" -timeout=20 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || rc=$?
    [ "$rc" -ne 0 ] || break
    # Innermost frame in liblmdb or in our sources (skipping the sanitizer's,
    # libFuzzer's, the interceptors' and the abort path's).
    first_frame=$(grep -E '^ +#[0-9]+ ' "$log" | grep -v -E 'sanitizer|fuzzer::' \
      | grep -E 'liblmdb|\.(cpp|h):[0-9]+' | head -n 1 || true)
    if [[ "$lmdb_file_targets" == *" $name "* && "$first_frame" == *liblmdb* ]]; then
      echo "known: crash inside LMDB's page code on a damaged page: $(grep -m1 -E 'ERROR|Assertion' "$log")"
      rm -f "$artifacts"/*
      continue
    fi
    # The report (sanitizer error, stack, input) comes before the statistics.
    grep -v -E '^"|^###### |^#[0-9]+ +(NEW|REDUCE|pulse|INITED)' "$log" | tail -n 80
    rm -rf "$log" "$corpus" "$artifacts"
    echo "$name failed"
    exit 1
  done
  rm -rf "$corpus" "$artifacts"
  tail -n 6 "$log"
  rm -f "$log"
done
