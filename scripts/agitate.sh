#!/usr/bin/env bash
# Long agitation run: builds the end-to-end agitation test (release flags,
# no sanitizers) in build/agitate and runs many seeds, a few at once; prints
# each failing seed and how many passed.
#
#   scripts/agitate.sh [first seed] [count] [jobs] [rounds]
#   (defaults: 1, 200, 6, 3)
#
# A failing seed's report (operation log, both trees, the daemon's whole
# log) is kept in build/agitate/failures/seed-N.log.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
first=${1:-1}
count=${2:-200}
jobs=${3:-6}
rounds=${4:-3}
build="$root/build/agitate"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSTREL_SANITIZE=OFF >/dev/null || exit 1
cmake --build "$build" -j "$jobs" --target e2e_agitation_test >/dev/null || exit 1
failures="$build/failures"
results="$build/results"
mkdir -p "$failures"
rm -rf "$results"
mkdir -p "$results"

run_seed() {
  local seed=$1
  if VOSTREL_AGITATE_SEEDS=$seed VOSTREL_AGITATE_ROUNDS=$rounds VOSTREL_AGITATE_LOGS="$failures" \
     timeout 1200 "$build/tests/e2e_agitation_test" >"$results/$seed.out" 2>&1; then
    echo pass >"$results/$seed.result"
    rm -f "$results/$seed.out"
  else
    echo fail >"$results/$seed.result"
    echo "seed $seed FAILED: $(grep -m3 'PROBLEM' "$results/$seed.out" | tr -s ' ' | tr '\n' ';')"
  fi
}
export -f run_seed
export build results failures rounds

seq "$first" $((first + count - 1)) | xargs -P "$jobs" -I{} bash -c 'run_seed {}'
passed=$(grep -l pass "$results"/*.result 2>/dev/null | wc -l)
echo "agitation seeds passed: $passed of $count (seeds $first to $((first + count - 1)), $rounds rounds each)"
[ "$passed" = "$count" ]
