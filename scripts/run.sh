#!/usr/bin/env bash
# The whole road on this machine, with nothing from outside it:
#   1. a demo build of the program that trusts a release key made here and now;
#   2. a signed demo release of the substitute runtime, served over loopback HTTPS by a
#      throw-away certificate authority;
#   3. the program, started against it on a fresh data directory: it installs the runtime,
#      starts the local services and hands its window over to the local server.
# Without a display it runs under Xvfb and saves a screenshot of the handed-over window.
# Installs nothing (see scripts/install-deps.sh). Everything lands in build-demo/.
#   PELK_RUN_SECONDS   how long to wait for the first usable window (default 180)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
out=$repo/build-demo
demo=$out/demo
keys=$out/keys
wait_seconds=${PELK_RUN_SECONDS:-180}

if (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null; then
  echo "something already listens on 127.0.0.1:3000; stop it first (the program would hand over to it)" >&2
  exit 1
fi

# 1. The demo release key (made once, kept beside the demo build, never committed) and
#    the demo build carrying its public half.
mkdir -p "$keys"
if [ ! -s "$keys/release.key" ]; then
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$keys/release.key")
fi
pub=$(openssl pkey -in "$keys/release.key" -pubout -outform DER | tail -c 32 | base64 -w0)
printf '{\n  "keys": [\n    {\n      "keyId": "pelk-release-2026",\n      "publicKey": "%s"\n    }\n  ]\n}\n' \
  "$pub" > "$keys/trusted-update-keys.json.new"
cmp -s "$keys/trusted-update-keys.json.new" "$keys/trusted-update-keys.json" 2>/dev/null ||
  mv "$keys/trusted-update-keys.json.new" "$keys/trusted-update-keys.json"
rm -f "$keys/trusted-update-keys.json.new"

cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELK_GUI=ON \
  -DPELK_TRUSTED_UPDATE_KEYS_FILE="$keys/trusted-update-keys.json" \
  -DPELK_UPDATER_ENDPOINT="https://127.0.0.1:9/desktop/stable/latest.json" >/dev/null
cmake --build "$out" -j"$(nproc)" --target pelk_desktop
# The whole list first: find would die writing to a reader that stopped at the first line.
programs=$(find "$out" -name pelk_desktop -type f -perm -u+x)
program=${programs%%$'\n'*}

# 2. A fresh demo area: certificate authority, packed release, HTTPS server, signed manifest.
rm -rf "$demo"
mkdir -p "$demo/home" "$demo/site/artifacts"
tests/fixtures/test_ca.sh "$demo/tls"
version=1.0.0
python3 tests/fixtures/make_runtime_release.py --version "$version" --out "$demo/site/artifacts" > "$demo/packed.json"

server_pid=""
program_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
  scripts/demo/stop_services.sh "$demo/home/.pelk"
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  return 0
}
trap cleanup EXIT

python3 tests/fixtures/https_server.py --root "$demo/site" --cert "$demo/tls/server.pem" \
  --key "$demo/tls/server.key" --log "$demo/https.log" > "$demo/https.out" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$demo/https.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "release server did not start" >&2; cat "$demo/https.out" >&2; exit 1; }
artifacts="$demo/site/artifacts" url="https://127.0.0.1:$port/artifacts"
python3 tests/fixtures/sign_release.py manifest --version "$version" \
  --url "$url/pelk-$version-runtime.tar.gz" --file "$artifacts/pelk-$version-runtime.tar.gz" \
  --browsers-url "$url/pelk-$version-browsers.tar.gz" --browsers-file "$artifacts/pelk-$version-browsers.tar.gz" \
  > "$demo/manifest.json"
mkdir -p "$demo/site/node/stable"
python3 tests/fixtures/sign_release.py sign --key "$keys/release.key" --manifest "$demo/manifest.json" \
  --out "$demo/site/node/stable/manifest.json"
echo "demo release served at https://127.0.0.1:$port/node"

# 3. The program, on a fresh home directory.
export HOME="$demo/home"
export PELK_UPDATE_MANIFEST_ORIGIN="https://127.0.0.1:$port/node"
export SSL_CERT_FILE="$demo/tls/ca.pem"
unset PELK_RUNTIME_ROOT PELK_UPDATE_CHANNEL
metrics="$HOME/.pelk/runtime/install-metrics.json"

if [ -n "${DISPLAY:-}" ]; then
  "$program" &
  program_pid=$!
  wait "$program_pid" || true
  program_pid=""
  exit 0
fi

shot="$out/pelk-window.png"
export PELK_PROGRAM="$program" PELK_METRICS="$metrics" PELK_SHOT="$shot" PELK_WAIT="$wait_seconds"
xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
  "$PELK_PROGRAM" &
  pid=$!
  ready=0
  for _ in $(seq $((PELK_WAIT * 4))); do
    if grep -q "\"first-usable-window\"" "$PELK_METRICS" 2>/dev/null; then ready=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.25
  done
  sleep 1
  import -display "$DISPLAY" -window root "$PELK_SHOT" || true
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ "$ready" = 1 ]
' && status=0 || status=$?
echo "install telemetry: $metrics"
echo "service logs: $HOME/.pelk/logs"
echo "screenshot of the handed-over window: $shot"
if [ "$status" != 0 ]; then
  echo "the window was not handed over within ${wait_seconds}s" >&2
  exit 1
fi
