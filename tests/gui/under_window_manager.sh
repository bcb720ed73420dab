#!/usr/bin/env bash
# Runs a command on a display of its own, managed by openbox:
#
#     under_window_manager.sh CMD [ARGS...]
#
# Starts a fresh Xvfb (which picks a free display number), starts openbox on it, waits
# until openbox has taken the screen over, runs CMD with DISPLAY set to that display and
# exits with CMD's status. Openbox and Xvfb are stopped however CMD ends. The display in
# DISPLAY when called (that of the other window tests) is never used.
set -uo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi
for tool in Xvfb openbox xprop; do
  if ! command -v "$tool" >/dev/null; then
    echo "$0: $tool is not installed (scripts/install-deps.sh installs it)" >&2
    exit 2
  fi
done
unset DISPLAY

WAIT_SECONDS=60
work=$(mktemp -d)
xvfb_pid=""
wm_pid=""

stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
cleanup() {
  stop "$wm_pid"
  stop "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

fail() {
  echo "$0: $1" >&2
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; cat "$log" >&2; }
  done
  exit 1
}

# wait_for PID DIED TIMED_OUT CHECK...: polls CHECK until it succeeds; fails when PID ends
# first (DIED) or the wait runs out (TIMED_OUT).
wait_for() {
  local pid=$1 died=$2 timed_out=$3
  shift 3
  for _ in $(seq $((WAIT_SECONDS * 10))); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || fail "$died"
    sleep 0.1
  done
  fail "$timed_out"
}
display_taken() { grep -qx '[0-9][0-9]*' "$work/display" 2>/dev/null; }
reachable() { xprop -display "$display" -root >/dev/null 2>&1; }
managed() {
  local property
  property=$(xprop -display "$display" -root _NET_SUPPORTING_WM_CHECK 2>/dev/null) || return 1
  [[ $property == *'window id #'* ]]
}

# Xvfb writes the display number it took, and a newline, once it accepts connections.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for "$xvfb_pid" "Xvfb ended before it took a display" \
  "Xvfb did not take a display within ${WAIT_SECONDS}s" display_taken
display=":$(head -n1 "$work/display")"

# A client must get through before openbox is started, which gives up at once otherwise.
wait_for "$xvfb_pid" "Xvfb ended after it took $display" \
  "Xvfb took $display but accepted no client within ${WAIT_SECONDS}s" reachable

# Openbox with its system-wide settings only: nothing from this user's configuration.
mkdir -p "$work/config" "$work/cache" "$work/data"
DISPLAY=$display XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" \
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm_pid=$!
wait_for "$wm_pid" "openbox ended before it managed $display" \
  "openbox did not manage $display within ${WAIT_SECONDS}s" managed

DISPLAY=$display "$@"
status=$?
exit $status
