#!/usr/bin/env bash
# fuzz/run.sh --list            names the fuzz targets
# fuzz/run.sh NAME SECONDS      builds target NAME with clang + libFuzzer + ASan/UBSan and
#                               runs it for SECONDS; findings land in fuzz/crashes/
# fuzz/run.sh --build           builds every target, runs none (CI builds them beside other work)
# fuzz/run.sh --smoke SECONDS   builds every target and runs each for SECONDS on its seeds
#                               (a check that none rots or crashes at once, not a campaign),
#                               as many at once as there are build jobs; fails if any target
#                               does not build or finds something
# TARNWICK_JOBS bounds the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every tarnwick_fuzz(NAME ...) call, however it is indented (some sit inside an if()).
targets() { sed -n 's/^[[:space:]]*tarnwick_fuzz([[:space:]]*\([a-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt; }

# configure OPT: the optimisation level. A campaign takes the usual flags of fuzzing builds:
# -O1 keeps the sanitizers' reports close to the source, and line tables are all a finding's
# stack trace needs (-O2 with full debug information takes a third longer to build for no
# finding more). The smoke run and CI's build, which only show that every target still builds
# and runs on its seeds, take -O0: a quarter less CPU to build (450 s against 600 s).
configure() {
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$1 -gline-tables-only -DNDEBUG" \
    -DTARNWICK_FUZZ=ON -DTARNWICK_TESTS=OFF "${launcher[@]}" >/dev/null
}

build() {
  local jobs=()
  [ -n "${TARNWICK_JOBS:-}" ] && jobs=(-j "$TARNWICK_JOBS")
  cmake --build build-fuzz "${jobs[@]}" --target "$@"
}

case "${1:-}" in
  --list)
    targets
    exit 0
    ;;
  --build)
    mapfile -t names < <(targets)
    configure -O0
    build "${names[@]/#/fuzz_}"
    exit 0
    ;;
  --smoke)
    [ $# -eq 2 ] || { echo "usage: fuzz/run.sh --smoke SECONDS" >&2; exit 2; }
    seconds=$2
    mapfile -t names < <(targets)
    configure -O0
    build "${names[@]/#/fuzz_}"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # Each target runs on one core: as many at once as the build had jobs.
    smoke_one() {
      local name=$1
      # A scratch corpus seeded from the checked-in seeds, so a smoke run leaves the tree as
      # it found it; findings still land in fuzz/crashes/.
      mkdir -p "$work/$name" fuzz/crashes
      [ -d "fuzz/seeds/$name" ] && cp -r "fuzz/seeds/$name/." "$work/$name/"
      if "build-fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -artifact_prefix=fuzz/crashes/ \
        "$work/$name" >"$work/$name.log" 2>&1; then
        touch "$work/$name.ok"
      fi
    }
    running=0
    for name in "${names[@]}"; do
      if [ "$running" -ge "${TARNWICK_JOBS:-$(nproc)}" ]; then
        wait -n || true
        running=$((running - 1))
      fi
      smoke_one "$name" &
      running=$((running + 1))
    done
    wait
    failed=()
    for name in "${names[@]}"; do
      if [ -e "$work/$name.ok" ]; then
        printf 'fuzz %-24s ok   %s\n' "$name" "$(grep -o '#[0-9]*[[:space:]]*DONE.*' "$work/$name.log" | tail -1)"
      else
        printf 'fuzz %-24s FAILED\n' "$name"
        tail -40 "$work/$name.log"
        failed+=("$name")
      fi
    done
    if [ ${#failed[@]} -gt 0 ]; then
      echo "fuzz targets that failed: ${failed[*]}" >&2
      exit 1
    fi
    exit 0
    ;;
esac
if [ $# -ne 2 ]; then
  echo "usage: fuzz/run.sh --list | fuzz/run.sh --build | fuzz/run.sh --smoke SECONDS | fuzz/run.sh NAME SECONDS" >&2
  exit 2
fi
name=$1 seconds=$2
targets | grep -qx "$name" || { echo "unknown fuzz target: $name" >&2; exit 2; }
configure -O1
build "fuzz_${name}" >/dev/null || build "fuzz_${name}"
mkdir -p "fuzz/corpus/${name}" fuzz/crashes
seeds=()
[ -d "fuzz/seeds/${name}" ] && seeds=("fuzz/seeds/${name}")
exec "build-fuzz/fuzz/fuzz_${name}" -max_total_time="$seconds" -artifact_prefix=fuzz/crashes/ \
  -print_final_stats=1 "fuzz/corpus/${name}" "${seeds[@]}"
