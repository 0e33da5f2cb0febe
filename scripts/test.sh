#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test twice: once in the normal build and
# once under AddressSanitizer + UndefinedBehaviorSanitizer. Tests that build network
# namespaces need root; outside CI they skip with a message when that is not possible.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=${TARNWICK_JOBS:-$(nproc)}
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  scripts/with-keyring.sh ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== normal build =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${TARNWICK_SKIP_SANITIZERS:-0}" != 1 ]; then
  echo "== ASan + UBSan build =="
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON
fi
