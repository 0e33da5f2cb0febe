#!/usr/bin/env bash
# Runs page test files with Node's test runner against Debian's Chromium. Outside CI a machine
# without Chromium or the npm packages (scripts/install-deps.sh installs both) skips with
# ctest's code 77; in CI that is a failure.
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
exec node --test "$@"
