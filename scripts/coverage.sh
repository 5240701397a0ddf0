#!/usr/bin/env bash
# Line coverage of src/ by the test suite (preset coverage, g++ --coverage, measured by gcovr):
# first by the suite alone, then with the process tests run once more with openat2 taken away
# (ENOSYS, as on kernels before 5.6) and once more with O_TMPFILE taken away (EOPNOTSUPP, as on a
# file system without unnamed files), by tests/force_fallback, so the fallbacks run in CI too.
set -euo pipefail
cd "$(dirname "$0")/.."

# Cases that run the tool under a file size limit of 4 KiB are left out here (they run in every
# other preset): the limit stops the tool from writing its coverage data on exit.
no_coverage_data='failed_write_keeps_the_old_file|file_size_limit_boundary|BrokenStderr'

cmake --preset coverage >/dev/null
cmake --build --preset coverage
find build/coverage -name '*.gcda' -delete
ctest --preset coverage -j "$(nproc)" -E "$no_coverage_data"
# The counters are updated atomically (see the preset), since the tool writes members from several
# threads; a line gcov still can't account for is reported on stderr rather than failing the run,
# as this is a report, not a gate.
report() {
  gcovr --gcov-ignore-parse-errors --root . --filter 'src/' --exclude '.*_test\.cc' --exclude '.*_win32\.cc' \
    --object-directory build/coverage --exclude-directories 'build/coverage/CMakeFiles/[0-9]' "$@"
}
echo "== line coverage of src/ by the suite alone"
report --print-summary
for flag in --no-openat2 --no-tmpfile; do
  for binary in tool_tests tool_tests_sequential; do
    echo "== $binary with force_fallback $flag"
    build/coverage/force_fallback "$flag" "build/coverage/$binary" --gtest_brief=1 \
      --gtest_filter="-*${no_coverage_data//|/*:*}*"
  done
done
echo "== line coverage of src/ with the fallbacks"
report --print-summary
