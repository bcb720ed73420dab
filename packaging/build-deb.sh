#!/usr/bin/env bash
# Builds the Debian package pelk-desktop from a configured and built tree:
#   packaging/build-deb.sh BUILD_DIR [OUT_DIR]
# The version is the build's PELK_PACKAGE_VERSION; the file is
# OUT_DIR/pelk-desktop_<version>_amd64.deb (OUT_DIR defaults to BUILD_DIR).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
build=$(cd "${1:?usage: build-deb.sh BUILD_DIR [OUT_DIR]}" && pwd)
out=${2:-$build}
mkdir -p "$out"
out=$(cd "$out" && pwd)

version=$(sed -n 's/^PELK_PACKAGE_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "PELK_PACKAGE_VERSION not found in $build/CMakeCache.txt" >&2; exit 1; }
exe="$build/src/lib/pelk_desktop"
[ -x "$exe" ] || { echo "the executable $exe is missing: build with PELK_GUI=ON first" >&2; exit 1; }

stage=$(mktemp -d)
chmod 0755 "$stage"  # the package root becomes "/": never 0700
trap 'rm -rf "$stage"' EXIT
install -D -m 0755 -s "$exe" "$stage/usr/bin/pelk-desktop"
install -D -m 0644 "$here/pelk-desktop.desktop" "$stage/usr/share/applications/pelk-desktop.desktop"
for icon in 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png; do
  size=${icon%%:*}
  file=${icon#*:}
  if [ -f "$src/icons/$file" ]; then
    install -D -m 0644 "$src/icons/$file" "$stage/usr/share/icons/hicolor/$size/apps/pelk-desktop.png"
  fi
done

installed_kb=$(du -sk "$stage" | cut -f1)
mkdir -p "$stage/DEBIAN"
cat > "$stage/DEBIAN/control" <<CONTROL
Package: pelk-desktop
Version: $version
Architecture: amd64
Maintainer: Pelk <desktop@quelden.so>
Installed-Size: $installed_kb
Depends: libwebkit2gtk-4.1-0, libgtk-3-0, libcurl4, libssl3, libarchive13, libbrotli1
Section: devel
Priority: optional
Homepage: https://quelden.so
Description: Pelk desktop
 Self-contained local Pelk desktop node: installs and runs the signed Pelk
 runtime and keeps itself up to date through signed desktop packages.
CONTROL

deb="$out/pelk-desktop_${version}_amd64.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
