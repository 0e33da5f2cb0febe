#!/usr/bin/env bash
# Runs page test files with Node's test runner against Debian's Chromium: one browser for the
# whole run, which every file connects to (a fresh context per test), and up to
# TARNWICK_UI_CONCURRENCY files at once (default 3: a file spends most of its time waiting on
# the page, so three keep two cores busy). Outside CI a machine without Chromium or the npm
# packages (scripts/install-deps.sh --page-tests installs both) skips with ctest's code 77;
# in CI that is a failure.
# (shellcheck reads neither the coproc's variables nor the closing of its descriptor.)
# shellcheck disable=SC1083,SC2093,SC2154
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
missing=()
[ -x /usr/bin/chromium ] || missing+=(/usr/bin/chromium)
command -v node >/dev/null || missing+=(node)
[ -d "$here/node_modules/playwright-core" ] || missing+=("playwright-core in $here/node_modules")
if [ ${#missing[@]} -gt 0 ]; then
  echo "page tests need: ${missing[*]}" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi

# The browser serves until its standard input, our end of the pipe, closes: when this script
# ends, however it ends.
coproc browser { exec node "$here/browser_server.mjs"; }
# (bash unsets browser_PID once the coproc has ended)
browser_pid=$browser_PID
if ! read -r line <&"${browser[0]}"; then
  echo "the page tests' browser did not start" >&2
  exit 1
fi
TARNWICK_UI_BROWSER=$(node -e 'process.stdout.write(JSON.parse(process.argv[1]).endpoint)' "$line")
export TARNWICK_UI_BROWSER
# The largest files first: they hold the most tests, and one started last would run on alone
# while the other slots stand idle.
mapfile -t files < <(ls -S -- "$@")
status=0
node --test --test-concurrency="${TARNWICK_UI_CONCURRENCY:-3}" \
  --test-reporter=spec --test-reporter-destination=stdout \
  --test-reporter="$here/file_times.mjs" --test-reporter-destination=stdout "${files[@]}" || status=$?
# Closing our end asks the browser to end; one that has not within ten seconds is killed.
exec {browser[1]}>&-
for _ in $(seq 100); do
  kill -0 "$browser_pid" 2>/dev/null || break
  sleep 0.1
done
kill -9 "$browser_pid" 2>/dev/null || true
wait "$browser_pid" 2>/dev/null || true
exit "$status"
