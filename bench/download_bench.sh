#!/usr/bin/env bash
# Download + verify + extract of a generated ~200 MB runtime-like archive (a few thousand
# files) served by the loopback HTTPS test server: the program (download_bench) against
#   curl -o F URL && openssl dgst -sha256 F && bsdtar -xzf F -C D
# in the same run. Reports the median wall time of each over RUNS runs, their ratio
# (program / tools; lower is better) and peak memory.
#
#   bench/download_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
runs=${2:-5}
bench_bin=$build/bench/download_bench
[ -x "$bench_bin" ] || { echo "build $bench_bin first (cmake --build $build --target download_bench)"; exit 1; }

work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== generating the archive"
python3 - "$work/src/pkg" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
# 4,000 files in 80 directories; three in four incompressible, the rest text-like;
# about 200 MB compressed.
for d in range(80):
    os.makedirs(os.path.join(root, "lib", "d%02d" % d), exist_ok=True)
for i in range(4000):
    path = os.path.join(root, "lib", "d%02d" % (i % 80), "f%04d.bin" % i)
    size = rng.randint(20_000, 120_000)
    with open(path, "wb") as f:
        if i % 4:
            f.write(os.urandom(size))
        else:
            f.write(bytes(rng.choice(b"abcdefghij \n") for _ in range(size // 8)) * 8)
PY
mkdir -p "$work/www"
tar -C "$work/src" -czf "$work/www/runtime.tar.gz" pkg
size=$(stat -c %s "$work/www/runtime.tar.gz")
sha=$(sha256sum "$work/www/runtime.tar.gz" | cut -d' ' -f1)
files=$(find "$work/src" -type f | wc -l)
echo "archive: $size bytes, $files files"

"$here/tests/fixtures/test_ca.sh" "$work/pki"
python3 "$here/tests/fixtures/https_server.py" --root "$work/www" --cert "$work/pki/server.pem" \
  --key "$work/pki/server.key" > "$work/port" &
server=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
url="https://127.0.0.1:$(cut -d' ' -f2 "$work/port")/runtime.tar.gz"
export SSL_CERT_FILE=$work/pki/ca.pem

# time_run NAME CMD...: prints "seconds peak_kib" for one run.
time_run() {
  local out=$work/time.$1
  shift
  /usr/bin/time -v -o "$out" "$@" >/dev/null
  local wall peak
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$out" | awk -F: '{ if (NF==3) print $1*3600+$2*60+$3; else print $1*60+$2 }')
  peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out")
  echo "$wall $peak"
}

# One unmeasured round of each warms the page cache and the server.
"$bench_bin" "$url" "$sha" "$size" "$work/cache" "$work/out1" >/dev/null
curl -s --cacert "$SSL_CERT_FILE" -o "$work/F" "$url"

prog_times=() tool_times=() prog_peak=0 tool_peak=0
for r in $(seq "$runs"); do
  rm -rf "$work/cache" "$work/out1" "$work/out2" "$work/F"
  sync
  read -r t p < <(time_run prog "$bench_bin" "$url" "$sha" "$size" "$work/cache" "$work/out1")
  prog_times+=("$t"); [ "$p" -gt "$prog_peak" ] && prog_peak=$p
  mkdir -p "$work/out2"
  sync
  read -r t p < <(time_run tools sh -c "curl -s --cacert '$SSL_CERT_FILE' -o '$work/F' '$url' && openssl dgst -sha256 '$work/F' && bsdtar -xzf '$work/F' -C '$work/out2'")
  tool_times+=("$t"); [ "$p" -gt "$tool_peak" ] && tool_peak=$p
  echo "run $r: program ${prog_times[-1]} s, tools ${tool_times[-1]} s"
done
# Same files on both sides.
diff -r "$work/out1" "$work/out2/pkg" >/dev/null && echo "outputs identical"

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
pm=$(median "${prog_times[@]}")
tm=$(median "${tool_times[@]}")
echo "median: program $pm s, tools $tm s, ratio $(awk -v a="$pm" -v b="$tm" 'BEGIN {printf "%.2f", a/b}') (goal <= 0.90)"
echo "peak memory: program $prog_peak KiB, tools (largest process) $tool_peak KiB"
