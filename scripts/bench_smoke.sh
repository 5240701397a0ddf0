#!/usr/bin/env bash
# Checks that the benchmark still works, on tiny archives (its figures mean nothing at this size):
# builds the bench preset (the tool, the floor program, tool_threads and the list micro-benchmark),
# runs bench/run.py at the tiny size, in full (through scripts/bench_figures.sh, into a scratch
# file) and floors only, and the list micro-benchmark once.
# Needs: python3 libarchive-tools time libbenchmark-dev cmake ninja-build g++.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset bench >/dev/null
cmake --build --preset bench
figures="$(mktemp)"
trap 'rm -f "$figures"' EXIT
bash scripts/bench_figures.sh tiny "$figures"
grep -q '^- load average at the start: ' "$figures" && grep -q '^| ' "$figures" ||
  { echo "scripts/bench_figures.sh wrote no figures" >&2; exit 1; }
python3 bench/run.py --floors-only --floor build/bench/bench_floor --size tiny
build/bench/directory_bench --benchmark_min_time=0.01
