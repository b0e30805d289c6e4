#!/usr/bin/env bash
# Builds the benchmark programs (optimised) and runs each on a small default
# workload in a temporary directory, printing its figures.
#   I2_BENCH_SCALE=N multiplies the default workload sizes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DI2_WERROR=ON -DI2_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export I2_BENCH_DIR="$work"
status=0
for b in build-release/bench/*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  echo "== $(basename "$b")"
  (cd "$work" && "$OLDPWD/$b" --benchmark_min_time=0.05) || status=1
done
exit $status
