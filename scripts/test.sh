#!/usr/bin/env bash
# Builds everything and runs every test suite: the native tree (warnings as errors), the 32-bit
# Windows program, all native tests under AddressSanitizer and UBSan, the threaded ones under
# ThreadSanitizer as well, and the Windows program under Wine.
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
ctest --test-dir build -L wine --output-on-failure || status=1
exit $status
