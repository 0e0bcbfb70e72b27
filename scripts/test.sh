#!/usr/bin/env bash
# Installs what is missing, builds everything twice (native with ASan and
# UBSan; 32-bit x86 with UBSan) and runs every test suite on both builds.
# Exits non-zero when either build or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${VOSTREL_JOBS:-$(nproc)}
HALF=$(( JOBS > 1 ? JOBS / 2 : 1 ))

bash scripts/deps.sh

# Configures and builds one tree; every output line carries the build's name.
build() {
  local name=$1 jobs=$2; shift 2
  set -o pipefail
  { cmake -S "$ROOT" -B "$ROOT/build/$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null &&
    cmake --build "$ROOT/build/$name" -j "$jobs"; } 2>&1 | sed -u "s/^/[$name] /"
}

# Both builds at once, each on half of the cores.
build native $(( JOBS - HALF )) -DVOSTREL_SANITIZE=ON & native_pid=$!
build i386 "$HALF" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/i386.cmake" \
      -DVOSTREL_SANITIZE=ON -DVOSTREL_SANITIZERS=undefined & i386_pid=$!
status=0
wait $native_pid || { echo "=== native build FAILED"; status=1; }
wait $i386_pid || { echo "=== i386 build FAILED"; status=1; }
[ $status = 0 ] || exit 1

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
native_rc=0 i386_rc=0
echo "=== native (x86-64, ASan+UBSan) tests"
(cd "$ROOT/build/native" && ctest -j "$JOBS" --output-on-failure) || native_rc=$?
# The Python suites test the fakes only; they do not depend on the build.
echo "=== i386 (32-bit x86, UBSan) tests"
(cd "$ROOT/build/i386" && ctest -j "$JOBS" --output-on-failure -E '^py_') || i386_rc=$?

echo "=== native tests: $([ $native_rc = 0 ] && echo passed || echo FAILED)"
echo "=== i386 tests: $([ $i386_rc = 0 ] && echo passed || echo FAILED)"
[ $native_rc = 0 ] && [ $i386_rc = 0 ]
