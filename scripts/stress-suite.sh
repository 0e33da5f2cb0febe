#!/usr/bin/env bash
# scripts/stress-suite.sh [RUNS]
# Runs the whole suite of both builds scripts/test.sh made (build/ and, unless
# TARNWICK_SKIP_SANITIZERS=1, build-asan/) RUNS times (default 3), pinned to two CPUs while two
# CPU hogs spin on the same CPUs: a busy two-core machine, where a test that waits on real time
# instead of on what it waits for shows up. Prints each failure and exits non-zero if any run
# failed. TARNWICK_STRESS_CPUS picks the two CPUs (default: the last two this process may use).
# Run scripts/test.sh first; the builds are brought up to date, not made from nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=CI,TARNWICK_JOBS,TARNWICK_SKIP_SANITIZERS,TARNWICK_STRESS_CPUS "$0" "$@"
fi

runs=${1:-3}
case "$runs" in '' | *[!0-9]* | 0)
  echo "usage: scripts/stress-suite.sh [RUNS]" >&2
  exit 2
  ;;
esac

dirs=(build)
[ "${TARNWICK_SKIP_SANITIZERS:-0}" != 1 ] && dirs+=(build-asan)
for dir in "${dirs[@]}"; do
  if [ ! -f "$dir/CTestTestfile.cmake" ]; then
    echo "$dir has no suite: run scripts/test.sh first" >&2
    exit 2
  fi
done

if [ -z "${TARNWICK_STRESS_CPUS:-}" ]; then
  mapfile -t allowed < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
  if [ ${#allowed[@]} -ge 2 ]; then
    TARNWICK_STRESS_CPUS="${allowed[-2]},${allowed[-1]}"
  else
    TARNWICK_STRESS_CPUS=${allowed[0]}
  fi
fi
cpus=$TARNWICK_STRESS_CPUS

export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
for dir in "${dirs[@]}"; do
  cmake --build "$dir" -j "${TARNWICK_JOBS:-$(nproc)}" >/dev/null
done

logs=$(mktemp -d /tmp/stress-suite.XXXXXX)
hogs=()
stop_hogs() {
  local pid
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null || true; done
  hogs=()
}
trap stop_hogs EXIT
trap 'exit 130' INT TERM

# Each hog ends by itself after two hours even if this script is killed with SIGKILL; `timeout`
# passes the TERM of stop_hogs on to the loop it runs.
start_hogs() {
  local i
  for i in 1 2; do
    taskset -c "$cpus" timeout 7200 sh -c 'while :; do :; done' &
    hogs+=($!)
  done
}

echo "stress suite: $runs run(s) of ${dirs[*]} on CPUs $cpus with two CPU hogs; logs in $logs"
failed_runs=0
for run in $(seq 1 "$runs"); do
  run_failed=0
  for dir in "${dirs[@]}"; do
    log="$logs/run$run-$dir.log"
    start=$SECONDS
    start_hogs
    status=0
    env=()
    if [ "$dir" = build-asan ]; then
      env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
    fi
    env "${env[@]}" taskset -c "$cpus" scripts/with-keyring.sh \
      ctest --test-dir "$dir" --output-on-failure -j 2 >"$log" 2>&1 || status=$?
    stop_hogs
    summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1 || true)
    if [ "$status" -eq 0 ]; then
      echo "run $run/$runs $dir: ok in $((SECONDS - start)) s: ${summary:-no summary}"
    else
      run_failed=1
      echo "run $run/$runs $dir: FAILED (exit $status) in $((SECONDS - start)) s: ${summary:-no summary}"
      # ctest's own list of what failed, then each failed test's output.
      sed -n '/^The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' || true
      grep -E -B2 -A30 '\*\*\*(Failed|Timeout|Exception)' "$log" | head -200 || true
      echo "  whole output: $log"
    fi
  done
  failed_runs=$((failed_runs + run_failed))
done
echo "stress suite: $((runs - failed_runs)) of $runs run(s) clean"
[ "$failed_runs" -eq 0 ]
