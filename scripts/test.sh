#!/usr/bin/env bash
# Builds everything and runs every test: the full build under Xvfb, then the GTK-free
# modules again with AddressSanitizer and UndefinedBehaviorSanitizer, then every fuzz target
# for a short fixed time (PELK_FUZZ_SECONDS, default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# The full build trusts a release key made here (kept in build/, never committed), so that
# end-to-end tests can sign the releases the program installs.
keys=$PWD/build/test-release-key
[ -s "$keys/release.key" ] || python3 tests/fixtures/sign_release.py keygen "$keys"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELK_TRUSTED_UPDATE_KEYS_FILE="$keys/keys.json" -DPELK_TEST_RELEASE_KEY="$keys/release.key"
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

echo "== fuzzing (libFuzzer with ASan + UBSan, ${PELK_FUZZ_SECONDS:-20} s per target)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELK_GUI=OFF -DPELK_FUZZ=ON
cmake --build build-fuzz -j"$jobs" --target pelk_fuzz
bash scripts/fuzz.sh build-fuzz "${PELK_FUZZ_SECONDS:-20}" || status=1
exit $status
