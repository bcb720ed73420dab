#!/usr/bin/env bash
# Stops the local services that a demo or test run left behind: every process whose
# environment names the given data directory (PELK_DATA_ROOT), by process id.
#   stop_services.sh DATA_DIR
set -uo pipefail
data=${1:?usage: stop_services.sh DATA_DIR}
needle="PELK_DATA_ROOT=$data"
for env in /proc/[0-9]*/environ; do
  pid=${env#/proc/}
  pid=${pid%/environ}
  [ "$pid" = "$$" ] && continue
  # Read whole before it is searched: grep -q stops at the first match, and tr still
  # writing a large environment would fail the pipeline.
  environment=$(tr '\0' '\n' 2>/dev/null < "$env") || continue
  if grep -qxF "$needle" <<< "$environment"; then
    kill "$pid" 2>/dev/null && echo "stopped local service $pid"
  fi
done
exit 0
