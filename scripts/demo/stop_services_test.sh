#!/usr/bin/env bash
# stop_services.sh stops the processes whose environment names the data directory, however
# large that environment is (a big one fills the pipe to the search, which may stop reading
# at the first match), and leaves a process of another directory running.
#   stop_services_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

filler=$(printf '%*s' 100000 '' | tr ' ' x)
# start NAME DATA_DIR VARIABLES...: a stand-in service with exactly that environment.
declare -A pid_of
start() {
  local name=$1 dir=$2
  shift 2
  env -i "PELK_DATA_ROOT=$dir" "$@" /bin/sleep 60 &
  pid_of[$name]=$!
  pids+=($!)
}
mkdir -p "$work/data" "$work/other"
start small "$work/data" HOME=/nowhere
start large "$work/data" A="$filler" B="$filler" C="$filler" D="$filler" E="$filler" F="$filler"
start other "$work/other" A="$filler"

# The environments are in place once each process runs sleep.
for name in small large other; do
  for _ in $(seq 100); do
    [ "$(readlink "/proc/${pid_of[$name]}/exe" 2>/dev/null)" = /usr/bin/sleep ] && break
    sleep 0.05
  done
done

"$here/stop_services.sh" "$work/data" > "$work/out"
for name in small large; do
  pid=${pid_of[$name]}
  grep -qxF "stopped local service $pid" "$work/out" || fail "the $name service ($pid) was not stopped: $(cat "$work/out")"
  status=0
  wait "$pid" || status=$?
  [ "$status" = 143 ] || fail "the $name service ended with status $status, not by SIGTERM"
done
kill -0 "${pid_of[other]}" 2>/dev/null || fail "the service of another data directory was stopped"
echo "ok: both services of the directory stopped, the other one left running"
