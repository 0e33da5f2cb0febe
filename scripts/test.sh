#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test twice: once in the normal build and once
# under AddressSanitizer + UndefinedBehaviorSanitizer for the core library and its tests; the
# runtime's tests run a third time under ThreadSanitizer. Then builds the fuzz targets with
# clang and runs each for a few seconds on its seeds, and builds every benchmark as
# bench/run.sh builds it (Release, tests off), so that none of them rots either. Tests that
# build network namespaces need root: run as root, or as a user who may sudo. Prints the time
# of each stage.
# TARNWICK_SKIP_SANITIZERS=1 / TARNWICK_SKIP_FUZZ=1 leave those stages out.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=CI,TARNWICK_JOBS,TARNWICK_SKIP_SANITIZERS,TARNWICK_SKIP_FUZZ "$0" "$@"
fi

jobs=${TARNWICK_JOBS:-$(nproc)}
suite_start=$SECONDS
stage_start=$SECONDS
# The stage lines and each pass's test times, for the summary at the end; outside the build
# folders, which CI removes after their stage.
times=$(mktemp -d)
stage() {
  local now=$SECONDS
  printf '== stage done in %d s: %s\n' $((now - stage_start)) "$1" | tee -a "$times/stages"
  stage_start=$now
}
# Repeated at the end, failed or not: the stages done and the ten slowest tests of each pass
# (from ctest's lines "n/N Test #i: NAME ....   Passed   12.34 sec").
summary() {
  local status=$?
  # The run's own status is the one to keep: `head` closing its pipe early ends `sort` with
  # SIGPIPE, which pipefail and errexit would otherwise turn into exit 141, green run or not.
  set +e +o pipefail
  # Builds still running for stages that will not come.
  [ -n "${later_pid:-}" ] && kill -- "-$later_pid" 2>/dev/null
  echo "== stages"
  cat "$times/stages" 2>/dev/null || true
  local log
  for log in "$times"/tests-*; do
    [ -e "$log" ] || continue
    echo "== slowest tests: ${log##*/tests-}"
    sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) [ .]*(.*[^ ]) +([0-9.]+) sec$/\3 \1 \2/p' "$log" |
      sort -rn | head -10 | awk '{ printf "%8.1f s  %s", $1, $2; for (i = 3; i <= NF; i++) printf " %s", $i; print "" }'
  done
  rm -rf "$times"
  exit "$status"
}
trap summary EXIT

# A run that stops for want of disk says so at once when this line is read beside it.
df -h . | tail -1 | awk '{print "== disk: " $4 " free of " $2}'

scripts/install-deps.sh --page-tests
stage "install packages"

cmake_args=(-G Ninja)
if command -v ccache >/dev/null; then
  # ccache's own cache folder lies outside the clone, so a fresh clone still finds it; paths
  # are taken relative to the clone so that clones in other folders share its entries.
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
  cmake_args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "${cmake_args[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_tests() {
  local name=$1 dir=$2
  shift 2
  scripts/with-keyring.sh ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" |
    tee "$times/tests-$name"
  stage "$name: tests"
}

