"""The program as `cmake --install` leaves it, run by two throw-away users: one in the group
`tarnwick`, one outside it.

The install goes into a temporary prefix: the desktop program a plain 0755 binary, the tunnel
helper in libexec 0750 root:tarnwick with the three network capabilities. Each user runs the
installed program under the virtual display with a private session bus and keyring of their
own, and with GTK_MODULES naming a test module that writes its process's capabilities: the
module must find none. The member joins the demo coordination double in the window, connects,
and a ping crosses the mesh; the helper then runs as the member with only its fixed
environment. The outsider joins too, but a tunnel start answers the error that names the group.

Like the enrolment window test, it runs inside a network namespace with a private mount
namespace whose /etc is an overlay on a tmpfs: the group and the users the test makes live
only there. Every process the test starts is ended, the users' last ones by their ids.
TARNWICK_BUILD_DIR names the build folder to install from, TARNWICK_TUNNEL the tunnel tool,
TARNWICK_CAPS_MODULE the test module.
"""

import json
import os
import pwd
import grp
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_desktop import STARTUP_LIMIT, WebDriver, wait_for  # noqa: E402
from test_enrol_window import (COORD_SERVER, LAB_ENV, SCRATCH_ENV, SERVER_ADDRESS,  # noqa: E402
                               SETUP_KEY, TUNNEL, connect_in_page, enrol_in_page, enter_lab,
                               seal_host_files, start_demo_peer)

BUILD_DIR = os.environ.get("TARNWICK_BUILD_DIR", "")
CAPS_MODULE = os.environ.get("TARNWICK_CAPS_MODULE", "")
FIXED_ENVIRONMENT = b"PATH=/usr/sbin:/usr/bin:/sbin:/bin\0LC_ALL=C\0"
GUI_LIBRARIES = ("gtk", "gdk", "glib", "gio", "gobject", "webkit", "javascriptcore", "secret",
                 "notify", "ayatana", "appindicator")
TUN_DEVICE = "/dev/net/tun"
GROUP_ERROR = "Only members of the group `tarnwick` may run tunnels"


def cap_lines(text):
    return {k: v for k, v in re.findall(r"^(Cap(?:Eff|Prm|Amb)):\s+([0-9a-f]+)$", text, re.M)}


class User:
    """A throw-away account with a home, a session bus and an unlocked keyring of its own."""

    def __init__(self, name, root, groups=()):
        argv = ["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin"]
        if groups:
            argv += ["--groups", ",".join(groups)]
        subprocess.run([*argv, name], check=True)
        self.name = name
        self.uid = pwd.getpwnam(name).pw_uid
        self.processes = []
        self.home = os.path.join(root, name)
        runtime = os.path.join(self.home, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.caps_dir = os.path.join(self.home, "caps")
        os.makedirs(self.caps_dir)
        xauthority = os.path.join(self.home, "Xauthority")
        if os.environ.get("XAUTHORITY"):
            shutil.copy(os.environ["XAUTHORITY"], xauthority)
        module = os.path.join(self.home, "caps_module.so")
        shutil.copy(CAPS_MODULE, module)
        subprocess.run(["chown", "-R", name, self.home], check=True)
        os.chmod(self.home, 0o700)
        self.bus = os.path.join(runtime, "bus")
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "XDG_RUNTIME_DIR": runtime,
                    "XDG_DATA_HOME": os.path.join(self.home, "data"),
                    "DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.bus}",
                    "DISPLAY": os.environ.get("DISPLAY", ""), "XAUTHORITY": xauthority,
                    "NO_AT_BRIDGE": "1", "GTK_MODULES": module,
                    "TARNWICK_CAPS_DIR": self.caps_dir}

    def argv(self, argv):
        return ["runuser", "-u", self.name, "--", "env", "-i",
                *[f"{k}={v}" for k, v in self.env.items()], *argv]

    def start(self, argv, **kwargs):
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(self.argv(argv), **kwargs)
        self.processes.append(proc)
        return proc

    def start_session(self):
        self.start(["dbus-daemon", "--session", "--nofork", f"--address=unix:path={self.bus}"])
        if not wait_for(lambda: os.path.exists(self.bus), timeout=10):
            raise RuntimeError(f"no session bus for {self.name}")
        keyring = self.start(["gnome-keyring-daemon", "--foreground", "--unlock",
                              "--components=secrets"], stdin=subprocess.PIPE)
        keyring.stdin.write(b"tarnwick-test")
        keyring.stdin.close()

    def pids(self):
        """The ids of every process running as this user."""
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.stat(f"/proc/{entry}").st_uid == self.uid:
                        found.append(int(entry))
                except FileNotFoundError:
                    pass
        return found

    def end(self):
        """Ends what the test started as this user, then whatever those started (buses the
        session activated, the web view's processes), by id; then removes the account."""
        for proc in self.processes:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for _ in range(50):
            left = self.pids()
            if not left:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        subprocess.run(["userdel", self.name], check=False)


