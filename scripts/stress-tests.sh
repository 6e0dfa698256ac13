#!/usr/bin/env bash
# Runs the tests that depend on threads and timing beside CPU burners on every core, the way a
# station machine busy with a whole line runs norq, each test repeated until it fails or has
# passed N times (default 5):
#   scripts/stress-tests.sh [N [REGEX]]
# REGEX (ctest -R) keeps only the tests whose names match, e.g. to repeat one failure.
# Under AddressSanitizer and UBSan: the threaded tests and the other pseudo-terminal ones (ctest
# labels threaded and pty); under ThreadSanitizer: the threaded ones. build-asan and build-tsan
# are configured and built, each before its run and without burners (an up-to-date tree costs
# nothing). Debian's stress-ng burns the cores; it is installed when missing. Not part of
# scripts/test.sh: it takes many times longer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

repeats=${1:-5}
case $repeats in
  '' | *[!0-9]* | 0) echo "usage: scripts/stress-tests.sh [N [REGEX]]   (N: repeats of each test, at least 1)" >&2; exit 2 ;;
esac
only=()
[ $# -ge 2 ] && only=(-R "$2")

if ! dpkg -s stress-ng >/dev/null 2>&1; then
  echo "stress-tests: installing stress-ng"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq stress-ng >/dev/null
fi

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

burners=""
stop_burners() {
  if [ -n "$burners" ]; then
    kill "$burners" 2>/dev/null || true
    wait "$burners" 2>/dev/null || true
  fi
  burners=""
}
trap stop_burners EXIT

status=0
started=$SECONDS
# run WHAT DIR CMAKE-OPTIONS -- CTEST-OPTIONS: builds the tree (an up-to-date one costs nothing)
# with the cores to itself, then runs its tests beside one burner per core, each test up to N times.
run() {
  local what=$1 dir=$2
  shift 2
  local configure=()
  while [ "$1" != -- ]; do configure+=("$1"); shift; done
  shift
  echo "== building $dir"
  cmake -S . -B "$dir" -DNORQ_WERROR=ON "${configure[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
  stress-ng --cpu "$jobs" --quiet &
  burners=$!
  echo "== $what: $jobs CPU burners (stress-ng, pid $burners), each test up to $repeats times"
  local begun=$SECONDS
  if ctest --test-dir "$dir" "$@" "${only[@]}" -j"$jobs" --repeat until-fail:"$repeats" --output-on-failure; then
    echo "== $what: passed $repeats times each, in $((SECONDS - begun)) s"
  else
    echo "== $what: FAILED (see above), after $((SECONDS - begun)) s"
    status=1
  fi
  stop_burners
}
run "threaded and pseudo-terminal tests under AddressSanitizer and UBSan" build-asan \
  -DNORQ_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug -- -L '^(threaded|pty)$' -LE '^(wine|browser|install)$'
run "threaded tests under ThreadSanitizer" build-tsan \
  -DNORQ_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -- -L '^threaded$' -LE '^(wine|browser|install)$'
echo "== stress tests $([ $status = 0 ] && echo passed || echo FAILED) in $((SECONDS - started)) s, $repeats repeats, $jobs burners"
exit $status
