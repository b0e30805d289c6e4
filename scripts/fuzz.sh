#!/usr/bin/env bash
# Builds the libFuzzer targets (in the AddressSanitizer + UndefinedBehaviorSanitizer
# tree of scripts/test.sh --sanitize, which they share) and runs each for the
# given number of seconds (default 60), starting from its seed corpus in
# fuzz/corpus/<target>/, as many at once as there are cores; then prints how
# many ran and passed.
#   scripts/fuzz.sh 3600    one hour per target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/deps.sh
ls fuzz/*Fuzz.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
source scripts/trees.sh
configure_tree asan
cmake --build "$dir" -j "$(nproc)" --target fuzz_targets
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Targets that hand a mutated file to LMDB: LMDB keeps no page checksums, so a
# damaged page can crash inside its own page code, which is not ours to fix. A
# crash whose innermost frame lies in liblmdb is listed and the run goes on
# for the rest of its time (the time bounds the restarts); any other failure
# fails the target.
lmdb_file_targets=" TableFileFuzz "

# Runs one target for its time; its report goes to stdout, the status says
# whether it passed.
run_target() {
  local name=$1 corpus artifacts log end left rc first_frame
  corpus=$(mktemp -d)
  artifacts=$(mktemp -d)
  log=$(mktemp)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
  echo "== $name for ${seconds}s"
  end=$((SECONDS + seconds))
  while :; do
    left=$((end - SECONDS))
    [ "$left" -ge 1 ] || break
    rc=0
    # A unit running 20 s is a hang (a damaged page can loop inside LMDB too).
    "$dir/fuzz/$name" -max_total_time="$left" -timeout=20 -print_final_stats=1 \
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
    echo "$name failed"
    rm -rf "$log" "$corpus" "$artifacts"
    return 1
  done
  tail -n 6 "$log"
  rm -rf "$log" "$corpus" "$artifacts"
}

# Each target on a core of its own; reports printed in the targets' order.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
targets=()
for f in fuzz/*Fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
declare -A pids
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$name" >"$reports/$name" 2>&1 &
  pids[$name]=$!
  running=$((running + 1))
done
failed=0
for name in "${targets[@]}"; do
  status=0
  wait "${pids[$name]}" || status=$?
  cat "$reports/$name"
  [ "$status" -eq 0 ] || failed=$((failed + 1))
done
echo "fuzz targets: ${#targets[@]} ($((${#targets[@]} - failed)) passed, $failed failed)"
[ "$failed" -eq 0 ]
