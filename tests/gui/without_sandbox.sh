#!/usr/bin/env bash
# The window where WebKit's sandbox cannot start, as in containers without user namespaces:
#
#     without_sandbox.sh GUI_TEST_BINARY
#
# Inside a mount namespace of its own, a stand-in that fails as bubblewrap does there
# ("No permissions to create new namespace", status 1) is bound over /usr/bin/bwrap, and the
# window's start-page test runs: the program must show its page without the sandbox (WebKit
# would abort it at the first web process otherwise) and say so on standard error, once.
# Needs root for the mount namespace: exits 77 (skipped) without it.
set -uo pipefail
test_binary=${1:?usage: without_sandbox.sh GUI_TEST_BINARY}
[ "$(id -u)" = 0 ] || { echo "skipped: needs root for a mount namespace"; exit 77; }
[ -x /usr/bin/bwrap ] || { echo "skipped: /usr/bin/bwrap is not installed"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/bwrap" <<'STANDIN'
#!/bin/sh
echo "bwrap: No permissions to create new namespace, likely because the kernel does not allow non-privileged user namespaces." >&2
exit 1
STANDIN
chmod 0755 "$work/bwrap"

unshare -m sh -c 'mount --bind "$1" /usr/bin/bwrap && exec "$2" --gtest_filter="$3"' sh "$work/bwrap" "$test_binary" \
  'WebviewGui.StartPageComesFromTheEmbeddedAssetsInTheConfiguredWindow:WebviewGui.WebProcessesRunInWebKitsSandbox' \
  > "$work/out" 2> "$work/err"
status=$?
cat "$work/out"
if [ "$status" != 0 ]; then
  echo "FAILED: the window tests ended with status $status without the sandbox" >&2
  cat "$work/err" >&2
  exit 1
fi
said=$(grep -c "^pelk: web pages run without WebKit's sandbox: bwrap: No permissions to create new namespace" "$work/err")
if [ "$said" != 2 ]; then  # one window per test
  echo "FAILED: expected the line on standard error once per window, found it $said times" >&2
  cat "$work/err" >&2
  exit 1
fi
echo "ok: no sandbox, said so, page shown"
