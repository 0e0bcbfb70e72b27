#!/bin/bash
# Builds the benchmarks with release flags in build/bench and runs them all.
# Each program prints "name: value unit" lines.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOSTREL_SANITIZE=OFF \
      -DVOSTREL_TESTS=OFF -DVOSTREL_BENCH=ON >/dev/null
cmake --build "$build" -j"${JOBS:-6}" >/dev/null
status=0
for src in "$root"/bench/*.cpp; do
  name="$(basename "$src" .cpp)"
  echo "== $name"
  "$build/bench/$name" || { echo "$name failed" >&2; status=1; }
done
exit $status
