#!/usr/bin/env bash
# scripts/demo.sh: a demo mesh on this one machine, without any outside server. It starts the
# test coordination server (tests/doubles/coord_server.py) in a network namespace of its own,
# reachable from this machine at 10.99.0.2, with a setup key it prints, and one simulated peer
# device (a whole tunnel of the tarnwick-tunnel tool) enrolled with it. Join the desktop
# program with the printed server address and setup key: the mesh then holds this machine
# and the peer, whose mesh address the script prints too. Ctrl-C ends the demo and removes
# everything it made. Needs root (namespaces), so it runs itself through sudo.
#
#   scripts/demo.sh [PORT]    (the server's port, default 44380)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$0" "$@"
fi
port=${1:-44380}
ns="twdemo$$"
host_if="twdemo$$h"
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-demo.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  ip link del "$host_if" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# The README's build, with as many jobs as memory allows; its progress shows, as a first build
# takes minutes.
jobs=$(scripts/build-jobs.sh)
echo "building the simulated peer's tunnel tool with $jobs jobs: a first build takes 3 to 4"
echo "minutes with 4 jobs on an idle machine, far longer on a busy one; later ones seconds..."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target tarnwick-tunnel -j "$jobs"

# This machine (10.99.0.1) and the demo namespace (10.99.0.2) on one veth pair.
ip netns add "$ns"
ip -n "$ns" link set lo up
ip link add "$host_if" type veth peer name demo0 netns "$ns"
ip addr add 10.99.0.1/24 dev "$host_if"
ip link set "$host_if" up
ip -n "$ns" addr add 10.99.0.2/24 dev demo0
ip -n "$ns" link set demo0 up

setup_key="sk-demo-$(openssl rand -hex 8)"
server="http://10.99.0.2:${port}"
ip netns exec "$ns" /usr/bin/python3 tests/doubles/coord_server.py --host 10.99.0.2 \
  --port "$port" --setup-key "$setup_key" >"$work/server.out" 2>"$work/server.log" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/server.out" ] && break
  sleep 0.1
done
[ -s "$work/server.out" ] || { cat "$work/server.log" >&2; exit 1; }

# The simulated peer enrols like any device and runs its tunnel in the demo namespace.
private_key=$(wg genkey)
public_key=$(printf '%s' "$private_key" | wg pubkey)
reply=$(ip netns exec "$ns" curl -sf -X POST "$server/enroll" -H 'Content-Type: application/json' \
  -d "{\"setup_key\":\"$setup_key\",\"public_key_b64\":\"$public_key\",\"device_name\":\"demo-peer\",\"platform\":\"linux\",\"client_version\":\"demo\",\"ephemeral\":false}")
PRIVATE_KEY="$private_key" SERVER="$server" REPLY="$reply" /usr/bin/python3 - >"$work/peer.json" <<'PY'
import json, os
r = json.loads(os.environ["REPLY"])
print(json.dumps({"private_key_b64": os.environ["PRIVATE_KEY"], "listen_port": 51821,
                  "tunnel_address": r["tunnel_ip"], "tunnel_prefix": r["tunnel_prefix"],
                  "server_url": os.environ["SERVER"], "device_id": r["device_id"],
                  "device_token": r["device_token"]}))
PY
echo '{"block_lan_access": false}' >"$work/settings.json"
peer_address=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["tunnel_address"])' "$work/peer.json")
ip netns exec "$ns" build/tests/tarnwick-tunnel --resolver-dir="$work/resolver" \
  "$work/peer.json" "$work/settings.json" >"$work/peer.log" 2>&1 &
pids+=($!)

cat <<EOF_TEXT

Tarnwick demo mesh
  coordination server:  $server
  setup key:            $setup_key
  simulated peer:       demo-peer, mesh address $peer_address

Join the desktop program with that server address and setup key (any device name), connect,
and the peer table shows demo-peer; ping $peer_address to see the mesh carry traffic.
Logs: $work (server.log, peer.log). Ctrl-C ends the demo.
EOF_TEXT
wait
