#!/usr/bin/env bash
# End to end, as root under Xvfb: packages 1.0.8 and 1.0.9 built with a test key and a
# loopback endpoint; 1.0.8 installed with dpkg and scheduled to update at its next start;
# it downloads, verifies and installs 1.0.9 with dpkg -i, stages the activation and
# restarts into the installed 1.0.9 as a new process, whose launch counts the activation.
# Meanwhile an installed runtime's browser payload is being prepared from a server that
# trickles: the old process holds the lock "browsers-2.0.0" at the restart, the new one takes
# it over at once and finishes the preparation. Everything the test installed is removed
# again. Exit 77 (skipped) unless root and pelk-desktop is absent.
#   update_e2e.sh SOURCE_DIR WORK_DIR PORT
set -euo pipefail
src=$1 work=$2 port=$3
[ "$(id -u)" = 0 ] || { echo "skipped: needs root"; exit 77; }
if dpkg-query -W pelk-desktop >/dev/null 2>&1; then echo "skipped: pelk-desktop is installed"; exit 77; fi

rm -rf "$work"
mkdir -p "$work"/{ca,www,root/update,debs}
app_pid= new_pid= xvfb_pid= server_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$new_pid" ] && kill "$new_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  # dpkg refuses at once while another dpkg holds its lock: try for up to a minute.
  for _ in $(seq 1 120); do
    dpkg --purge pelk-desktop >/dev/null 2>&1 && ! dpkg-query -W pelk-desktop >/dev/null 2>&1 && break
    sleep 0.5
  done
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# Test key and CA, made now.
minisign -G -W -p "$work/k.pub" -s "$work/k.key" >/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca/ca.key" \
  -out "$work/ca/ca.pem" -days 2 -subj "/CN=pelk e2e CA" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca/server.key" \
  -out "$work/ca/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
echo "subjectAltName=IP:127.0.0.1" > "$work/ca/ext.cnf"
openssl x509 -req -in "$work/ca/server.csr" -CA "$work/ca/ca.pem" -CAkey "$work/ca/ca.key" -CAcreateserial \
  -out "$work/ca/server.pem" -days 2 -extfile "$work/ca/ext.cnf" 2>/dev/null

# Both packages from one build directory: only the version changes between them.
for version in 1.0.9 1.0.8; do
  cmake -S "$src" -B "$work/build" -DPELK_GUI=ON -DCMAKE_BUILD_TYPE=Release \
    -DPELK_PACKAGE_VERSION=$version -DPELK_UPDATE_INSTALL_DIRECT=ON \
    -DPELK_UPDATER_ENDPOINT="https://127.0.0.1:$port/latest.json" \
    -DPELK_UPDATER_PUBKEY_FILE="$work/k.pub" >> "$work/build.log" 2>&1 || fail "configure: see $work/build.log"
  cmake --build "$work/build" -j4 --target pelk_desktop >> "$work/build.log" 2>&1 || fail "build: see $work/build.log"
  "$src/packaging/build-deb.sh" "$work/build" "$work/debs" >/dev/null
done
dpkg -i "$work/debs/pelk-desktop_1.0.8_amd64.deb" >/dev/null

# Serve 1.0.9.
new="$work/debs/pelk-desktop_1.0.9_amd64.deb"
cp "$new" "$work/www/pkg.deb"
minisign -S -s "$work/k.key" -m "$work/www/pkg.deb" -x "$work/pkg.minisig" >/dev/null
signature=$(base64 -w0 "$work/pkg.minisig")
printf '{"version":"1.0.9","pub_date":"2026-12-17T06:00:00Z","url":"https://127.0.0.1:%s/pkg.deb","signature":"%s"}' \
  "$port" "$signature" > "$work/www/latest.json"

# An installed runtime 2.0.0 whose browser payload is still "preparing" with a download named:
# the launch reconciliation resumes it, and the download trickles until the test lets it end.
release=$(python3 "$src/tests/fixtures/make_runtime_release.py" --version 2.0.0 --out "$work/release")
mkdir -p "$work/root/current" "$work/root/browsers"
tar -xzf "$work/release/pelk-2.0.0-runtime.tar.gz" -C "$work/root/current" --strip-components=1
cp "$work/release/pelk-2.0.0-browsers.tar.gz" "$work/www/browsers.tar.gz"
python3 - "$release" "$port" > "$work/root/browsers/readiness.json" <<'PY'
import json, sys, time
browsers = json.loads(sys.argv[1])["browsers"]
print(json.dumps({"schema": 1, "version": "2.0.0", "state": "preparing", "message": "Preparing browser features",
                  "attempts": 1, "updatedAtMs": int(time.time() * 1000),
                  "artifact": {"url": "https://127.0.0.1:%s/browsers.tar.gz" % sys.argv[2],
                               "sha256": browsers["sha256"], "sizeBytes": browsers["sizeBytes"]}}, indent=2))
