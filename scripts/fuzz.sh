#!/usr/bin/env bash
# Runs the libFuzzer targets of a build made with -DPELK_FUZZ=ON (see the README, Tests).
#
#   scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]
#
# Each target (default: every fuzz_* in BUILD_DIR/fuzz) runs SECONDS on a scratch copy of
# its seeds (tests/fuzz/corpus/NAME), plus deeply nested inputs made here for the targets
# that read JSON and for the archive target; up to PELK_FUZZ_JOBS (default: half the cores) run at once. Findings are
# saved as BUILD_DIR/fuzz-findings/NAME-*; the script fails when any target found one.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]}
seconds=${2:?usage: scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]}
shift 2
jobs=${PELK_FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$exe" | sed 's/^fuzz_//')"); done
fi

# Targets whose input is JSON (or starts with one selector byte before it): room for
# nesting far deeper than the readers' cap, as a hostile body under the 262,144-byte
# manifest limit can hold.
json_targets=" json_strict release_manifest trust_state release_record runtime_manifest state_files bridge_call "
json_max_len=300000

findings="$build/fuzz-findings"
# In memory when the machine offers it: the extraction target writes a tree per input.
work=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$findings"

# Long addresses: dot segments, many segments, escapes and the characters the encode sets
# differ on, long hosts and opaque paths, about 10 KB each (the parser's time grows
# linearly with the length: checked by hand up to 1 MB).
long_url_seeds() {
  python3 - "$1" <<'PY'
import sys, pathlib
out = pathlib.Path(sys.argv[1])
seeds = {
    "long-dots": "http://h/" + "a/../" * 2000,
    "long-segments": "https://h/" + "x/" * 5000,
    "long-escapes": "http://h/" + "%41^" * 1500 + "?" + "%zz'" * 400 + "#" + "^`" * 400,
    "long-host": "http://" + "a." * 2000 + "com/",
    "long-opaque": "mailto:" + "a^ " * 3000,
}
for name, text in seeds.items():
    (out / name).write_text(text)
PY
}

deep_seeds() {
  local dir=$1 name=$2
  python3 - "$dir" "$name" <<'PY'
import sys, pathlib
out, name = pathlib.Path(sys.argv[1]), sys.argv[2]
def arrays(depth): return "[" * depth + "]" * depth
big, small = arrays(140_000), arrays(2_000)  # the attack's size; and one the fuzzer mutates quickly
envelope = '{"payload":"","signatures":' + arrays(131_000) + "}"
seeds = {"deep-big": big, "deep-small": small, "deep-objects": '{"a":' * 2_000 + "1" + "}" * 2_000}
if name == "release_manifest":
    # Even first byte: an envelope as the endpoint sends it; odd: a payload to be signed.
    seeds = {"deep-envelope": "\x00" + envelope, "deep-payload": "\x01" + small}
elif name in ("trust_state", "state_files"):
    # The first byte picks the reader.
    seeds = {"deep-big": "\x00" + big}
    seeds.update({f"deep-{i}": chr(i) + small for i in range(6 if name == "state_files" else 2)})
for file, text in seeds.items():
    (out / file).write_bytes(text.encode())
PY
}

# Archives the extraction target compresses itself (even first byte): a member path nested
# 3,000 directories deep, past PATH_MAX, in GNU and in pax form; and 250 members.
deep_archive_seeds() {
  python3 - "$1" <<'PY'
import io, sys, pathlib, tarfile
out = pathlib.Path(sys.argv[1])
def archive(fmt, names):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as tar:
        for name in names:
            info = tarfile.TarInfo(name)
            info.size = 1
            tar.addfile(info, io.BytesIO(b"x"))
    return b"\x00" + buf.getvalue()
deep = "top/" + "d/" * 3_000 + "f"
(out / "deep-gnu").write_bytes(archive(tarfile.GNU_FORMAT, [deep]))
(out / "deep-pax").write_bytes(archive(tarfile.PAX_FORMAT, [deep]))
(out / "many").write_bytes(archive(tarfile.GNU_FORMAT, [f"top/m{i}" for i in range(250)]))
PY
}

run_one() {
  local name=$1
  local exe="$build/fuzz/fuzz_$name"
  local corpus="$work/$name"
  mkdir -p "$corpus" "$work/$name-tmp"
  if [ -d "tests/fuzz/corpus/$name" ]; then cp -R "tests/fuzz/corpus/$name/." "$corpus/"; fi
  local max_len=()
  if [[ "$json_targets" == *" $name "* ]]; then
    deep_seeds "$corpus" "$name"
    max_len=(-max_len=$json_max_len)
  elif [ "$name" = url ]; then
    long_url_seeds "$corpus"  # libFuzzer takes the longest seed as its input limit
  elif [ "$name" = extract ]; then
    deep_archive_seeds "$corpus"
    max_len=(-max_len=$json_max_len)
  fi
  if TMPDIR="$work/$name-tmp" "$exe" "${max_len[@]}" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 \
       -artifact_prefix="$findings/$name-" -print_final_stats=1 "$corpus" >"$work/$name.log" 2>&1; then
    echo "fuzz_$name: no finding in ${seconds}s ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$name.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz_$name: FINDING (log below; input saved under $findings)"
    tail -n 60 "$work/$name.log"
    return 1
  fi
}

status=0
running=0
for name in "${targets[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
