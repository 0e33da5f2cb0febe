#!/usr/bin/env bash
# scripts/demo.sh: a demo mesh on this one machine, without any outside server. It starts the
# test coordination server (tests/doubles/coord_server.py) in a network namespace of its own,
# reachable from this machine at 10.99.0.2, with a setup key it prints, the admin console of
# that server (the admin double, for the mesh's own devices) with a sign-in it prints, the NAT
# probe responder on the server's probe port (10.99.0.2:8788), and one simulated peer device
# (a whole tunnel of the tarnwick-tunnel tool) enrolled with it. Join the desktop program with
# the printed server address and setup key: the mesh then holds this machine and the peer,
# whose mesh address the script prints too. Ctrl-C ends the demo and removes everything it
# made. Needs root (namespaces), so it runs itself through sudo; nothing it does as root
# writes into the clone, whose files stay their owner's.
#
#   scripts/demo.sh [--install] [--window] [--tunnel-tool PATH] [--program PATH] [PORT]
#                                                 (PORT: the server's, default 44380)
#
# --install first installs the packages (scripts/install-deps.sh; scripts/run.sh does this):
# those of the build, the demo and the tests, not the page tests' npm modules.
# --window also builds the desktop program and opens its window, as the desktop user: under
# sudo as the user who ran sudo, with the program installed (cmake --install: the tunnel
# helper with its capabilities, for the group tarnwick, which that user joins); as root
# itself, the program of the build folder, whose helper then runs as root. Ctrl-C ends the
# window too. --tunnel-tool names a tarnwick-tunnel to use instead of building one, --program
# a window to run instead of building and installing the program (tests).
# The logs it names are readable by the desktop user.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lines.sh
. scripts/lines.sh
# The proxy settings of the user's shell: the install and the build reach out through them,
# and the window gets them, but nothing of the demo's own does (see below). sudo's default
# env_reset drops them unless named here.
proxy_names=(http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY)
if [ "$(id -u)" -ne 0 ]; then
  keep=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,DBUS_SESSION_BUS_ADDRESS,COLUMNS
  exec sudo "--preserve-env=$keep,$(IFS=,; echo "${proxy_names[*]}")" "$0" "$@"
fi
# A failed command under `set -e` would end the script without a word: the step under way
# (`doing`) and the command are named instead. Of a pipeline (the build's), the command at
# hand is its last part, which did not fail: the step and its own output say it then.
doing="starting the demo"
failed() {
  local status=$1 command=${2// \{demo_lock\}>&-/} parts=$3
  trap - ERR
  # A pipeline's part fails in a subshell: the script itself says it, once.
  [ "$BASHPID" = "$$" ] || exit "$status"
  if [ "$parts" -gt 1 ]; then
    say "The demo stopped: $doing failed (exit code $status)." >&2
  else
    say "The demo stopped: $doing failed (exit code $status of: $command)." >&2
  fi
  exit "$status"
}
set -E
trap 'failed $? "$BASH_COMMAND" "${#PIPESTATUS[@]}"' ERR
install=false
window=false
tunnel_tool=
window_program=
while [ $# -gt 0 ]; do
  case $1 in
    --install) install=true; shift ;;
    --window) window=true; shift ;;
    --tunnel-tool) tunnel_tool=${2:?--tunnel-tool needs a path}; shift 2 ;;
    --program) window_program=${2:?--program needs a path}; shift 2 ;;
    -*) say "usage: scripts/demo.sh [--install] [--window] [--tunnel-tool PATH]" \
      "[--program PATH] [PORT]" >&2
      exit 2 ;;
    *) break ;;
  esac
done
port=${1:-44380}
# The desktop user: who ran sudo, else root itself.
desktop_user=root
if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then desktop_user=$SUDO_USER; fi
# One demo runs per machine: its addresses are fixed (10.99.0.1 on this machine's link,
# 10.99.0.2 in its namespace), and a second one would put them on a second link, where the
# first demo's server takes the requests and refuses the setup key this one prints. Said before
# anything starts, naming what holds the addresses. A lock held for the demo's whole run keeps
# out a second one started while the first still installs or builds, before its link exists;
# it is per network namespace, as the addresses are (a test's demo runs in a namespace of its
# own, beside a person's).
demo_lock_file=/run/tarnwick-demo.$(stat -L -c %i /proc/self/ns/net).lock

