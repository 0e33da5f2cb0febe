#!/usr/bin/env bash
# scripts/run.sh: the program on a fresh Debian 12 machine in one command. Installs the
# Debian packages (scripts/install-deps.sh; not the page tests' npm modules, which only the
# test command needs), builds the program, starts the demo mesh and opens the window, and
# prints what joining takes: the server address, the setup key and the admin sign-in
# (scripts/demo.sh --install --window). Run it as root or through sudo, in a terminal of the
# desktop session; Ctrl-C ends the window and the demo and removes what the demo made. What
# is already installed or built is not done again, and nothing run as root writes into the
# clone. The shell's proxy settings serve the install, the build and the window, not the demo.
# One demo runs per machine: beside a running one it stops at once and names it.
set -euo pipefail
exec "$(dirname "$0")/demo.sh" --install --window "$@"
