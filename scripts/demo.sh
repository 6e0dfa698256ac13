#!/usr/bin/env bash
# The main job on its built-in default: builds norq and the box simulator, makes a sample image,
# and loads it into the simulated box over a pseudo-terminal at 115200 baud, with progress.
#   scripts/demo.sh [IMAGE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh build

# The build tree as it is: a tree configured already keeps its build type and options (changing
# them would rebuild everything for a few seconds of demo); a new one gets the project's defaults.
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target norq boxsim >/dev/null

image=${1:-}
if [ -z "$image" ]; then
  image=build/sample.ird
  # 64 KiB of fixed pseudo-random bytes (perl is part of every Debian): about six seconds on the
  # wire at 115200 baud.
  perl -e 'srand(42); print map { chr(int(rand(256))) } 1 .. 65536' >"$image.tmp"
  mv "$image.tmp" "$image"
fi

out=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null || true; rm -rf "$out"' EXIT
build/boxsim --image "$image" --baud 115200 --start-timeout-ms 20000 >"$out/sim.out" 2>"$out/sim.err" &
sim=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^PORT //p' "$out/sim.out" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "demo: the box simulator did not start:" >&2
  cat "$out/sim.err" >&2
  exit 1
fi

echo "demo: loading $image ($(stat -c %s "$image") bytes) into the simulated box on $port"
set +e
build/norq --port "$port" "$image"
code=$?
wait "$sim"
simcode=$?
set -e
echo "demo: norq exit code $code; the box says: $(tail -n 1 "$out/sim.out")"
[ $code -eq 0 ] && [ $simcode -eq 0 ]
