#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks it as Debian would:
#   packaging/check-deb.sh BUILD_DIR
# - lintian reports no error (warnings are printed);
# - the package of every library that the executable links (its NEEDED entries) is in
#   Depends, and so are the programs it runs;
# - the control file names the package and the build's version, which the updater checks,
#   and its synopsis is the description in config/application.json.
# A tool's output is read whole before a part of it is taken: under pipefail, a reader that
# stops early fails the pipeline whenever the writer has more to write.
set -eEuo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/report-failure.sh"
src=$(dirname "$here")
build=$(cd "${1:?usage: check-deb.sh BUILD_DIR}" && pwd)
fail() { echo "FAILED: $*" >&2; exit 1; }
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps.sh installs it)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
deb=$("$here/build-deb.sh" "$build" "$work")

version=$(sed -n 's/^PELK_PACKAGE_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ "$(dpkg-deb -f "$deb" Package)" = pelk-desktop ] || fail "Package is $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is $(dpkg-deb -f "$deb" Version), not $version"
description=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["package"]["description"])' \
  "$src/config/application.json")
field=$(dpkg-deb -f "$deb" Description)
synopsis=${field%%$'\n'*}
[ "$synopsis" = "$description" ] || fail "the synopsis is \"$synopsis\", not the configured \"$description\""
[ "$field" != "$synopsis" ] || fail "the Description has no long description"

# Exit status 2: an error tag; 1: lintian itself failed. Warnings and notes are printed.
status=0
lintian --fail-on error --tag-display-limit 0 "$deb" > "$work/lintian.txt" 2> "$work/lintian.err" || status=$?
grep -v '^running with root privileges' "$work/lintian.err" >&2 || true
cat "$work/lintian.txt"
[ "$status" != 2 ] || fail "lintian reports errors"
[ "$status" = 0 ] || fail "lintian failed with status $status"

# The names in a relation field, alternatives included, without versions or architectures.
names() { tr ',|' '\n\n' | sed 's/([^)]*)//g; s/\[[^]]*\]//g; s/:[a-z0-9]*//; s/[[:space:]]//g' | sed '/^$/d'; }
dpkg-deb -f "$deb" Depends | names | sort -u > "$work/depends"
dpkg-deb -f "$deb" Recommends | names | sort -u > "$work/recommends"
in_depends() { grep -qxF "$1" "$work/depends"; }
# The first package that dpkg names as the owner of a file, diversions aside; nothing for a
# file no package owns.
owner_of() {
  local listing line
  listing=$(dpkg -S "$1" 2>/dev/null) || return 0
  while IFS= read -r line; do
    [[ $line == "diversion by "* ]] && continue
    echo "${line%%:*}"
    return 0
  done <<< "$listing"
}

dpkg-deb -x "$deb" "$work/root"
exe="$work/root/usr/bin/pelk-desktop"
needed=$(objdump -p "$exe" | awk '$1 == "NEEDED" { print $2 }')
[ -n "$needed" ] || fail "no NEEDED entries in $exe"
ldd "$exe" > "$work/ldd"
missing=0
for lib in $needed; do
  path=$(awk -v lib="$lib" '$1 == lib && $2 == "=>" { print $3 }' "$work/ldd")
  [ -n "$path" ] && [ "$path" != "not" ] || fail "$lib is not found on this machine"
  # With merged /usr the loader may name /lib for a file that dpkg knows under /usr/lib, or
  # the other way round.
  owner=
  for candidate in "$path" "/usr$path" "${path#/usr}" "$(readlink -f "$path")"; do
    owner=$(owner_of "$candidate")
    [ -n "$owner" ] && break
  done
  [ -n "$owner" ] || fail "no package owns $path ($lib)"
  if in_depends "$owner"; then
    echo "linked $lib: $owner is in Depends"
  else
    echo "linked $lib: $owner is NOT in Depends" >&2
    missing=1
  fi
done
[ "$missing" = 0 ] || fail "Depends lacks the package of a linked library"

for program in pkexec bubblewrap xdg-dbus-proxy; do
  in_depends "$program" || fail "Depends lacks $program"
done
for program in zenity kdialog sudo; do
  grep -qxF "$program" "$work/recommends" || fail "Recommends lacks $program"
done
for file in usr/share/doc/pelk-desktop/copyright usr/share/doc/pelk-desktop/changelog.gz; do
  [ -f "$work/root/$file" ] || fail "the package lacks $file"
done
gzip -t "$work/root/usr/share/doc/pelk-desktop/changelog.gz" || fail "changelog.gz is no gzip file"
changelog=$(zcat "$work/root/usr/share/doc/pelk-desktop/changelog.gz")
[[ ${changelog%%$'\n'*} == *"pelk-desktop ($version) "* ]] ||
  fail "the changelog's first entry is not for version $version"
echo "package checked: $(basename "$deb")"