# Says which demo runs (process $1) and what to do, and ends the script.
tell_other_demo() {
  local pid=$1 user link what=
  user=$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | sed -n 's/^SUDO_USER=//p' || true)
  user=${user%%$'\n'*}
  user=${user:-root}
  link=twdemo${pid}h
  if ip -o -4 addr show dev "$link" 2>/dev/null | grep ' 10\.99\.0\.1/' >/dev/null; then
    what=", with 10.99.0.1 on its link $link"
    if curl --noproxy '*' -s -o /dev/null -m 2 "http://10.99.0.2:$port/" 2>/dev/null; then
      what="$what and its server answering at http://10.99.0.2:$port"
    fi
  fi
  say "A demo already runs on this machine: process $pid of $user (scripts/demo.sh)$what." \
    "One demo runs per machine, as its addresses are fixed. Use that one (its terminal shows" \
    "the server address and setup key), or end it with Ctrl-C in its terminal (or sudo kill" \
    "$pid), then run the script again." >&2
  exit 1
}

other_demo() {
  local holder line link address pid
  while true; do
    exec {demo_lock}<>"$demo_lock_file"
    if ! flock -n "$demo_lock"; then
      holder=$(cat "$demo_lock_file")
      if [ -n "$holder" ]; then tell_other_demo "$holder"; fi
      say "Another demo is starting on this machine (it holds $demo_lock_file). One demo" \
        "runs per machine: wait for it, or end it, then run the script again." >&2
      exit 1
    fi
    # A demo that ended meanwhile removed the file this lock is on: it counts only on the file
    # the name still leads to.
    if [ "/proc/$$/fd/$demo_lock" -ef "$demo_lock_file" ]; then break; fi
    exec {demo_lock}>&-
  done
  printf '%s\n' "$$" >"$demo_lock_file"
  # The lock is this script's alone: what it starts does not hold it (the window, as the user,
  # holds nothing of root's), and its file goes with the script.
  trap 'rm -f "$demo_lock_file"' EXIT
  # A demo that did not take the lock (one that was killed, or older than it) shows by its
  # addresses; so does anything else that holds them.
  line=$(ip -o -4 addr show to 10.99.0.0/24 | sed -n 1p)
  [ -n "$line" ] || return 0
  read -r _ link _ address _ <<<"$line"
  link=${link%%@*}
  pid=
  [[ $link =~ ^twdemo([0-9]+)h$ ]] && pid=${BASH_REMATCH[1]}
  if [ -z "$pid" ]; then
    say "The demo needs the network 10.99.0.0/24 on a link of its own, but $address is on" \
      "this machine's link $link, which is not a demo's: the demo cannot run beside it. If" \
      "that address is left from something that ended, remove it (sudo ip addr del" \
      "$address dev $link), then run the script again." >&2
    exit 1
  fi
  if ! tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep 'demo\.sh' >/dev/null; then
    say "The link $link with ${address%/*} is left from a demo that no longer runs (process" \
      "$pid). Remove it, and its namespace, with" >&2
    say "  sudo ip link del $link; sudo ip netns del twdemo$pid" >&2
    say "then run the script again." >&2
    exit 1
  fi
  tell_other_demo "$pid"
}
doing="looking for another demo on this machine"
other_demo
doing="starting the demo"
if $window && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  say "no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset): run this" \
    "in a terminal of the desktop session" >&2
  exit 1
fi
# A window of the user's that already runs would be handed the focus by this one, which then
# ends: the demo would print that its window is open while the one shown is the old one,
# which may have started before the user joined the group tarnwick, and then cannot run
# tunnels. Better said before anything starts.
if $window; then
  running=$(pgrep -u "$desktop_user" -x tarnwick | head -n 1 || true)
  if [ -n "$running" ]; then
    say "A Tarnwick window of $desktop_user is already running (process $running): this" \
      "script's window would only bring that one to the front and end, and a window started" \
      "before $desktop_user joined the group tarnwick cannot run tunnels. Quit Tarnwick from" \
      "its tray, then run scripts/run.sh again." >&2
    exit 1
  fi
