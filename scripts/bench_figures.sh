#!/usr/bin/env bash
# Runs the benchmark (bench/run.py) once and writes its figures, with the date, the commit, the
# machine and its load when the run started, to docs/benchmark-figures.md: the figures the docs
# give come from there, from one run, never copied by hand.
#   bash scripts/bench_figures.sh [SIZE [FILE]]
# SIZE is full (the default: a long run that keeps about 11 million files until its end), small
# (a few minutes) or tiny (a smoke test; its figures mean nothing); FILE defaults to
# docs/benchmark-figures.md.
# Needs: what the bench preset needs (libbenchmark-dev) and libarchive-tools.
set -euo pipefail
cd "$(dirname "$0")/.."

size="${1:-full}"
out="${2:-docs/benchmark-figures.md}"
cmake --preset bench >/dev/null
cmake --build --preset bench

commit="$(git rev-parse --short HEAD)"
git diff --quiet HEAD -- src CMakeLists.txt || commit+=" with uncommitted changes to src/"
cpu="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
memory="$(awk '/^MemTotal:/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
load="$(cut -d ' ' -f 1-3 /proc/loadavg)"
started="$(date -u '+%Y-%m-%d %H:%M UTC')"

raw="$(mktemp)"
trap 'rm -f "$raw"' EXIT
python3 bench/run.py --tool build/bench/vostrel_dat --floor build/bench/bench_floor \
  --size "$size" | tee "$raw"

{
  echo "# Benchmark figures"
  echo
  echo "Written by \`bash scripts/bench_figures.sh $size\` from one run of \`bench/run.py\`;"
  echo "[benchmark.md](benchmark.md) says what each figure compares. Every figure is a median"
  echo "of the rounds' ratios (min and max beside it); on a shared, loaded machine read them as"
  echo "ratios of that moment, not as absolute speeds."
  echo
  echo "- started: $started, commit $commit, size \`$size\`"
  echo "- machine: $(nproc) cores (nproc) of $cpu, $memory of memory"
  echo "- load average at the start: $load (1, 5 and 15 minutes)"
  echo
  # The archives' sizes as list items; the temporary paths are left out.
  grep -v -e '^generating archives in ' -e '^removing ' "$raw" | sed 's/^timing \(.*\)$/- \1/'
} >"$out"
echo "wrote $out"
