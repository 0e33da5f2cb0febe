"""A newcomer's first run in the real window: join the demo coordination server with its setup
key, connect, and see the connected overview (screenshots of it in both themes).

The tunnel changes the host (a packet device, routes, resolver files), so the test runs itself
inside a network namespace of its own ("lab", 10.99.0.1) with a private mount namespace whose
/etc is an overlay on a tmpfs and whose system bus is hidden: nothing the tunnel does reaches
the machine. As scripts/demo.sh does, the coordination double runs with a setup key in a second
namespace at 10.99.0.2, beside a simulated peer (a whole tunnel of the tarnwick-tunnel tool)
enrolled with it. Run it under scripts/with-keyring.sh (the saved configuration
keeps its secrets in the keyring) and xvfb-run, as root with /dev/net/tun; ctest does.
TARNWICK_BINARY names the program, TARNWICK_TUNNEL the tunnel tool and TARNWICK_ARTEFACTS the
folder for the screenshots.
"""

import base64
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_desktop import ARTEFACTS, BINARY, STARTUP_LIMIT, WebDriver, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
COORD_SERVER = os.path.join(HERE, "..", "doubles", "coord_server.py")
TUNNEL = os.environ.get("TARNWICK_TUNNEL", "")
LAB_ENV = "TARNWICK_ENROL_LAB"  # set inside the lab: the server namespace's name
SCRATCH_ENV = "TARNWICK_ENROL_SCRATCH"  # inside the lab: an empty folder for the /etc overlay
SERVER_ADDRESS = "10.99.0.2"
SETUP_KEY = "sk-window-test-0123"
# The key of the demo's server started anew: a server that knows neither device.
NEW_SETUP_KEY = "sk-window-test-4567"


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def enter_lab(script=os.path.abspath(__file__)):
    """Builds the two namespaces, runs `script` (this file) again inside the lab, and removes
    them."""
    lab, server = f"twenrol{os.getpid()}l", f"twenrol{os.getpid()}s"
    scratch = tempfile.mkdtemp(prefix="tarnwick-lab-etc-")
    try:
        for ns in (lab, server):
            run("ip", "netns", "add", ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", lab, "link", "add", "lab0", "type", "veth", "peer", "name", "srv0",
            "netns", server)
        run("ip", "-n", lab, "addr", "add", "10.99.0.1/24", "dev", "lab0")
        run("ip", "-n", server, "addr", "add", f"{SERVER_ADDRESS}/24", "dev", "srv0")
        run("ip", "-n", lab, "link", "set", "lab0", "up")
        run("ip", "-n", server, "link", "set", "srv0", "up")
        run("ip", "-n", lab, "route", "add", "default", "via", SERVER_ADDRESS)
        child = subprocess.run(
            ["ip", "netns", "exec", lab, "unshare", "--mount", "--propagation", "private",
             sys.executable, script, *sys.argv[1:]],
            env={**os.environ, LAB_ENV: server, SCRATCH_ENV: scratch})
        return child.returncode
    finally:
        for ns in (lab, server):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        shutil.rmtree(scratch, ignore_errors=True)


