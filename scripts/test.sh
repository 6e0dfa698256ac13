#!/usr/bin/env bash
# Builds everything and runs every test suite: the native tree (warnings as errors), the 32-bit
# Windows program we ship and its 64-bit test build, all native tests under AddressSanitizer and
# UBSan, the threaded ones under ThreadSanitizer as well, and the Windows program under Wine:
# the 32-bit build where this kernel runs 32-bit programs, else the 64-bit one under wine64
# (NORQ_WINE_ARCH=win32|win64 forces either). The last line says which build Wine ran.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh all

jobs=$(nproc)
configure_and_build() {
  local dir=$1
  shift
  echo "== building $dir"
  cmake -S . -B "$dir" -DNORQ_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" 2>&1 | grep -vE '^\[ *[0-9]+%\]|^(Scanning|Consolidate|Built target)' || true
  # grep hides progress lines only; a failed build still fails here.
  cmake --build "$dir" -j"$jobs" >/dev/null
}

configure_and_build build
configure_and_build build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
# Built on every machine, not only where Wine needs it, so that 64-bit breakage shows everywhere.
configure_and_build build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake
configure_and_build build-asan -DNORQ_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
configure_and_build build-tsan -DNORQ_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug

# ASan finds leaks only where LeakSanitizer may trace; UBSan stops at the first finding.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

status=0
echo "== native tests under AddressSanitizer and UBSan"
ctest --test-dir build-asan -LE wine -j"$jobs" --output-on-failure || status=1
echo "== threaded tests under ThreadSanitizer"
ctest --test-dir build-tsan -L threaded -LE wine -j"$jobs" --output-on-failure || status=1
echo "== the Windows program under Wine"
tested=build/wine/tested-build
rm -f "$tested"
ctest --test-dir build -L wine --output-on-failure || status=1
# The harness writes the build its session ran; without that file no Wine test ran at all.
if [ -s "$tested" ]; then
  line="Wine tests ran against $(cat "$tested")"
  case $line in
    *build-win64*) line="$line; the shipped 32-bit Norq.exe was checked by its headers and imports" ;;
  esac
  echo "$line"
else
  echo "Wine tests did not run: no Wine session was started (see wine_session_start above)"
  status=1
fi
exit $status
