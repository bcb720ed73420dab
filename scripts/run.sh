#!/usr/bin/env bash
# Builds the program and runs it. Installs nothing (see scripts/install-deps.sh).
# Without a display it runs under Xvfb, saves a screenshot after a few seconds and says
# where; PELK_RUN_SECONDS sets how long it runs there (default 8).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELK_GUI=ON
cmake --build build -j"$(nproc)" --target pelk_desktop
program=build/src/lib/pelk_desktop

if [ -n "${DISPLAY:-}" ]; then
  exec "$program"
fi

shot="$PWD/build/pelk-window.png"
seconds=${PELK_RUN_SECONDS:-8}
export PELK_SCREENSHOT="$shot" PELK_RUN_SECONDS="$seconds" PELK_PROGRAM="$PWD/$program"
xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
  "$PELK_PROGRAM" &
  pid=$!
  sleep "$PELK_RUN_SECONDS"
  import -display "$DISPLAY" -window root "$PELK_SCREENSHOT" || true
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
'
echo "screenshot of the window: $shot"