PY
echo '{"/latest.json":{"file":"latest.json"},"/pkg.deb":{"file":"pkg.deb"},
  "/browsers.tar.gz":{"file":"browsers.tar.gz","trickle":"release-browsers"}}' > "$work/www/routes.json"
python3 "$src/src/desktop_update/testdata/update_server.py" "$work/ca/server.pem" "$work/ca/server.key" \
  "$work/www" "$port" > "$work/server.port" &
server_pid=$!

# Scheduled for the next launch.
printf '{"phase":"scheduled","availableVersion":"1.0.9","scheduledForNextLaunch":true}' \
  > "$work/root/update/desktop-state.json"

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3> "$work/display" > /dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 60); do [ -s "$work/display" ] && break; sleep 0.5; done
display=$(head -1 "$work/display")
[ -n "$display" ] || fail "Xvfb did not start"

DISPLAY=":$display" SSL_CERT_FILE="$work/ca/ca.pem" PELK_RUNTIME_ROOT="$work/root" \
  WEBKIT_DISABLE_COMPOSITING_MODE=1 /usr/bin/pelk-desktop > "$work/app.log" 2>&1 &
app_pid=$!

# The restart starts the installed executable as a new process and ends the old one. The
# new one shows itself by taking over the browser lock that the old one held: a fresh owner
# record naming a pid that is gone. Wait at most 3 minutes.
state="$work/root/update/desktop-state.json"
activation="$work/root/update-activation.json"
lock="$work/root/locks/browsers-2.0.0.lock"
lock_pid() { sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$lock" 2>/dev/null || true; }
# The launch reconciliation counts the new version's first launch, when it is built in.
counts_launch=false
grep -q reconcile_pending_activation "$src"/src/bootstrap/*.cpp 2>/dev/null && counts_launch=true
restarted=false
deadline=$((SECONDS + 180))
while [ "$SECONDS" -lt "$deadline" ]; do
  if ! kill -0 "$app_pid" 2>/dev/null && ! grep -q '"phase": "relaunch_pending"' "$state" 2>/dev/null; then
    fail "the program exited without restarting: $(tail -5 "$work/app.log")"
  fi
  holder=$(lock_pid)
  if [ -n "$holder" ] && [ "$holder" != "$app_pid" ] &&
     [ "$(readlink "/proc/$holder/exe" 2>/dev/null)" = /usr/bin/pelk-desktop ]; then
    new_pid=$holder
    if grep -q '"phase": "relaunch_pending"' "$state" 2>/dev/null && [ -f "$activation" ] &&
       { ! $counts_launch || grep -q '"launchesSeen":1' "$activation"; }; then
      restarted=true; break
    fi
  fi
  sleep 0.5
done
$restarted || fail "no restart into the update as a new process; lock: $(cat "$lock" 2>/dev/null); state: $(cat "$state"); log: $(tail -5 "$work/app.log")"
kill -0 "$app_pid" 2>/dev/null && fail "the old process $app_pid still runs after the restart"
app_pid=
# Both processes asked for the browser archive: the old one was still downloading (and held
# the lock) when it restarted, since nothing was released yet.
[ "$(grep -c '"path": "/browsers.tar.gz"' "$work/www/requests.log")" -ge 2 ] ||
  fail "the browser download did not resume in the new process: $(cat "$work/www/requests.log")"

# Let the download end: the restarted program finishes the preparation.
touch "$work/www/release-browsers"
ready=false
deadline=$((SECONDS + 180))
while [ "$SECONDS" -lt "$deadline" ]; do
  grep -q '"state": "ready"' "$work/root/browsers/readiness.json" 2>/dev/null && { ready=true; break; }
  sleep 0.5
done
$ready || fail "the browser preparation did not finish: $(cat "$work/root/browsers/readiness.json")"
[ -f "$work/root/browsers/pelk-2.0.0/pelk-browser-manifest.json" ] || fail "no browser payload manifest"
[ "$(readlink "/proc/$new_pid/exe")" = /usr/bin/pelk-desktop ] || fail "the restarted program is gone"

[ "$(dpkg-query -W -f='${Version}' pelk-desktop)" = 1.0.9 ] || fail "1.0.9 is not installed"
[ "$(readlink "/proc/$new_pid/exe")" = /usr/bin/pelk-desktop ] || fail "not running the installed executable"
grep -q '"phase": "relaunch_pending"' "$state" || fail "state: $(cat "$state")"
grep -q '"scheduledForNextLaunch": false' "$state" || fail "state: $(cat "$state")"
grep -q '"expectedVersion":"1.0.9"' "$activation" || fail "activation: $(cat "$activation")"
python3 - "$work/root/install-metrics.json" <<'PY'
import json, sys
records = {r["phase"]: r for r in json.load(open(sys.argv[1]))["records"]}
assert records["update-download"]["outcome"] == "ok", records
assert records["update-install"]["outcome"] == "ok", records
assert records["update-activate"]["outcome"] == "in_progress", records
PY
echo "update e2e: 1.0.8 -> 1.0.9 downloaded, verified, installed with dpkg, restarted into it as pid $new_pid;" \
  "the browser preparation went on there"
