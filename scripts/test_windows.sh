#!/usr/bin/env bash
# Cross-builds vostrel_dat.exe with MinGW-w64 (preset windows) and runs the process tests
# (tool_tests from the default preset) against it under wine, in a fresh wine prefix that is
# removed afterwards. Cases that hold only for a POSIX build are skipped with their reason, and
# the Windows-only cases run. The tool's path must not contain spaces (VOSTREL_DAT is split at
# them). Needs: g++-mingw-w64-x86-64-posix wine64, and what the default preset needs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

echo "== windows: cross build"
cmake --preset windows >/dev/null
cmake --build --preset windows
cmake --preset default >/dev/null
cmake --build --preset default --target tool_tests

prefix="$(mktemp -d)"
# The tests' directories go under a short path: wine starts a program whose working directory's
# path is 259 characters or longer in C:\windows instead, where a test would extract and could
# still pass. The process tests fail on wine's warning about it (tests/child_process.cc), and
# this run stops here should the path already be too long.
short_tmp="$(mktemp -d /tmp/vw.XXXXXX)"
export TMPDIR="$short_tmp"
cleanup() {
  wine_stop
  rm -rf "$prefix" "$short_tmp"
}
trap cleanup EXIT
# The deepest working directory a test makes: TMPDIR/vostrel_test-XXXXXX/work/sub.
if (( ${#short_tmp} + 40 >= 259 )); then
  echo "error: the temporary directory's path is too long for wine: $short_tmp" >&2
  exit 1
fi

start=$SECONDS
wine_start "$prefix"
echo "wine prefix ready in $((SECONDS - start)) s"

# The check itself must work: a directory whose path is too long gives the warning.
exe="$PWD/build/windows/vostrel_dat.exe"
deep="$short_tmp/$(printf 'd%.0s' $(seq $((259 - ${#short_tmp} - 1))))"
mkdir -p "$deep"
if ! (cd "$deep" && { "$wine" "$exe" 2>&1 || true; } | grep -q "could not open working directory"); then
  echo "error: wine gave no warning in a working directory of ${#deep} characters" >&2
  exit 1
fi
rm -rf "${short_tmp:?}"/*

echo "== windows: process tests under wine"
start=$SECONDS
log="$prefix/tests.log"
run_tests() {
  VOSTREL_DAT="$wine $exe" VOSTREL_DAT_TARGET=windows build/default/tool_tests "$@" 2>&1 |
    tee "$log"
}
if ! run_tests; then
  # Wine's own server sometimes goes away in the middle of a run ("wineserver crashed", "wine
  # client error: ... Connection reset by peer"), and the clients after it start servers of their
  # own under the limits their test sets: that says nothing of the tool. Only then are the failed
  # cases run once more, with the run's server started again, and they must pass.
  grep -q 'wine client error:\|wineserver crashed' "$log" || exit 1
  failed=$(sed -n 's/^\[  FAILED  \] \([^ ,]*\)[ ,].*/\1/p' "$log" | grep -v '^[0-9]*$' | sort -u |
    paste -sd: -)
  [[ -n "$failed" ]] || exit 1
  echo "wine's server failed under $failed; running those again"
  wine_stop
  wine_start "$prefix"
  run_tests --gtest_filter="$failed"
fi
echo "process tests under wine took $((SECONDS - start)) s"
