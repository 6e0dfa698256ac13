#!/bin/bash
# Installs what the Windows tests under Wine need: the 32-bit and 64-bit Windows cross-compilers,
# Wine with both halves, a virtual X display, and the 32-bit C toolchain for the test-only pty
# shim; then finds out which Wine loader runs on this kernel (some kernels run no 32-bit programs
# at all: there the tests run the 64-bit build under wine64) and says so.
# Safe to run again: it installs only what is missing. Must run as root (Debian 12).
set -euo pipefail

APT=(apt-get -o DPkg::Lock::Timeout=600 -y --no-install-recommends)
export DEBIAN_FRONTEND=noninteractive

say() { printf 'setup-wine: %s\n' "$*"; }

if [ "$(id -u)" -ne 0 ]; then
  say "must run as root (it installs Debian packages)" >&2
  exit 1
fi

# A package counts as present when dpkg reports it installed (name may carry :arch).
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# 32-bit Windows programs need wine32, which is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  say "adding the i386 architecture (wine32 is an i386 package)"
  dpkg --add-architecture i386
  NEED_UPDATE=1
fi

WANTED=(
  g++-mingw-w64-i686-win32   # cross-compiler for the 32-bit Windows programs (win32 thread model)
  g++-mingw-w64-x86-64-win32 # the 64-bit test build, for kernels that run no 32-bit programs
  wine                       # the wine command and its support files
  wine64                     # the 64-bit loader: runs the 64-bit test build
  wine32:i386                # runs 32-bit Windows programs; without it they print nothing and exit 0
  fonts-wine                 # Wine's own Tahoma and Marlett: dialogs look as on Windows
  xvfb                       # the display the test windows open on
  gcc-multilib               # builds the 32-bit LD_PRELOAD pty shim
  zlib1g-dev                 # compresses the screenshots the harness writes as PNG
  libx11-dev                 # drops files on a window through X, as a file manager does
)

MISSING=()
for p in "${WANTED[@]}"; do
  if installed "$p"; then
    say "present: $p"
  else
    MISSING+=("$p")
  fi
done

if [ ${#MISSING[@]} -eq 0 ]; then
  say "nothing to install"
else
  # wine32 is only offered once the i386 lists are in: refresh when it is not.
  if [ -n "${NEED_UPDATE:-}" ] || ! apt-cache policy wine32:i386 2>/dev/null | grep -q 'Candidate: [0-9]'; then
    say "refreshing the package lists"
    apt-get -o DPkg::Lock::Timeout=600 update
  fi
  say "installing: ${MISSING[*]}"
  "${APT[@]}" install "${MISSING[@]}"
fi

# Fail here, not in the tests, when the install did not give a working 32-bit Wine.
for tool in wine wineserver Xvfb i686-w64-mingw32-g++-win32 x86_64-w64-mingw32-g++-win32; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/lib/wine/$tool" ]; then
    say "missing after install: $tool" >&2
    exit 1
  fi
done

# Which loader runs here: a 32-bit program with no C library tells whether this kernel runs
# 32-bit programs at all, as the test harness decides.
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
if ! gcc -m32 -nostdlib -static -ffreestanding -fno-pie -no-pie -o "$probe_dir/probe32" \
  "$(dirname "$0")/../tests/wine/probe32.c" 2>"$probe_dir/cc.log"; then
  say "cannot build the 32-bit probe: $(cat "$probe_dir/cc.log")" >&2
  exit 1
fi
if "$probe_dir/probe32" 2>"$probe_dir/run.log"; then
  if [ ! -x /usr/lib/wine/wine ]; then
    say "this kernel runs 32-bit programs, but the 32-bit Wine loader is missing: install wine32:i386" >&2
    exit 1
  fi
  if ! version=$(wine --version 2>&1); then
    say "this kernel runs 32-bit programs, but the 32-bit Wine loader does not start: $version" >&2
    exit 1
  fi
  say "done: $version; this kernel runs 32-bit programs, so the Wine tests run build-win32 (the shipped Norq.exe)"
elif grep -q 'Exec format error' "$probe_dir/run.log"; then
  if ! version=$(/usr/lib/wine/wine64 --version 2>&1); then
    say "this kernel runs no 32-bit programs, and the 64-bit Wine loader does not start: install wine64 ($version)" >&2
    exit 1
  fi
  say "done: $version; this kernel runs no 32-bit programs, so the Wine tests run build-win64 under wine64"
else
  say "the 32-bit probe failed in an unexpected way: $(cat "$probe_dir/run.log")" >&2
  exit 1
fi
