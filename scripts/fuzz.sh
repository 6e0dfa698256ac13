#!/usr/bin/env bash
# Runs the download worker's fuzz target with libFuzzer for SECONDS (default 60): arbitrary box
# bytes against the real worker, every written byte checked against a model of the protocol.
# Builds it with clang (ASan and UBSan) in build-fuzz; the inputs it finds new paths with are
# kept in build-fuzz/fuzz-corpus, the seeds in tests/fuzz/corpus. A finding stops it and leaves
# a crash-* file to replay with: build-fuzz/tests/fuzz/worker_fuzz crash-...
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NORQ_FUZZ_BUILD:-$root/build-fuzz}

if ! command -v clang++ >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then apt-get install -y clang >/dev/null; else sudo apt-get install -y clang >/dev/null; fi
fi

sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DNORQ_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $sanitize" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $sanitize" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" >/dev/null
cmake --build "$build" -j2 --target worker_fuzz >/dev/null

corpus=$build/fuzz-corpus
mkdir -p "$corpus"
cd "$build"
# Each input runs the whole transfer on three threads: a slow one is a hang, not a slow path.
exec "$build/tests/fuzz/worker_fuzz" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -max_len=70000 \
  -print_final_stats=1 "$corpus" "$root/tests/fuzz/corpus"