class UserDriver(WebDriver):
    """WebKitWebDriver run as a user; the program it starts is that user's."""

    def __init__(self, user):  # pylint: disable=super-init-not-called
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.proc = user.start(["WebKitWebDriver", f"--port={self.port}"])
        wait_for(self._listening, timeout=10)
        self.session = None


class InstalledTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="tarnwick-installed-")
        os.chmod(cls.folder, 0o755)
        cls.prefix = os.path.join(cls.folder, "prefix")
        cls.users = []
        cls.server = None
        cls.peer = None
        try:
            # As the README installs it: the programs without their debug information.
            subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix, "--strip"],
                           check=True, stdout=subprocess.DEVNULL)
            cls.program = os.path.join(cls.prefix, "bin", "tarnwick")
            cls.helper = os.path.join(cls.prefix, "libexec", "tarnwick-helper")
            cls.start_server()
            cls.peer, cls.peer_address = start_demo_peer(cls.folder, cls.ready["server_url"],
                                                         subprocess.DEVNULL)
            cls.member = User(f"twmember{os.getpid()}", cls.folder, groups=("tarnwick",))
            cls.users.append(cls.member)
            cls.outsider = User(f"twoutside{os.getpid()}", cls.folder)
            cls.users.append(cls.outsider)
            for user in cls.users:
                user.start_session()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for user in cls.users:
            user.end()
        if cls.peer:
            cls.peer.terminate()
            cls.peer.wait(timeout=20)
        if cls.server:
            cls.server.stdin.close()
            cls.server.wait(timeout=10)
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def start_server(cls):
        cls.server = subprocess.Popen(
            ["ip", "netns", "exec", os.environ[LAB_ENV], "/usr/bin/python3", COORD_SERVER,
             "--host", SERVER_ADDRESS, "--control-host", SERVER_ADDRESS, "--setup-key",
             SETUP_KEY, "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        cls.ready = json.loads(cls.server.stdout.readline())

    def open_window(self, user):
        driver = UserDriver(user)
        driver.start(self.program)
        self.addCleanup(self.close_window, driver)
        self.driver = driver
        self.assertTrue(wait_for(lambda: self.page(
            "done(location.href === 'tarnwick://app/index.html' &&"
            " document.readyState === 'complete' && typeof window.tarnwick === 'object' &&"
            " !!document.getElementById('joinTunnelBtn'))"), timeout=STARTUP_LIMIT))

    def close_window(self, driver):
        try:
            driver.run_async("window.tarnwick.invoke('wg_stop_tunnel')"
                             ".finally(() => arguments[0](null))")
            driver.close()
        except OSError:
            pass

    def page(self, script):
        return self.driver.run_async("const done = arguments[0];" + script)

    def enrol(self, name):
        banner = enrol_in_page(self.page, self.ready["server_url"], name)
        self.assertRegex(banner or "", r"^Enrolled - assigned tunnel address \d+\.\d+\.\d+\.\d+$")

    def connect(self):
        return connect_in_page(self.page)[1]

    @staticmethod
    def pid_running(user, executable):
        """The id of the user's process that runs `executable`, or None."""
        for pid in user.pids():
            try:
                if os.readlink(f"/proc/{pid}/exe") == executable:
                    return pid
            except OSError:
                pass
        return None

    def program_pid(self, user):
        return self.pid_running(user, self.program)

    def helper_pid(self, user):
        return self.pid_running(user, self.helper)

    def assert_module_found_no_capability(self, user):
        # The module ran in the desktop program (and in whatever else loaded GTK as the user).
        program = self.program_pid(user)
        self.assertIsNotNone(program)
        report = os.path.join(user.caps_dir, f"caps-{program}.txt")
        self.assertTrue(wait_for(lambda: os.path.exists(report), timeout=10), report)
        for name in os.listdir(user.caps_dir):
            with open(os.path.join(user.caps_dir, name)) as f:
                self.assertEqual(cap_lines(f.read()), {"CapEff": "0" * 16, "CapPrm": "0" * 16,
                                                       "CapAmb": "0" * 16}, name)
        with open(f"/proc/{program}/status") as f:
            self.assertEqual(cap_lines(f.read())["CapPrm"], "0" * 16)

    def test_the_install_splits_the_privilege(self):
        program = os.stat(self.program)
        self.assertEqual(program.st_mode & 0o7777, 0o755)
        self.assertEqual(subprocess.run(["getcap", self.program], capture_output=True,
                                        text=True).stdout.strip(), "")
        helper = os.stat(self.helper)
        self.assertEqual(helper.st_mode & 0o7777, 0o750)
        self.assertEqual((helper.st_uid, grp.getgrgid(helper.st_gid).gr_name), (0, "tarnwick"))
        self.assertRegex(subprocess.run(["getcap", self.helper], capture_output=True,
                                        text=True).stdout,
                         r"cap_net_bind_service,cap_net_admin,cap_net_raw[=+]ep")
        libraries = subprocess.run(["ldd", self.helper], capture_output=True, text=True,
                                   check=True).stdout
        for name in GUI_LIBRARIES:
            self.assertNotIn(name, libraries)

    def test_a_member_of_the_group_connects_and_pings_across_the_mesh(self):
        user = self.member
        self.open_window(user)
        self.enrol("member")
        # The lab's packet device starts as a machine without the usual udev rule leaves it:
        # capabilities do not bypass its mode, and the error says what to do.
        label = self.connect()
        self.assertEqual(label[0] if label else None, "Couldn't connect", label)
        self.assertIn("the device is mode 0600, owner root:root", label[1])
        self.assertIn("sudo chmod 0666 /dev/net/tun", label[1])
        os.chmod(TUN_DEVICE, 0o666)
        label = self.connect()
        self.assertEqual(label[0] if label else None, "Connected", label)
        handshake = wait_for(lambda: self.page(
            "window.tarnwick.invoke('wg_tunnel_status').then((s) => done(s.peers.some((p) =>"
            " p.device_name === 'demo-peer' && p.handshake_complete)))"), timeout=30)
        self.assertTrue(handshake)
        ping = subprocess.run(["ping", "-c", "1", "-W", "5", self.peer_address],
                              capture_output=True, text=True)
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        # The member may not write the system's resolver folder (and no systemd-resolved
        # takes the link here): the overview says where mesh names still resolve.
        notice = wait_for(lambda: self.page(
            "const card = document.getElementById('meshDnsCard');"
            "done(card.classList.contains('hidden') ? null : card.textContent)"), timeout=10)
        self.assertRegex(notice or "", r"^Mesh names resolve only through the tunnel's own "
                                       r"resolver at \d+\.\d+\.\d+\.\d+, not system-wide\. "
                                       r"Last error: \S")

        self.assert_module_found_no_capability(user)
        helper = self.helper_pid(user)
        self.assertIsNotNone(helper)
        with open(f"/proc/{helper}/environ", "rb") as f:
            self.assertEqual(f.read(), FIXED_ENVIRONMENT)
        with open(f"/proc/{helper}/status") as f:
            self.assertEqual(cap_lines(f.read())["CapEff"], "0000000000003400")

    def test_a_user_outside_the_group_gets_the_error_that_names_it(self):
        user = self.outsider
        self.open_window(user)
        self.enrol("outsider")
        label = self.connect()
        self.assertEqual(label[0] if label else None, "Couldn't connect", label)
        self.assertIn(GROUP_ERROR, label[1])
        self.assertIn(f"usermod -aG tarnwick {user.name}", label[1])
        self.assert_module_found_no_capability(user)
        self.assertIsNone(self.helper_pid(user))


def private_tun_device():
    """In the lab's own mount namespace: a packet device node of its own, mode 0600 as on a
    machine without the usual udev rule, which a test may open up without touching the
    machine's."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/dev/net"], check=True)
    os.mknod(TUN_DEVICE, 0o600 | stat.S_IFCHR, os.makedev(10, 200))
    os.chmod(TUN_DEVICE, 0o600)


def main():
    if os.environ.get(LAB_ENV):
        seal_host_files(os.environ[SCRATCH_ENV])
        private_tun_device()
        unittest.main(verbosity=2)
    missing = [what for what, ok in (("root", os.geteuid() == 0),
                                     ("/dev/net/tun", os.path.exists("/dev/net/tun")),
                                     ("unshare", shutil.which("unshare")),
                                     ("setcap", shutil.which("setcap")),
                                     ("useradd", shutil.which("useradd")),
                                     ("TARNWICK_BUILD_DIR", os.path.isdir(BUILD_DIR)),
                                     ("TARNWICK_CAPS_MODULE", os.path.exists(CAPS_MODULE)),
                                     ("TARNWICK_TUNNEL", os.path.exists(TUNNEL))) if not ok]
    if missing:
        print("the installed-program test needs: " + ", ".join(missing), file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    sys.exit(enter_lab(os.path.abspath(__file__)))


if __name__ == "__main__":
    main()