def end_with_parent():
    """In a child before it runs: SIGTERM when the test process dies (a ctest time-out), so no
    tunnel outlives the namespaces."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def seal_host_files(scratch):
    """In the lab's own mount namespace: /etc writes land in a tmpfs, and the system bus (and
    with it a systemd-resolved of the machine) is out of reach."""
    run("mount", "-t", "tmpfs", "tmpfs", scratch)
    os.makedirs(os.path.join(scratch, "upper"))
    os.makedirs(os.path.join(scratch, "work"))
    run("mount", "-t", "overlay", "overlay", "-o",
        f"lowerdir=/etc,upperdir={scratch}/upper,workdir={scratch}/work", "/etc")
    if os.path.isdir("/run/dbus"):
        run("mount", "-t", "tmpfs", "tmpfs", "/run/dbus")


def start_demo_peer(folder, server_url, log, setup_key=SETUP_KEY):
    """The demo's simulated peer: enrolled like any device, its tunnel beside the server. The
    process and its mesh address."""
    private_key = subprocess.run(["wg", "genkey"], capture_output=True, text=True,
                                 check=True).stdout.strip()
    public_key = subprocess.run(["wg", "pubkey"], input=private_key, capture_output=True,
                                text=True, check=True).stdout.strip()
    request = urllib.request.Request(
        server_url + "/enroll", method="POST", headers={"Content-Type": "application/json"},
        data=json.dumps({"setup_key": setup_key, "public_key_b64": public_key,
                         "device_name": "demo-peer", "platform": "linux",
                         "client_version": "demo", "ephemeral": False}).encode())
    with urllib.request.urlopen(request, timeout=10) as response:
        reply = json.loads(response.read())
    config = os.path.join(folder, "peer.json")
    with open(config, "w") as f:
        json.dump({"private_key_b64": private_key, "listen_port": 51821,
                   "tunnel_address": reply["tunnel_ip"],
                   "tunnel_prefix": reply["tunnel_prefix"], "server_url": server_url,
                   "device_id": reply["device_id"], "device_token": reply["device_token"]}, f)
    settings = os.path.join(folder, "peer-settings.json")
    with open(settings, "w") as f:
        json.dump({"block_lan_access": False}, f)
    peer = subprocess.Popen(
        ["ip", "netns", "exec", os.environ[LAB_ENV], TUNNEL,
         f"--resolver-dir={folder}/peer-resolver", config, settings],
        stdout=log, stderr=subprocess.STDOUT, preexec_fn=end_with_parent)
    return peer, reply["tunnel_ip"]


def enrol_in_page(page, server_url, device_name, setup_key=SETUP_KEY, opener="joinTunnelBtn"):
    """Join Tunnel, as a person types it: the server address and the setup key. The banner."""
    page(f"document.getElementById('{opener}').click(); done(null)")
    fields = {"enrollServerUrl": server_url, "enrollSetupKey": setup_key,
              "enrollDeviceName": device_name}
    page(f"for (const [id, v] of Object.entries({json.dumps(fields)}))"
         " document.getElementById(id).value = v;"
         " document.getElementById('enrollSubmitBtn').click(); done(null)")
    return wait_for(lambda: page(
        "const m = document.getElementById('bannerMessage').textContent;"
        " done(m.startsWith('Enrolled') || m.startsWith('Enrollment failed') ? m : null)"),
        timeout=30)


def connect_in_page(page):
    """Clicks the overview's switch. Whether an old error still showed as the attempt started,
    and, once it has settled, "Connected" with the banner's detail or "Couldn't connect" with
    the card's reason, and the peer card's empty text."""
    old_error_shown = page(
        "document.getElementById('connectSwitch').click();"
        " done(document.getElementById('connectErrorCard').checkVisibility())")
    # A failure is said once, on the card beside the switch: "Couldn't connect: " and why.
    return old_error_shown, wait_for(lambda: page(
        "const s = (id) => document.getElementById(id);"
        " const m = s('bannerMessage').textContent;"
        " const failed = s('connectErrorCard').checkVisibility() ?"
        "  s('connectErrorText').textContent.match(/^(Couldn't connect): (.*)$/s) : null;"
        " const empty = s('peersEmptyOverview').checkVisibility() ?"
        "  s('peersEmptyOverview').textContent : '';"
        " done(m === 'Connected' ? [m, s('bannerDetail').textContent, empty] :"
        " failed ? [failed[1], failed[2], empty] : null)"),
        timeout=60)


class EnrolInWindowTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BINARY, "TARNWICK_BINARY is not set")
        self.folder = tempfile.mkdtemp(prefix="tarnwick-enrol-")
        runtime = os.path.join(self.folder, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env = {"XDG_RUNTIME_DIR": runtime, "NO_AT_BRIDGE": "1",
                    "XDG_DATA_HOME": os.path.join(self.folder, "data")}
        # Cleanups run even when the set-up fails half way, the last registered first.
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.start_server(SETUP_KEY)
        self.addCleanup(self.stop_server)
        self.driver = None
        self.peer = None
        self.peer_address = self.start_peer()

    def start_server(self, setup_key, port=0):
        self.server = subprocess.Popen(
            ["ip", "netns", "exec", os.environ[LAB_ENV], "/usr/bin/python3", COORD_SERVER,
             "--host", SERVER_ADDRESS, "--port", str(port), "--control-host", SERVER_ADDRESS,
             "--setup-key", setup_key, "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.ready = json.loads(self.server.stdout.readline())

    def stop_server(self):
        if self.server.poll() is None:
            self.server.stdin.close()
            self.server.wait(timeout=10)

    def start_peer(self, setup_key=SETUP_KEY):
        self.peer_log = open(os.path.join(self.folder, "peer.log"), "w+")
        self.peer, address = start_demo_peer(self.folder, self.ready["server_url"],
                                             self.peer_log, setup_key)
        self.addCleanup(self.stop_peer)
        return address

    def stop_peer(self):
        if self.peer.poll() is None:
            self.peer.terminate()
            self.peer.wait(timeout=20)
        self.peer_log.close()

    def tearDown(self):
        if self.driver:
            try:
                self.driver.run_async("window.tarnwick.invoke('wg_stop_tunnel')"
                                      ".finally(() => arguments[0](null))")
                self.driver.close()
            except OSError:
                pass

    def page(self, script):
        """Runs `script` in the page; it ends by calling done(value)."""
        return self.driver.run_async("const done = arguments[0];" + script)

    def screenshot(self, name):
        shot = self.driver.call("GET", f"/session/{self.driver.session}/screenshot")
        os.makedirs(ARTEFACTS, exist_ok=True)
        with open(os.path.join(ARTEFACTS, name), "wb") as f:
            f.write(base64.b64decode(shot))

    def peer_log_text(self):
        self.peer_log.flush()
        self.peer_log.seek(0)
        return self.peer_log.read()

    def assert_peer_reachable(self):
        """The simulated peer has completed a handshake, and a ping to its mesh address
        crosses the mesh."""
        handshake = wait_for(lambda: self.page(
            "window.tarnwick.invoke('wg_tunnel_status').then((s) => done(s.peers.some((p) =>"
            " p.device_name === 'demo-peer' && p.handshake_complete)))"), timeout=30)
        self.assertTrue(handshake, self.peer_log_text())
        ping = subprocess.run(["ping", "-c", "1", "-W", "5", self.peer_address],
                              capture_output=True, text=True)
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)

    def server_devices(self):
        url = f"http://{SERVER_ADDRESS}:{self.ready['control_port']}/control/state"
        with urllib.request.urlopen(url, timeout=5) as response:
            return json.loads(response.read())["devices"]

    def test_newcomer_enrols_connects_and_sees_the_overview(self):
        self.driver = WebDriver(self.env)
        self.driver.start(BINARY)
        self.assertTrue(wait_for(lambda: self.page(
            "done(location.href === 'tarnwick://app/index.html' &&"
            " document.readyState === 'complete' && typeof window.tarnwick === 'object' &&"
            " !!document.getElementById('joinTunnelBtn'))"), timeout=STARTUP_LIMIT))
        self.assertEqual(self.page("done(document.getElementById('serverUrl').value)"),
                         "not enrolled")

        # Join Tunnel, as a person types it: the printed server address and setup key.
        banner = enrol_in_page(self.page, self.ready["server_url"], "newcomer")
        self.assertRegex(banner or "", r"^Enrolled - assigned tunnel address \d+\.\d+\.\d+\.\d+$")
        address = banner.rsplit(" ", 1)[1]
        # The state right after the enrolment, without a status poll: the peer card and the
        # profile picker no longer speak of a device that has joined nothing.
        after_enrol = wait_for(lambda: self.page(
            "const s = document.getElementById('profileSelect');"
            " const label = s.options[s.selectedIndex]?.textContent;"
            " done(label === 'Default' ? [label,"
            " document.getElementById('peersEmptyOverview').textContent] : null)"), timeout=10)
        self.assertEqual(after_enrol, ["Default",
                                       "Not connected - turn on the switch above to reach your "
                                       "peers."])
        # The picker's label fits in the sidebar as this window draws it.
        fits = self.page(
            "const s = document.getElementById('profileSelect'); const st = getComputedStyle(s);"
            " const c = document.createElement('canvas').getContext('2d');"
            " c.font = `${st.fontWeight} ${st.fontSize} ${st.fontFamily}`;"
            " done([c.measureText('Default (not joined)').width,"
            " s.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight)])")
        self.assertLessEqual(fits[0], fits[1], fits)

        # A start that fails (here the packet device cannot be opened) stays on the Overview
        # until the next attempt.
        run("mount", "-t", "tmpfs", "tmpfs", "/dev/net")
        try:
            self.page("document.getElementById('connectSwitch').click(); done(null)")
            failed = wait_for(lambda: self.page(
                "const c = document.getElementById('connectErrorCard');"
                " done(c.checkVisibility() ? document.getElementById('connectErrorText').textContent"
                " : null)"), timeout=60)
        finally:
            run("umount", "/dev/net")
        self.assertRegex(failed or "", r"^Couldn't connect: .*/dev/net/tun")
        self.assertEqual(self.page("done(document.getElementById('connectionLabel').textContent)"),
                         "Not connected")
        self.screenshot("overview-connect-failed.png")
        self.assertEqual(self.page("done(document.getElementById('serverUrl').value)"),
                         self.ready["server_url"])
        self.assertEqual([d["name"] for d in self.server_devices()], ["demo-peer", "newcomer"])

        # Connect with the overview's switch: the old error goes as the attempt starts.
        old_error_shown, label = connect_in_page(self.page)
        self.assertEqual(old_error_shown, False)
        self.assertEqual(label[0] if label else None, "Connected", label)
        # At the moment "Connected" shows, nothing beside it says "Not connected".
        self.assertFalse(label[2].startswith("Not connected"), label)
        overview = wait_for(lambda: self.page(
            "const s = (id) => document.getElementById(id);"
            " const shown = (id) => s(id).checkVisibility();"
            " done(s('connectionLabel').textContent === 'Connected' && !shown('controlDownCard') ?"
            " {label: s('connectionLabel').textContent, ip: s('ownTunnelIp').textContent,"
            "  active: s('view-overview').classList.contains('active')} : null)"), timeout=30)
        self.assertEqual(overview, {"label": "Connected", "ip": address, "active": True})
        # The real tunnel: its packet device holds the address, and the device's control
        # connection is open at the server.
        links = subprocess.run(["ip", "-j", "-4", "addr", "show"], capture_output=True,
                               text=True, check=True).stdout
        self.assertIn(address, [a["local"] for link in json.loads(links)
                                for a in link.get("addr_info", [])])
        self.assertTrue(wait_for(lambda: self.server_devices()[1]["open"], timeout=20))

        # The server's peer list brings the simulated peer; the handshake shows in the
        # overview's peer table, and a ping to its mesh address crosses the mesh.
        peers = wait_for(lambda: self.page(
            "const rows = [...document.querySelectorAll('#peerRowsOverview > *')];"
            " done(rows.some((r) => r.textContent.includes('demo-peer')) ?"
            " rows.map((r) => r.innerText) : null)"), timeout=30)
        self.assertTrue(peers, self.peer_log_text())
        self.assertIn(self.peer_address, "\n".join(peers))
        self.assert_peer_reachable()

        for theme in ("slate", "nebula"):
            shown = self.page(
                f"document.querySelector('.theme-chip[data-theme-choice=\"{theme}\"]').click();"
                " document.querySelector('.nav-item[data-view=\"overview\"]').click();"
                " requestAnimationFrame(() => requestAnimationFrame(() => done(["
                " document.documentElement.dataset.theme,"
                " document.getElementById('connectionLabel').textContent])));")
            self.assertEqual(shown, [theme, "Connected"])
            self.screenshot(f"enrolled-overview-{theme}.png")

        # The demo's server started anew with a new key: it knows neither this device nor the
        # simulated peer, which enrols with it again.
        self.stop_peer()
        self.stop_server()
        self.start_server(NEW_SETUP_KEY, port=self.ready["ws_port"])
        self.peer_address = self.start_peer(NEW_SETUP_KEY)
        # The control connection's next attempt is refused: the overview says so, not that
        # the server cannot be reached.
        rejected = wait_for(lambda: self.page(
            "const s = (id) => document.getElementById(id);"
            " done(s('deviceRejectedCard').checkVisibility() ?"
            " [s('deviceRejectedText').textContent, s('controlDownCard').checkVisibility()] :"
            " null)"), timeout=60)
        self.assertEqual(rejected, ["The server no longer knows this device: join again", False])
        self.screenshot("overview-device-rejected.png")

        # The refusal stops the tunnel: the switch says so instead of "Connected".
        refused = wait_for(lambda: self.page(
            "const label = document.getElementById('connectionLabel').textContent;"
            " done(label === 'Refused by the server' ? label : null)"), timeout=60)
        self.assertEqual(refused, "Refused by the server")
        # Joining again from that card enrols with the new identity, and the switch connects.
        banner = enrol_in_page(self.page, self.ready["server_url"], "newcomer",
                               setup_key=NEW_SETUP_KEY, opener="rejectedJoinBtn")
        self.assertRegex(banner or "", r"^Enrolled - assigned tunnel address ")
        _, label = connect_in_page(self.page)
        self.assertEqual(label[0] if label else None, "Connected", label)
        self.assertFalse(self.page(
            "done(document.getElementById('deviceRejectedCard').checkVisibility())"))
        self.assertTrue(wait_for(lambda: any(d["open"] for d in self.server_devices()
                                             if d["name"] == "newcomer"), timeout=20))
        self.assert_peer_reachable()


def main():
    if os.environ.get(LAB_ENV):
        seal_host_files(os.environ[SCRATCH_ENV])
        unittest.main(verbosity=2)
    missing = [what for what, ok in (("root", os.geteuid() == 0),
                                     ("/dev/net/tun", os.path.exists("/dev/net/tun")),
                                     ("unshare", shutil.which("unshare")),
                                     ("TARNWICK_TUNNEL", os.path.exists(TUNNEL))) if not ok]
    if missing:
        print("the enrolment window test needs: " + ", ".join(missing), file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    sys.exit(enter_lab())


if __name__ == "__main__":
    main()
