#!/usr/bin/env bash
# Builds and runs every test: the suite with g++ and with clang++ (warnings as errors), the suite
# again under AddressSanitizer, UBSan and LeakSanitizer and under ThreadSanitizer, the process
# tests on other file systems (as root), every system call failing in turn under strace, power
# cuts on ext4 and xfs, line coverage with the fallbacks forced, the process tests against the
# Windows build under wine, the man page and Debian package checks, the release artefacts (built
# twice to compare their bytes, then tested as a user gets them), the static
# analysers, and the fuzzer (replay of seeds and regressions, then a bounded run; FUZZ_SECONDS,
# default 120), and a smoke run of the benchmark on tiny archives.
# Needs the Debian packages listed in README.md.
set -euo pipefail
cd "$(dirname "$0")/.."

for preset in default clang sanitize tsan; do
  echo "== $preset: build and test"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j "$(nproc)"
done

echo "== the process tests on other file systems"
bash scripts/fs_matrix.sh build/default
echo "== every system call failing in turn"
python3 scripts/fault_inject.py --tool build/default/vostrel_dat \
  --tool build/default/vostrel_dat_sequential \
  --tool "build/default/force_fallback --no-tmpfile build/default/vostrel_dat_sequential"
echo "== power cuts"
python3 scripts/power_cut.py --tool build/default/vostrel_dat --trials 4 --seed 1
echo "== line coverage, and the fallbacks for older kernels and file systems"
bash scripts/coverage.sh

bash scripts/test_windows.sh
bash scripts/package.sh
# After the Windows and package checks, whose release and windows builds they reuse.
bash scripts/test_reproducible.sh
bash scripts/test_release.sh
bash scripts/analyse.sh
bash scripts/bench_smoke.sh
bash scripts/fuzz.sh "${FUZZ_SECONDS:-120}"
