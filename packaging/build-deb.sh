#!/usr/bin/env bash
# Builds the Debian package pelk-desktop from a configured and built tree:
#   packaging/build-deb.sh BUILD_DIR [OUT_DIR]
# The version is the build's PELK_PACKAGE_VERSION; the file is
# OUT_DIR/pelk-desktop_<version>_amd64.deb (OUT_DIR defaults to BUILD_DIR).
# Depends is computed from the executable by dpkg-shlibdeps, as Debian packaging does, plus
# the programs it runs. SOURCE_DATE_EPOCH, when set, dates the changelog entry.
set -eEuo pipefail
umask 022

here=$(cd "$(dirname "$0")" && pwd)
source "$here/report-failure.sh"
src=$(dirname "$here")
build=$(cd "${1:?usage: build-deb.sh BUILD_DIR [OUT_DIR]}" && pwd)
out=${2:-$build}
mkdir -p "$out"
out=$(cd "$out" && pwd)

version=$(sed -n 's/^PELK_PACKAGE_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "PELK_PACKAGE_VERSION not found in $build/CMakeCache.txt" >&2; exit 1; }
exe="$build/src/lib/pelk_desktop"
[ -x "$exe" ] || { echo "the executable $exe is missing: build with PELK_GUI=ON first" >&2; exit 1; }

package=pelk-desktop
maintainer="Pelk <desktop@quelden.so>"
# The synopsis is the application's own description, kept in one place.
synopsis=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["package"]["description"])' \
  "$src/config/application.json")
case $synopsis in
  "" | *$'\n'*) echo "config/application.json: package.description must be one line" >&2; exit 1 ;;
esac

# dpkg-shlibdeps reads debian/control and expects the files under debian/<package>.
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
stage="$tree/debian/$package"
install -d -m 0755 "$stage"  # the package root becomes "/": never 0700
install -D -m 0755 "$exe" "$stage/usr/bin/$package"
# As dh_strip does: no symbols, no compiler notes.
strip --remove-section=.comment --remove-section=.note "$stage/usr/bin/$package"
install -D -m 0644 "$here/$package.desktop" "$stage/usr/share/applications/$package.desktop"
for icon in 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png; do
  size=${icon%%:*}
  file=${icon#*:}
  if [ -f "$src/icons/$file" ]; then
    install -D -m 0644 "$src/icons/$file" "$stage/usr/share/icons/hicolor/$size/apps/$package.png"
  fi
done

install -D -m 0644 "$here/$package.1" "$stage/usr/share/man/man1/$package.1"
gzip -9n "$stage/usr/share/man/man1/$package.1"

doc="$stage/usr/share/doc/$package"
install -D -m 0644 "$here/copyright" "$doc/copyright"
# A native package: its changelog is changelog.gz, compressed without a name or time stamp.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)
fi
date=$(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")
cat > "$doc/changelog" <<CHANGELOG
$package ($version) stable; urgency=medium

  * Pelk desktop $version.

 -- $maintainer  $date
CHANGELOG
gzip -9n "$doc/changelog"
chmod 0644 "$doc/changelog.gz"

mkdir -p "$tree/debian"
cat > "$tree/debian/control" <<CONTROL
Source: $package
Maintainer: $maintainer

Package: $package
Architecture: amd64
Description: control file for dpkg-shlibdeps
CONTROL
shlibs=$(cd "$tree" && dpkg-shlibdeps -O -e"debian/$package/usr/bin/$package" 2>"$tree/shlibdeps.log") || {
  cat "$tree/shlibdeps.log" >&2
  exit 1
}
shlibs=${shlibs#shlibs:Depends=}
[ -n "$shlibs" ] || { echo "dpkg-shlibdeps found no libraries for $exe" >&2; exit 1; }

# Besides the linked libraries: the updater installs packages through pkexec (sudo after a
# zenity or kdialog password dialog when pkexec fails), and WebKit's web processes run in
# bubblewrap's sandbox with xdg-dbus-proxy.
depends="$shlibs, pkexec, bubblewrap, xdg-dbus-proxy"
recommends="zenity | kdialog, sudo"

(cd "$stage" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) > "$tree/md5sums"
installed_kb=$(du -sk --apparent-size "$stage" | cut -f1)
install -d -m 0755 "$stage/DEBIAN"
install -m 0644 "$tree/md5sums" "$stage/DEBIAN/md5sums"
cat > "$stage/DEBIAN/control" <<CONTROL
Package: $package
Version: $version
Architecture: amd64
Maintainer: $maintainer
Installed-Size: $installed_kb
Depends: $depends
Recommends: $recommends
Section: devel
Priority: optional
Homepage: https://quelden.so
Description: $synopsis
 Pelk is a workspace in which a coding agent works for the user in
 terminals and browsers. This program installs, verifies and repairs the
 separately released, signed Pelk runtime, prepares its managed browser,
 starts the runtime's local server and terminal service, and shows the
 workspace in its window.
 .
 It keeps itself up to date through Debian packages signed with minisign,
 which it verifies before it installs them.
CONTROL

deb="$out/${package}_${version}_amd64.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
