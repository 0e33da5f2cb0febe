#!/usr/bin/env bash
# Runs a command on a private D-Bus session bus with a freshly made, unlocked keyring, so
# that tests of the secret store use a real Secret Service and never the user's own keyring
# or a bus already running on the machine.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/run" "$scratch/data" "$scratch/config"
export XDG_RUNTIME_DIR="$scratch/run" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

dbus-run-session -- bash -c '
  set -e
  eval "$(printf %s tarnwick-test | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  "$@"
' bash "$@"
