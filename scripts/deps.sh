#!/usr/bin/env bash
# Installs what building and testing Norq needs on a Debian 12 machine, skipping what is there.
#   scripts/deps.sh build     what configuring and building the native tree needs: compiler, CMake, GoogleTest,
#                             libmicrohttpd (the live page's HTTP server) and pkg-config to find it
#   scripts/deps.sh native    also the install tests' tools (man, dpkg-dev, file, lintian) and the page's
#                             tests' (Python with the Prometheus client's parser, Chromium, Prometheus)
#   scripts/deps.sh all       also the Windows cross-compilers (32- and 64-bit) and the Wine test harness
set -euo pipefail
want=${1:-native}
case $want in
  build | native | all) ;;
  *) echo "usage: scripts/deps.sh [build|native|all]" >&2; exit 2 ;;
esac

missing=()
need() { dpkg -s "$1" >/dev/null 2>&1 || missing+=("$1"); }
need g++
need cmake
need make
need libgtest-dev
need libgmock-dev
need libmicrohttpd-dev
need pkg-config
if [ "$want" != build ]; then
  # The install tests: man pages through groff and man; the Debian package: its dependencies and
  # changelog read by dpkg-dev's tools, the file utility CPack's DEB generator needs, and lintian,
  # Debian's own checks of a package.
  need groff-base
  need man-db
  need dpkg-dev
  need file
  need lintian
  # The page's tests: plain HTTP from Python's http.client, the metrics read by the Prometheus
  # client library's own parser, and the page rendered by headless Chromium.
  need python3
  need python3-prometheus-client
  need chromium
  # The metrics and the monitoring rules checked by Prometheus itself: promtool's checks and
  # rule tests, and a real server scraping two lines.
  need prometheus
fi
if [ "$want" = all ]; then
  need g++-mingw-w64-i686-win32
  need binutils-mingw-w64-i686
  need g++-mingw-w64-x86-64-win32
  # The Windows zip and its test.
  need zip
  need unzip
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
fi

if [ "$want" = all ]; then
  "$(dirname "$0")/setup-wine.sh"
fi
