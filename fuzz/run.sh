#!/usr/bin/env bash
# fuzz/run.sh --list            names the fuzz targets
# fuzz/run.sh NAME SECONDS      builds target NAME with clang + libFuzzer + ASan/UBSan and
#                               runs it for SECONDS; findings land in fuzz/crashes/
set -euo pipefail
cd "$(dirname "$0")/.."
targets() { sed -n 's/^tarnwick_fuzz(\([a-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt; }
if [ "${1:-}" = "--list" ]; then
  targets
  exit 0
fi
if [ $# -ne 2 ]; then
  echo "usage: fuzz/run.sh --list | fuzz/run.sh NAME SECONDS" >&2
  exit 2
fi
name=$1 seconds=$2
targets | grep -qx "$name" || { echo "unknown fuzz target: $name" >&2; exit 2; }
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_FUZZ=ON -DTARNWICK_TESTS=OFF >/dev/null
cmake --build build-fuzz --target "fuzz_${name}" >/dev/null || cmake --build build-fuzz --target "fuzz_${name}"
mkdir -p "fuzz/corpus/${name}" fuzz/crashes
seeds=()
[ -d "fuzz/seeds/${name}" ] && seeds=("fuzz/seeds/${name}")
exec "build-fuzz/fuzz/fuzz_${name}" -max_total_time="$seconds" -artifact_prefix=fuzz/crashes/ \
  -print_final_stats=1 "fuzz/corpus/${name}" "${seeds[@]}"
