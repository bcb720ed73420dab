#!/usr/bin/env bash
# check-deb.sh while dpkg-deb's fields and zcat's output come out one line at a time, 30 ms
# apart, as on a busy machine: a check that takes a first line from a pipeline and lets the
# writer run into the closed pipe fails here every time, not once in a while.
#   packaging/check-deb-with-slow-tools.sh BUILD_DIR
set -eEuo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/report-failure.sh"
build=${1:?usage: check-deb-with-slow-tools.sh BUILD_DIR}
fail() { echo "FAILED: $*" >&2; exit 1; }

shims=$(mktemp -d)
trap 'rm -rf "$shims"' EXIT
log="$shims/slowed.log"
: > "$log"

# shim NAME PATTERN: NAME on PATH runs the real program, found here before the shims are on
# PATH; when its first argument matches the case PATTERN, its output is passed on slowly.
# dpkg-deb's other uses (building, extracting, lintian's tar streams) are binary and big.
shim() {
  local name=$1 pattern=$2 real
  real=$(command -v "$name") || fail "$name is not installed"
  cat > "$shims/$name" <<SHIM
#!/usr/bin/env bash
set -o pipefail
case \${1-} in
  $pattern) ;;
  *) exec "$real" "\$@" ;;
esac
echo "$name \$*" >> "$log"
"$real" "\$@" | {
  first=1
  while IFS= read -r line; do
    [ -n "\$first" ] || sleep 0.03
    first=
    printf '%s\n' "\$line"
  done
  [ -z "\$line" ] || printf '%s' "\$line"
}
SHIM
  chmod 0755 "$shims/$name"
}
shim dpkg-deb '-f | --field'
shim zcat '*'

PATH="$shims:$PATH" "$here/check-deb.sh" "$build" ||
  fail "check-deb.sh failed while dpkg-deb and zcat wrote their output slowly"
# The check must have gone through the shims, or it proved nothing.
grep -q '^dpkg-deb -f .* Description$' "$log" || fail "check-deb.sh did not read the Description through the shim"
grep -q '^zcat .*changelog\.gz$' "$log" || fail "check-deb.sh did not read the changelog through the shim"
echo "package checked with slow dpkg-deb and zcat"
