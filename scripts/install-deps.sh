#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the benchmarks need.
set -euo pipefail
# lintian checks the Debian package; pkexec is in that package's Depends, which dpkg -i of the
# update test needs met.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends \
  build-essential cmake pkg-config git ca-certificates \
  libwebkit2gtk-4.1-dev libgtk-3-dev libcurl4-openssl-dev libssl-dev libarchive-dev \
  nlohmann-json3-dev libbrotli-dev libicu-dev uuid-dev libgtest-dev libgmock-dev \
  xvfb xauth imagemagick x11-apps x11-utils openbox \
  openssl minisign libarchive-tools brotli dpkg-dev fakeroot lintian pkexec \
  python3 nodejs xdotool libx11-dev libxtst-dev \
  clang libclang-rt-dev llvm zlib1g-dev
