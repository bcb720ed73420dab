#!/usr/bin/env bash
# Renders the package and window icons from the application mark (bootstrap-ui/pelk-icon.svg).
# Needs rsvg-convert (librsvg2-bin), ImageMagick's convert and python3. The outputs are
# committed, so this only runs when the artwork changes.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$here/../bootstrap-ui/pelk-icon.svg"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

render() { rsvg-convert -w "$1" -h "$1" "$src" -o "$tmp/$1.png"; }
for size in 16 32 48 64 128 256 512 1024; do render "$size"; done

# PNGs without timestamps or other chunks, so a re-run gives the same bytes.
strip_png() { convert "$1" -strip -define png:color-type=6 -define png:bit-depth=8 "PNG32:$2"; }
strip_png "$tmp/32.png" "$here/32x32.png"
strip_png "$tmp/128.png" "$here/128x128.png"
strip_png "$tmp/256.png" "$here/128x128@2x.png"

convert "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/256.png" -strip "$here/icon.ico"

# The default window icon: raw RGBA, 32 x 32, 4 bytes a pixel (4,096 bytes).
convert "$tmp/32.png" -depth 8 "RGBA:$here/32x32.rgba"
test "$(stat -c %s "$here/32x32.rgba")" -eq 4096

# ImageMagick 6 writes no icns; the format is a list of (type, length, PNG data) records.
for size in 16 32 64 128 256 512 1024; do strip_png "$tmp/$size.png" "$tmp/s$size.png"; done
python3 - "$tmp" "$here/icon.icns" <<'PY'
import struct, sys
tmp, out = sys.argv[1], sys.argv[2]
entries = [("icp4", 16), ("icp5", 32), ("ic11", 32), ("ic12", 64), ("ic07", 128),
           ("ic13", 256), ("ic08", 256), ("ic14", 512), ("ic09", 512), ("ic10", 1024)]
body = b""
for kind, size in entries:
    data = open(f"{tmp}/s{size}.png", "rb").read()
    body += kind.encode("ascii") + struct.pack(">I", len(data) + 8) + data
open(out, "wb").write(b"icns" + struct.pack(">I", len(body) + 8) + body)
PY
echo "icons written to $here"
