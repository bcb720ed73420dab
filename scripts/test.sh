#!/usr/bin/env bash
# Builds everything and runs every test: the full build under Xvfb, then the GTK-free
# modules again with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPELK_GUI=OFF -DPELK_SANITIZE=ON
cmake --build build-asan -j"$jobs"

status=0
run_ctest() {
  local dir=$1
  shift
  if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
    xvfb-run -a -s "-screen 0 1920x1080x24" ctest --test-dir "$dir" -j"$jobs" --output-on-failure "$@" || status=1
  else
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure "$@" || status=1
  fi
}
echo "== tests (full build)"
run_ctest build
echo "== tests (GTK-free modules, ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest build-asan
exit $status
