#!/usr/bin/env bash
# bench/run.sh NAME: builds benchmark NAME in Release and runs it. Each benchmark prints a
# table of side-by-side measurements and, last, one summary line.
# bench/run.sh --build-all: builds every benchmark the same way and runs none (CI does, so that
# none of them rots); TARNWICK_JOBS sets the build's jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
benchmarks=$(sed -n 's/^ *tarnwick_bench(\([a-z0-9_]*\).*/\1/p' bench/CMakeLists.txt | tr '\n' ' ')
if [ $# -lt 1 ]; then
  echo "usage: bench/run.sh NAME [ARGS...] | bench/run.sh --build-all" >&2
  echo "benchmarks: ${benchmarks}ui-peers" >&2
  exit 2
fi
name=$1
shift
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON -DTARNWICK_TESTS=OFF \
  "${launcher[@]}" >/dev/null
if [ "$name" = --build-all ]; then
  targets=()
  for bench in $benchmarks; do targets+=("bench_$bench"); done
  exec cmake --build build-bench ${TARNWICK_JOBS:+-j "$TARNWICK_JOBS"} --target "${targets[@]}"
fi
if [ "$name" = ui-peers ]; then
  # The web interface in Debian's Chromium, through the page tests' harness.
  cmake --build build-bench --target tarnwick_ui >/dev/null
  TARNWICK_UI_DIR="$PWD/build-bench/webui" exec node bench/ui_peers.mjs "$@"
fi
cmake --build build-bench --target "bench_${name}" >/dev/null
exec "build-bench/bench/bench_${name}" "$@"