# The later stages' builds start beside the earlier stages' tests, at the lowest priority:
# tests spend much of their time waiting on timers, namespaces and other processes, and a
# niced compiler takes only the CPU they leave idle, a third of a pass on two cores. They run
# one after the other in a process group of their own (job control on for that one start), so
# that a run that ends early ends them too. Their output is shown only if they fail.
later_pid=
later_builds() {
  renice -n 19 -p "$BASHPID" >/dev/null
  if [ "$sanitizers" = true ]; then
    # clang builds it: instrumented, g++ took twice its CPU time for the same build (about
    # 1,300 s against 700 s), and its tests 1,000 s of test time against clang's 710 s. g++
    # still builds the normal pass, the program and the benchmarks.
    CC=clang CXX=clang++ configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug \
      -DTARNWICK_SANITIZE=ON -DTARNWICK_APP=OFF -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
      >"$times/later-sanitizers.log" 2>&1 ||
      { echo failed >"$times/later-sanitizers.end"; exit 1; }
    # ThreadSanitizer for the runtime's and the data plane's tests only, where threads hand
    # work, packets and wake-ups to each other: about 190 s of CPU on a cold cache, against
    # 700 s for the whole core's.
    { CC=clang CXX=clang++ cmake -S . -B build-tsan "${cmake_args[@]}" -DCMAKE_BUILD_TYPE=Debug \
      -DTARNWICK_SANITIZE_THREADS=ON -DTARNWICK_APP=OFF -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null &&
      cmake --build build-tsan -j "$jobs" --target runtime_test dataplane_test; } \
      >>"$times/later-sanitizers.log" 2>&1 ||
      { echo failed >"$times/later-sanitizers.end"; exit 1; }
    date +%s >"$times/later-sanitizers.end"
  fi
  if [ "$fuzz" = true ]; then
    TARNWICK_JOBS=$jobs fuzz/run.sh --build >"$times/later-fuzz.log" 2>&1 ||
      { echo failed >"$times/later-fuzz.end"; exit 1; }
    date +%s >"$times/later-fuzz.end"
  fi
  # Last: with the tests on, a benchmark could lean on a target that only the tests define and
  # still link; bench/run.sh's own folder is the one that must build. Its objects differ from
  # the normal build's (Release), so a warm cache is what keeps this short.
  TARNWICK_JOBS=$jobs bench/run.sh --build-all >"$times/later-bench.log" 2>&1 ||
    { echo failed >"$times/later-bench.end"; exit 1; }
  date +%s >"$times/later-bench.end"
}
# Waits for one of them: its line in the stage table says how long it took and how long the
# run waited for it.
await_later() {
  local name=$1 what=$2 asked=$SECONDS
  until [ -s "$times/later-$name.end" ]; do
    if ! kill -0 "$later_pid" 2>/dev/null && [ ! -s "$times/later-$name.end" ]; then
      echo "failed" >"$times/later-$name.end"
    fi
    sleep 1
  done
  if [ "$(cat "$times/later-$name.end")" = failed ]; then
    tail -60 "$times/later-$name.log"
    echo "== $what failed"
    exit 1
  fi
  printf '== stage done in %d s: %s (at low priority beside the stages before; waited %d s)\n' \
    $(($(cat "$times/later-$name.end") - later_start)) "$what" $((SECONDS - asked)) |
    tee -a "$times/stages"
  later_start=$(cat "$times/later-$name.end")
  stage_start=$SECONDS
}

sanitizers=true
[ "${TARNWICK_SKIP_SANITIZERS:-0}" = 1 ] && sanitizers=false
fuzz=true
[ "${TARNWICK_SKIP_FUZZ:-0}" = 1 ] && fuzz=false

# Nobody steps through a CI build in a debugger: line tables are all that backtraces and the
# sanitizers' reports need, and full debug information costs a third of the normal build.
echo "== normal build =="
configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
stage "normal: build"
later_start=$(date +%s)
set -m
later_builds &
later_pid=$!
set +m
run_tests normal build
# Nothing later reads a finished stage's build, and a CI machine's disk may not hold them all.
if [ "${CI:-}" = true ]; then rm -rf build; fi
if [ "$sanitizers" = true ]; then
  await_later sanitizers "sanitizers: build"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_tests sanitizers build-asan
  # Only the runtime's and the data plane's programs are built there: their tests alone, not
  # the others' placeholders nor the script and page tests, which build nothing of their own.
  TSAN_OPTIONS=halt_on_error=1 run_tests thread-sanitizer build-tsan -L '^(runtime|dataplane)$'
  if [ "${CI:-}" = true ]; then rm -rf build-asan build-tsan; fi
fi
if [ "$fuzz" = true ]; then
  await_later fuzz "fuzz: build"
  echo "== fuzz targets (clang, libFuzzer) =="
  TARNWICK_JOBS=$jobs fuzz/run.sh --smoke 5
  stage "fuzz: smoke run"
fi
await_later bench "benchmarks: build (bench/run.sh --build-all)"
if [ "${CI:-}" = true ]; then rm -rf build-bench; fi
printf '== suite done in %d s\n' $((SECONDS - suite_start)) | tee -a "$times/stages"