fi
# Network capabilities do not bypass file permissions: a helper that runs as the user cannot
# open a device only root may use. Better said now than after the build.
if $window && [ "$desktop_user" != root ]; then
  tun_mode=$(stat -c %a /dev/net/tun 2>/dev/null || echo missing)
  if [ "$tun_mode" = missing ]; then
    say "there is no /dev/net/tun, which the window's tunnel needs: load its module with" >&2
    say "  sudo modprobe tun" >&2
    exit 1
  fi
  if [ $((8#$tun_mode & 8#006)) -ne 6 ]; then
    say "/dev/net/tun is mode 0$tun_mode, owner $(stat -c %U:%G /dev/net/tun), so the" \
      "window's tunnel, which runs as $desktop_user, cannot open it. Make it usable, as the" \
      "usual udev rule does, with" >&2
    say "  sudo chmod 0666 /dev/net/tun" >&2
    exit 1
  fi
fi
doing="installing the packages"
if $install; then scripts/install-deps.sh {demo_lock}>&-; fi
# The doubles run from the clone as root: no bytecode of root's beside their sources.
export PYTHONDONTWRITEBYTECODE=1

# The build belongs to whoever owns the clone, so a build through sudo leaves no file of
# root's in a user's build folder.
owner=$(stat -c %U .)
as_owner() {
  if [ "$owner" = root ]; then
    "$@" {demo_lock}>&-
  else
    runuser -u "$owner" -- "$@" {demo_lock}>&-
  fi
}
if [ -z "$tunnel_tool" ]; then
  targets=(tarnwick-tunnel)
  $window && [ -z "$window_program" ] && targets+=(tarnwick)
  # The README's build, with as many jobs as memory allows; its progress shows, as a first
  # build takes minutes, within the terminal's width as every line here (a tool's own line
  # was 127 columns).
  jobs=$(scripts/build-jobs.sh)
  build() {
    as_owner cmake -S . -B build -G Ninja 2>&1 >/dev/null | fit_build_output
    as_owner cmake --build build --target "${targets[@]}" -j "$jobs" 2>&1 | fit_build_output
  }
  say "A first build takes 5 minutes or more with 4 jobs on an idle machine, far longer on a" \
    "busy one; later ones take seconds."
  doing="building ${targets[*]}"
  step "build" "${targets[*]} with $jobs jobs" build
  tunnel_tool=build/tests/tarnwick-tunnel
fi
program=build/app/tarnwick
if [ -n "$window_program" ]; then
  program=$window_program
elif $window && [ "$desktop_user" != root ]; then
  # A window of the user's holds no privileges: the installed helper runs the tunnel for the
  # members of the group tarnwick.
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' build/CMakeCache.txt)
  prefix=${prefix:-/usr/local}
  # The install writes its list of files into the build folder, which stays the owner's.
  install_program() {
    cmake --install build --strip >/dev/null
    chown --reference=build build/install_manifest.txt
  }
  doing="installing the program under $prefix"
  step "program" "installing under $prefix, so that $desktop_user's window can run tunnels" \
    install_program
  program=$prefix/bin/tarnwick
  if ! id -nG "$desktop_user" | tr ' ' '\n' | grep -qx tarnwick; then
    doing="adding $desktop_user to the group tarnwick"
    usermod -aG tarnwick "$desktop_user"
    say "added $desktop_user to the group tarnwick (other sessions have it after the next login)"
  fi
fi

# What reaches out (the install, the build) has gone through the user's proxy. The demo's
# own requests stay on this machine, and its namespace reaches no proxy: none of its parts gets
# the settings. The window keeps them as the program started from the user's shell would have
# them, with the demo server, on this machine's own link, reached past the proxy.
window_proxy=()
for name in http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY; do
  # An empty one counts as unset, as curl takes it.
  if [ -n "${!name:-}" ]; then window_proxy+=("$name=${!name}"); fi
done
bypass=${no_proxy:-${NO_PROXY:-}}
# "*" alone bypasses every proxy already, and only alone.
if [ "$bypass" != "*" ]; then bypass="${bypass:+$bypass,}10.99.0.2"; fi
window_proxy+=(no_proxy="$bypass")
if [ -n "${NO_PROXY:-}" ]; then window_proxy+=(NO_PROXY="$bypass"); fi
unset "${proxy_names[@]}"

doing="making the demo's namespace and link"
ns="twdemo$$"
host_if="twdemo$$h"
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-demo.XXXXXX")
# The logs have a folder of their own that the desktop user may read (its group is theirs);
# the demo's folder holds the peer's keys and the tool that runs as root.
logs=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-demo-logs.XXXXXX")
group=$(id -g "$desktop_user")
chgrp "$group" "$logs"
chmod 0750 "$logs"
names=(server probe peer)
$window && names+=(window)
for name in "${names[@]}"; do install -m 0640 -g "$group" /dev/null "$logs/$name.log"; done
pids=()
cleanup() {
  # A second Ctrl-C, or the SIGTERM that sudo passes on, must not cut the clean-up short.
  trap '' INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # The window takes its tunnel down before it ends; what does not end in time is killed.
  for _ in $(seq 150); do
    alive=false
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=true; done
    $alive || break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  ip link del "$host_if" 2>/dev/null || true
  rm -rf "$work" "$logs"
  rm -f "$demo_lock_file"
}
trap cleanup EXIT
# Ignored from the first on: sudo passes on the Ctrl-C the script already got, and an exit
# called again while the clean-up runs would end the script before its processes are gone.
trap 'trap "" INT TERM; exit 0' INT TERM

# This machine (10.99.0.1) and the demo namespace (10.99.0.2) on one veth pair.
ip netns add "$ns"
ip -n "$ns" link set lo up
ip link add "$host_if" type veth peer name demo0 netns "$ns"
ip addr add 10.99.0.1/24 dev "$host_if"
ip link set "$host_if" up
ip -n "$ns" addr add 10.99.0.2/24 dev demo0
ip -n "$ns" link set demo0 up

# A JSON line on stdout says a double is ready.
wait_ready() {
  for _ in $(seq 100); do
    [ -s "$work/$1.out" ] && return 0
    sleep 0.1
  done
  say "The demo stopped: its $1 did not start within 10 s. Its log:" >&2
  fold_indented <"$logs/$1.log" >&2
  exit 1
}

setup_key="sk-demo-$(openssl rand -hex 8)"
admin_password=$(openssl rand -hex 8)
server="http://10.99.0.2:${port}"
COORD_ADMIN_PASSWORD="$admin_password" ip netns exec "$ns" /usr/bin/python3 \
  tests/doubles/coord_server.py --host 10.99.0.2 --port "$port" --setup-key "$setup_key" \
  --admin-user admin >"$work/server.out" 2>"$logs/server.log" {demo_lock}>&- &
pids+=($!)
wait_ready server
# The probe port the server's enrolment answers names (stun_port).
ip netns exec "$ns" /usr/bin/python3 tests/doubles/probe_responder.py --address 10.99.0.2 \
  --port 8788 >"$work/probe.out" 2>"$logs/probe.log" {demo_lock}>&- &
pids+=($!)
wait_ready probe

# The simulated peer enrols like any device and runs its tunnel in the demo namespace.
private_key=$(wg genkey)
public_key=$(printf '%s' "$private_key" | wg pubkey)
doing="the simulated peer's enrolment"
if ! reply=$(ip netns exec "$ns" curl -sS --fail-with-body --noproxy '*' -m 10 -X POST \
  "$server/enroll" -H 'Content-Type: application/json' \
  -d "{\"setup_key\":\"$setup_key\",\"public_key_b64\":\"$public_key\",\"device_name\":\"demo-peer\",\"platform\":\"linux\",\"client_version\":\"demo\",\"ephemeral\":false}" \
  2>"$work/enroll.err"); then
  say "The demo stopped: the simulated peer could not enrol with the demo server at $server:" \
    "$(cat "$work/enroll.err") $reply" >&2
  exit 1
fi
doing="starting the simulated peer"
PRIVATE_KEY="$private_key" SERVER="$server" REPLY="$reply" /usr/bin/python3 - >"$work/peer.json" <<'PY'
import json, os
r = json.loads(os.environ["REPLY"])
print(json.dumps({"private_key_b64": os.environ["PRIVATE_KEY"], "listen_port": 51821,
                  "tunnel_address": r["tunnel_ip"], "tunnel_prefix": r["tunnel_prefix"],
                  "server_url": os.environ["SERVER"], "device_id": r["device_id"],
                  "device_token": r["device_token"], "stun_port": r["stun_port"]}))
PY
echo '{"block_lan_access": false}' >"$work/settings.json"
peer_address=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["tunnel_address"])' "$work/peer.json")
# A copy in a folder of its own among the logs, as the tool logs beside its executable: the
# log its first line names is one the desktop user may read (the folder is root's, so only
# root changes what runs as root).
peer_dir=$logs/peer
install -d -m 0750 -g "$group" "$peer_dir"
install -m 0640 -g "$group" /dev/null "$peer_dir/tarnwick.log"
cp "$tunnel_tool" "$peer_dir/tarnwick-tunnel"
ip netns exec "$ns" "$peer_dir/tarnwick-tunnel" --resolver-dir="$work/resolver" \
  "$work/peer.json" "$work/settings.json" >"$logs/peer.log" 2>&1 {demo_lock}>&- &
pids+=($!)

if $window; then
  doing="opening the window"
  if [ "$desktop_user" = root ]; then
    # The program logs beside itself, here into the clone: the file is made the owner's.
    program_log=${program%/*}/tarnwick.log
    [[ $program_log = /* ]] || program_log=$PWD/$program_log
    [ -e "$program_log" ] || as_owner touch "$program_log"
    env "${window_proxy[@]}" "$program" >"$logs/window.log" 2>&1 {demo_lock}>&- &
  else
    # sudo keeps the display; the session bus and runtime folder are the user's own.
    uid=$(id -u "$desktop_user")
    home=$(getent passwd "$desktop_user" | cut -d: -f6)
    # The installed program may not write beside itself: its log is in the user's data folder.
    program_log=$home/.local/share/tarnwick/tarnwick.log
    vars=(HOME="$home" USER="$desktop_user" LOGNAME="$desktop_user"
      PATH=/usr/local/bin:/usr/bin:/bin LANG="${LANG:-C.UTF-8}" "${window_proxy[@]}")
    for name in DISPLAY WAYLAND_DISPLAY XAUTHORITY; do
      [ -n "${!name:-}" ] && vars+=("$name=${!name}")
    done
    if [ -d "/run/user/$uid" ]; then
      vars+=(XDG_RUNTIME_DIR="/run/user/$uid")
      if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -S "/run/user/$uid/bus" ]; then
        DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus"
      fi
    fi
    [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && vars+=(DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS")
    # setpriv leaves no process between this script and the program (runuser would kill it 2 s
    # after passing on a signal, in the middle of its quit); the user's groups are read now,
    # so the window has tarnwick even before the user logs in again.
    setpriv --reuid="$uid" --regid="$(id -g "$desktop_user")" --init-groups \
      env -i "${vars[@]}" "$program" >"$logs/window.log" 2>&1 {demo_lock}>&- &
  fi
  window_pid=$!
  pids+=("$window_pid")
  # A window that found another one of the user's (started meanwhile) hands over to it and
  # ends within a few seconds: then this script's window is not open, and it says so.
  for _ in $(seq 30); do
    kill -0 "$window_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! kill -0 "$window_pid" 2>/dev/null; then
    say "The Tarnwick window ended at once. If a window of $desktop_user's runs, quit it" \
      "from its tray and run scripts/run.sh again. What it printed:" >&2
    tail -n 5 "$logs/window.log" | fold_indented >&2
    exit 1
  fi
  join="The Tarnwick window is open (as $desktop_user): Join Tunnel there with"
else
  join="Join the desktop program with"
fi

doing="the demo"
echo
say "Tarnwick demo mesh"
say "  coordination server:  $server"
say "  setup key:            $setup_key"
say "  admin sign-in:        user admin, password $admin_password"
say "  simulated peer:       demo-peer, mesh address $peer_address"
echo
say "$join the server address and setup key above (any device name), then connect: the peer" \
  "table shows demo-peer, and a ping to $peer_address crosses the mesh. The admin pages sign" \
  "in with the admin sign-in above and list the mesh's devices; routes and DNS records made" \
  "there reach the mesh."
if $window; then
  say "Logs: $logs (server.log, peer.log, window.log) and the program's own log," \
    "$program_log"
else
  say "Logs: $logs (server.log, peer.log)"
fi
say "Ctrl-C ends the demo."
wait
