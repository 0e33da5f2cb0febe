"""scripts/demo.sh as the README runs it: the mesh it prints is the mesh it serves.

The script runs in a network namespace of the test's own, so its addresses (10.99.0.1 and
.2) meet no demo of a person on this machine. From what it prints alone, a device joins with
the setup key, the admin console signs in with the printed sign-in and lists the demo's
devices, the joined one among them, and a DNS record it makes reaches the simulated peer's
mesh resolver; the peer's NAT probe is answered. Ctrl-C (a
SIGINT to the script's process group, as a terminal sends it) then leaves nothing: no
process of the script's session, no namespace or link of its, no folder. Every line it
prints fits 80 columns, the width it takes without a terminal; so does what the build step
shows of a build, and on a terminal it fits the terminal's width.
Then the install path of scripts/run.sh (demo.sh --install) as a person runs it: a user of
the test's own, in a copy of this clone that is theirs, through sudo. The user can read the
logs it names, and the log the peer's log names, and afterwards no file of the clone is
root's. With its window (a stand-in that holds the environment it was given), the user's
proxy settings reach the window past sudo, the demo server added to no_proxy, while the demo
itself comes up past a proxy its namespace cannot reach; a second demo beside it stops before
anything starts and names it, as do addresses a killed demo or another link holds; a window
that ends at once is told within a 76-column terminal; a failed step is named, never silent.
TARNWICK_TUNNEL names the tunnel tool the script runs instead of building one.
"""

import fcntl
import json
import os
import pwd
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TUNNEL = os.environ.get("TARNWICK_TUNNEL", "")
LAB = f"twdemotest{os.getpid()}"
PORT = "44391"
PRINTED = {
    "server": r"coordination server:\s+(\S+)",
    "setup_key": r"setup key:\s+(\S+)",
    "admin": r"admin sign-in:\s+user (\S+), password (\S+)",
    "peer_address": r"simulated peer:\s+demo-peer, mesh address (\S+)",
    "logs": r"Logs: (\S+)\s",
}


def session_processes(sid):
    """The processes whose session is `sid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid:
            found.append(int(entry))
    return found


def demo_folders():
    """The demo's folders (its own and its logs') in the temporary folder."""
    tmp = tempfile.gettempdir()
    return {name for name in os.listdir(tmp) if name.startswith("tarnwick-demo")}


def lab_http(method, url, body=None, token=None):
    """(status, parsed body or text) of one request made inside the lab."""
    argv = ["ip", "netns", "exec", LAB, "curl", "-s", "-m", "10", "-o", "-", "-w",
            "\n%{http_code}", "-X", method, url]
    if token:
        argv += ["-H", f"Authorization: Bearer {token}"]
    if body is not None:
        argv += ["-H", "Content-Type: application/json", "-d", json.dumps(body)]
    out = subprocess.run(argv, check=True, capture_output=True, text=True, timeout=20).stdout
    text, status = out.rsplit("\n", 1)
    try:
        return int(status), json.loads(text)
    except ValueError:
        return int(status), text


class DemoRun(unittest.TestCase):
    """The script started in the test's namespace by `argv`, and what it printed."""

    def start(self, argv, env=None):
        subprocess.run(["ip", "netns", "add", LAB], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", LAB], check=False)
        subprocess.run(["ip", "-n", LAB, "link", "set", "lo", "up"], check=True)
        self.folders_before = demo_folders()
        self.demo = subprocess.Popen(["ip", "netns", "exec", LAB, *argv],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     start_new_session=True, env=env)
        self.addCleanup(self.end_demo)
        self.output = self.read_until("Ctrl-C ends the demo.", timeout=60)
        self.printed = {}
        for key, pattern in PRINTED.items():
            match = re.search(pattern, self.output)
            self.assertIsNotNone(match, f"{key} not printed:\n{self.output}")
            self.printed[key] = match.groups() if len(match.groups()) > 1 else match.group(1)
        wide = [line for line in self.output.splitlines() if len(line) > 80]
        self.assertEqual(wide, [], self.output)

    def read_until(self, marker, timeout):
        text, deadline = b"", time.monotonic() + timeout
        while marker.encode() not in text:
            left = deadline - time.monotonic()
            ready = select.select([self.demo.stdout], [], [], max(left, 0))[0]
            chunk = os.read(self.demo.stdout.fileno(), 65536) if ready else b""
            if not chunk:
                self.fail(f"no {marker!r} within {timeout} s; the script printed:\n"
                          f"{text.decode(errors='replace')}")
            text += chunk
        return text.decode(errors="replace")

    def end_demo(self):
        """A script a failed test left running gets its Ctrl-C, so that it removes what it
        made; what a hung one left is ended by its session. The test never leaves it."""
        if self.demo.poll() is None:
            os.killpg(self.demo.pid, signal.SIGINT)
            try:
                self.demo.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.demo.pid, signal.SIGKILL)
                self.demo.wait()
        for pid in session_processes(self.demo.pid):
            os.kill(pid, signal.SIGKILL)
        self.demo.stdout.close()

    def ctrl_c(self):
        os.killpg(self.demo.pid, signal.SIGINT)
        self.assertEqual(self.demo.wait(timeout=30), 0)
        self.assertEqual(session_processes(self.demo.pid), [])
        self.assertEqual(demo_folders() - self.folders_before, set())


class DemoScript(DemoRun):
    def setUp(self):
        # Run as root from a shell with a proxy set, one that nothing of the demo can reach:
        # its parts go past it.
        unreachable = "http://127.0.0.1:9"
        self.start([os.path.join(REPO, "scripts", "demo.sh"), "--tunnel-tool", TUNNEL, PORT],
                   env={**os.environ, "http_proxy": unreachable, "https_proxy": unreachable,
                        "HTTPS_PROXY": unreachable, "ALL_PROXY": unreachable})

    def test_join_admin_console_probe_and_ctrl_c(self):
        server, setup_key = self.printed["server"], self.printed["setup_key"]
        user, password = self.printed["admin"]
        logs = self.printed["logs"]

        key = subprocess.run(["wg", "pubkey"], input=subprocess.run(
            ["wg", "genkey"], check=True, capture_output=True).stdout, check=True,
            capture_output=True).stdout.decode().strip()
        status, joined = lab_http("POST", f"{server}/enroll", {
            "setup_key": setup_key, "public_key_b64": key, "device_name": "newcomer",
            "platform": "linux", "client_version": "0.18.0", "ephemeral": False})
        self.assertEqual(status, 200, joined)

        with self.subTest("the admin console signs in with the printed sign-in only"):
            for wrong in ({"username": user, "password": password + "x"},
                          {"username": "admin", "password": "secret-pw"}):
                self.assertEqual(lab_http("POST", f"{server}/login", wrong)[0], 401, wrong)
            status, session = lab_http("POST", f"{server}/login",
                                       {"username": user, "password": password})
            self.assertEqual((status, session.get("role")), (200, "admin"), session)
            self.assertEqual(lab_http("GET", f"{server}/admin/devices", token="tok-admin")[0],
                             401)

        with self.subTest("it lists the demo's devices, the joined one among them"):
            status, devices = lab_http("GET", f"{server}/admin/devices", token=session["token"])
            self.assertEqual(status, 200, devices)
            listed = {d["device_name"]: d["tunnel_ip"] for d in devices}
            self.assertEqual(listed, {"demo-peer": self.printed["peer_address"],
                                      "newcomer": joined["tunnel_ip"]})

        with self.subTest("a DNS record made in the console reaches the peer's mesh resolver"):
            status, _ = lab_http("POST", f"{server}/admin/dns/records",
                                 {"name": "wiki.demo", "address": "10.77.0.99"},
                                 token=session["token"])
            self.assertEqual(status, 201)
            # The demo's namespace is named in the script's own mount namespace only: entered
            # through its peer's process.
            peer = next(pid for pid in session_processes(self.demo.pid)
                        if open(f"/proc/{pid}/comm", encoding="utf-8").read().strip()
                        == "tarnwick-tunnel")
            dig = ["nsenter", "-t", str(peer), "-n", "dig", "+short", "+time=1", "+tries=1",
                   f"@{self.printed['peer_address']}", "wiki.demo"]
            deadline, answer = time.monotonic() + 10, ""
            while answer != "10.77.0.99" and time.monotonic() < deadline:
                answer = subprocess.run(dig, capture_output=True, text=True).stdout.strip()
            self.assertEqual(answer, "10.77.0.99")

        with self.subTest("the simulated peer's NAT probe is answered"):
            deadline, log = time.monotonic() + 15, ""
            while "NAT probe succeeded" not in log and time.monotonic() < deadline:
                time.sleep(0.2)
                with open(os.path.join(logs, "peer.log"), encoding="utf-8",
                          errors="replace") as f:
                    log = f.read()
            self.assertIn("NAT probe succeeded", log)
            self.assertNotIn("NAT probe to", log)

        with self.subTest("Ctrl-C leaves nothing behind"):
            ns = f"twdemo{self.demo.pid}"
            self.assertIn(ns, subprocess.run(["ip", "netns", "list"], check=True,
                                             capture_output=True, text=True).stdout)
            self.ctrl_c()
            self.assertNotIn(ns, subprocess.run(["ip", "netns", "list"], check=True,
                                                capture_output=True, text=True).stdout)
            links = subprocess.run(["ip", "-n", LAB, "-o", "link"], check=True,
                                   capture_output=True, text=True).stdout
            self.assertEqual(re.findall(r"^\d+: ([^:@]+)", links, re.M), ["lo"])
            self.assertFalse(os.path.exists(logs))


def clone_files():
    """The files of this clone as it stands: tracked and new ones, not what git ignores."""
    listed = subprocess.run(["git", "-C", REPO, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], check=True, capture_output=True).stdout
    return [name for name in listed.decode().split("\0")
            if name and os.path.lexists(os.path.join(REPO, name))]


class AsUserThroughSudo(DemoRun):
    """A user of the test's own, who owns a copy of this clone and may run its demo.sh through
    sudo, as the person who runs run.sh may."""

    def setUp(self):
        self.user = f"twrun{os.getpid()}"
        subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                        "--shell", "/usr/sbin/nologin", self.user], check=True)
        self.addCleanup(subprocess.run, ["userdel", self.user], check=False)
        account = pwd.getpwnam(self.user)
        self.clone = tempfile.mkdtemp(prefix="tarnwick-clone.")
        self.addCleanup(shutil.rmtree, self.clone, ignore_errors=True)
        tar = subprocess.Popen(["tar", "-C", REPO, "--null", "-T", "-", "-cf", "-"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        untar = subprocess.Popen(["tar", "-C", self.clone, "-xf", "-"], stdin=tar.stdout)
        tar.stdout.close()
        tar.communicate("\0".join(clone_files()).encode())
        self.assertEqual((tar.returncode, untar.wait()), (0, 0))
        subprocess.run(["chown", "-R", f"{self.user}:{account.pw_gid}", self.clone], check=True)
        self.demo_sh = os.path.join(self.clone, "scripts", "demo.sh")
        # The user may run the script through sudo, as the person who runs run.sh may.
        sudoers = f"/etc/sudoers.d/{self.user}"
        with open(sudoers, "w", encoding="utf-8") as f:
            f.write(f"{self.user} ALL=(root) NOPASSWD:SETENV: {self.demo_sh}\n")
        os.chmod(sudoers, 0o440)
        self.addCleanup(os.remove, sudoers)
        self.as_user = ["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}",
                        "--init-groups", "env", "-i", "PATH=/usr/bin:/bin", "LANG=C.UTF-8"]


class RunScriptThroughSudo(AsUserThroughSudo):
    """scripts/run.sh as a user runs it in a clone of their own, through sudo: its install
    path (demo.sh --install; the window's build and install are left out), and its check of
    the packet device before the build."""

    def test_install_path_leaves_nothing_of_roots_in_the_clone(self):
        self.start([*self.as_user, "sudo", "-n", self.demo_sh, "--install", "--tunnel-tool",
                    TUNNEL, PORT])
        self.assertIn("== Debian packages:", self.output)
        logs = self.printed["logs"]
        for name in ("server.log", "peer.log"):
            read = subprocess.run([*self.as_user, "cat", os.path.join(logs, name)],
                                  capture_output=True, text=True)
            self.assertEqual(read.returncode, 0, f"{name}: {read.stderr}")
        # And the log that the first line of peer.log names (the tool logs beside itself).
        deadline, named = time.monotonic() + 15, None
        while named is None and time.monotonic() < deadline:
            with open(os.path.join(logs, "peer.log"), encoding="utf-8", errors="replace") as f:
                named = re.search(r"logging to (\S+)", f.read())
            time.sleep(0.1)
        self.assertIsNotNone(named, "peer.log names no log")
        read = subprocess.run([*self.as_user, "cat", named.group(1)], capture_output=True,
                              text=True)
        self.assertEqual(read.returncode, 0, f"{named.group(1)}: {read.stderr}")
        self.assertIn("[tarnwick]", read.stdout)
        self.ctrl_c()
        roots = subprocess.run(["find", self.clone, "-user", "root"], check=True,
                               capture_output=True, text=True).stdout.split()
        self.assertEqual(roots, [])

    def test_a_packet_device_the_user_cannot_open_stops_it_before_the_build(self):
        """In a mount namespace of its own, /dev/net/tun seen with the row's mode; and a network
        namespace of its own, so nothing it would install reaches out."""
        device = os.path.join(self.clone, "..", f"{os.path.basename(self.clone)}.tun")
        open(device, "w", encoding="utf-8").close()
        self.addCleanup(os.remove, device)
        run_sh = os.path.join(self.clone, "scripts", "run.sh")
        for mode in (0o600, 0o660):
            with self.subTest(mode=oct(mode)):
                os.chmod(device, mode)
                got = subprocess.run(
                    ["unshare", "--mount", "--net", "--propagation", "private", "sh", "-c",
                     'mount --bind "$0" /dev/net/tun && exec "$@"', device, *self.as_user,
                     "DISPLAY=:99", run_sh], capture_output=True, text=True, timeout=60)
                self.assertEqual(got.returncode, 1, got.stdout + got.stderr)
                self.assertIn(f"/dev/net/tun is mode 0{mode:o}", got.stderr)
                self.assertIn("\n  sudo chmod 0666 /dev/net/tun\n", got.stderr)
                self.assertEqual([line for line in got.stderr.splitlines() if len(line) > 80], [])
                self.assertNotIn("== Debian packages", got.stdout)
                self.assertFalse(os.path.exists(os.path.join(self.clone, "build")))

    def test_the_users_own_window_already_running_stops_it_before_anything_starts(self):
        """A window of the user's that runs (a program named as the window's, as the user) is
        found before the install or the build: the script says so and what to do, and never
        that its own window is open."""
        folder = tempfile.mkdtemp(prefix="tarnwick-window.")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, 0o755)
        window = os.path.join(folder, "tarnwick")
        shutil.copy("/bin/sleep", window)
        running = subprocess.Popen([*self.as_user, window, "120"])
        self.addCleanup(running.wait)
        self.addCleanup(running.kill)
        got = subprocess.run(
            ["unshare", "--net", *self.as_user, "DISPLAY=:99",
             os.path.join(self.clone, "scripts", "run.sh")],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(got.returncode, 1, got.stdout + got.stderr)
        self.assertIn(f"A Tarnwick window of {self.user} is already running (process "
                      f"{running.pid})", " ".join(got.stderr.split()))
        self.assertIn("Quit Tarnwick from its tray, then run scripts/run.sh again.",
                      " ".join(got.stderr.split()))
        self.assertEqual([line for line in got.stderr.splitlines() if len(line) > 80], [])
        self.assertNotIn("window is open", got.stdout + got.stderr)
        self.assertNotIn("== Debian packages", got.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.clone, "build")))
        self.assertIsNone(running.poll())


def terminal(columns):
    """(main, side) of a pseudo-terminal `columns` wide."""
    main, side = os.openpty()
    fcntl.ioctl(side, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    return main, side


def terminal_output(main):
    """All a terminal showed, read once every program on its side has closed it; closes it."""
    out = b""
    while True:
        try:
            chunk = os.read(main, 65536)
        except OSError:  # EIO: the side is closed everywhere
            break
        if not chunk:
            break
        out += chunk
    os.close(main)
    return out


def run_alone(argv, timeout=30, env=None):
    """(exit code, stdout, stderr) of a script expected to stop at once. One that runs on
    instead (a demo started after all) gets its Ctrl-C, so that it removes what it made, and
    its session is ended."""
    run = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           start_new_session=True, env=env)
    try:
        out, err = run.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGINT)
        out, err = run.communicate(timeout=30)
        for pid in session_processes(run.pid):
            os.kill(pid, signal.SIGKILL)
        raise AssertionError(f"still running after {timeout} s:\n{out}{err}") from None
    left = session_processes(run.pid)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    if left:
        raise AssertionError(f"left processes {left} running:\n{out}{err}")
    return run.returncode, out, err


def lab_state():
    """What a demo would make, as the test's namespace and this machine show it: the links and
    addresses of the namespace, the named namespaces, the demo's folders, and whether the lock
    of a demo in the namespace is there (a file named by the namespace's inode)."""
    links = subprocess.run(["ip", "-n", LAB, "-o", "addr"], check=True, capture_output=True,
                           text=True).stdout
    names = subprocess.run(["ip", "netns", "list"], check=True, capture_output=True,
                           text=True).stdout
    return (sorted(re.sub(r"\s+valid_lft.*", "", line) for line in links.splitlines()),
            sorted(line.split()[0] for line in names.splitlines() if line.startswith("twdemo")),
            demo_folders(),
            os.path.exists(f"/run/tarnwick-demo.{os.stat(f'/run/netns/{LAB}').st_ino}.lock"))


class ProxyStandIn:
    """A real proxy (tinyproxy) on the test namespace's loopback, which the demo's own
    namespace cannot reach; its log shows every connection made to it."""

    PORT = 3131

    def __init__(self, test):
        folder = tempfile.mkdtemp(prefix="tarnwick-demo-proxy.")
        test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        conf = os.path.join(folder, "tinyproxy.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(f"Port {self.PORT}\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                    "LogLevel Info\n")
        self.log = os.path.join(folder, "tinyproxy.log")
        with open(self.log, "wb") as out:
            proxy = subprocess.Popen(["ip", "netns", "exec", LAB, "tinyproxy", "-d", "-c", conf],
                                     stdout=out, stderr=subprocess.STDOUT)
        test.addCleanup(proxy.wait)
        test.addCleanup(proxy.terminate)
        self.url = f"http://127.0.0.1:{self.PORT}"
        deadline = time.monotonic() + 10
        while "Accepting connections" not in self.text():
            test.assertLess(time.monotonic(), deadline, self.text())
            test.assertIsNone(proxy.poll(), self.text())
            time.sleep(0.05)

    def text(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()


class WindowThroughSudo(AsUserThroughSudo):
    """scripts/run.sh with its window, as a user runs it through sudo (the window a stand-in
    that holds the environment it was given: the real one is the desktop tests' matter). The
    demo's /dev/net/tun is the real device, usable by all as the usual udev rule makes it, in a
    mount namespace of the demo's own."""

    def setUp(self):
        super().setUp()
        subprocess.run(["ip", "netns", "add", LAB], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", LAB], check=False)
        subprocess.run(["ip", "-n", LAB, "link", "set", "lo", "up"], check=True)
        self.folder = tempfile.mkdtemp(prefix="tarnwick-window.")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        os.chmod(self.folder, 0o755)
        self.tun = os.path.join(self.folder, "tun")
        subprocess.run(["mknod", "-m", "0666", self.tun, "c", "10", "200"], check=True)
        self.run_sh = os.path.join(self.clone, "scripts", "run.sh")

    def window(self, script):
        path = os.path.join(self.folder, "tarnwick")
        with open(path, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n" + script)
        os.chmod(path, 0o755)
        return path

    def through_sudo(self, env, *args):
        """The argv that runs run.sh as the user with `env` added, through sudo, in the test's
        namespace; the tunnel device usable as on a desktop."""
        as_user = [*self.as_user, *(f"{k}={v}" for k, v in env.items())]
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" /dev/net/tun && exec "$@"', self.tun, "ip", "netns", "exec",
                LAB, *as_user, self.run_sh, "--tunnel-tool", TUNNEL, *args, PORT]

    def start(self, argv):
        # The namespace is the test's own here (made in setUp, before the proxy in it).
        self.folders_before = demo_folders()
        self.demo = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.addCleanup(self.end_demo)
        self.output = self.read_until("Ctrl-C ends the demo.", timeout=60)
        self.assertEqual([line for line in self.output.splitlines() if len(line) > 80], [],
                         self.output)

    def test_the_window_keeps_the_users_proxy_and_the_demo_goes_past_it(self):
        """The user's proxy settings, both cases, reach the window past sudo's env_reset, the
        demo server's address added to no_proxy; the demo itself comes up though its namespace
        cannot reach that proxy, and nothing of it connects to the proxy. A second demo
        beside it then stops before anything starts, naming this one."""
        proxy = ProxyStandIn(self)
        user_env = {"DISPLAY": ":99", "http_proxy": proxy.url, "https_proxy": proxy.url,
                    "ALL_PROXY": f"socks5h://127.0.0.1:{proxy.PORT}", "all_proxy": "",
                    "no_proxy": ".corp.example", "NO_PROXY": ".corp.example"}
        program = self.window("exec sleep 300\n")
        self.start(self.through_sudo(user_env, "--program", program))
        self.assertIn("The Tarnwick window is open (as", " ".join(self.output.split()))

        uid = pwd.getpwnam(self.user).pw_uid
        windows = [pid for pid in session_processes(self.demo.pid)
                   if os.stat(f"/proc/{pid}").st_uid == uid]
        self.assertEqual(len(windows), 1, windows)
        with open(f"/proc/{windows[0]}/environ", "rb") as f:
            held = dict(entry.decode().split("=", 1) for entry in f.read().split(b"\0") if entry)
        # Nothing of root's: not the lock the script holds for its run.
        files = [os.readlink(f"/proc/{windows[0]}/fd/{fd}")
                 for fd in os.listdir(f"/proc/{windows[0]}/fd")]
        self.assertEqual([f for f in files if f.startswith("/run/")], [], files)
        proxies = {k: v for k, v in held.items() if k.lower().endswith("_proxy")}
        self.assertEqual(proxies, {
            "http_proxy": proxy.url, "https_proxy": proxy.url, "ALL_PROXY": user_env["ALL_PROXY"],
            "no_proxy": ".corp.example,10.99.0.2", "NO_PROXY": ".corp.example,10.99.0.2"})
        self.assertNotIn("CONNECT ", proxy.text())

        with self.subTest("a second demo beside it stops, names it and changes nothing"):
            links = subprocess.run(["ip", "-n", LAB, "-o", "link"], check=True,
                                   capture_output=True, text=True).stdout
            first = re.search(r"^\d+: twdemo(\d+)h", links, re.M)
            self.assertIsNotNone(first, links)
            before = lab_state()
            code, out, err = run_alone(["ip", "netns", "exec", LAB,
                                        os.path.join(REPO, "scripts", "demo.sh"),
                                        "--tunnel-tool", TUNNEL, PORT])
            self.assertEqual(code, 1, out + err)
            said = " ".join(err.split())
            self.assertIn(f"A demo already runs on this machine: process {first.group(1)} of "
                          f"{self.user} (scripts/demo.sh), with 10.99.0.1 on its link "
                          f"twdemo{first.group(1)}h and its server answering at "
                          f"http://10.99.0.2:{PORT}.", said)
            self.assertIn("One demo runs per machine", said)
            self.assertIn(f"end it with Ctrl-C in its terminal (or sudo kill {first.group(1)})",
                          said)
            self.assertEqual([line for line in err.splitlines() if len(line) > 80], [])
            self.assertEqual(out, "")
            self.assertEqual(lab_state(), before)

        self.ctrl_c()

    def test_a_window_that_ends_at_once_is_told_within_a_narrow_terminal(self):
        """On a 76-column terminal, the window's own last lines (a warning wider than that,
        a path without spaces) are shown whole, each line within the 76 columns."""
        path = "/" + "/".join(["a-rather-long-folder-name"] * 5) + "/tarnwick.log"
        warning = ("(tarnwick:4242): Gtk-WARNING **: 05:12:34.567: cannot open display: :99, "
                   "and the window ends here as a real one would without a display")
        program = self.window(f"echo '{warning}'\necho '{path}'\nexit 1\n")
        main, side = terminal(76)
        argv = self.through_sudo({"DISPLAY": ":99"}, "--program", program)
        folders_before = demo_folders()
        try:
            run = subprocess.Popen(argv, stdin=side, stdout=side, stderr=side,
                                   start_new_session=True)
        finally:
            os.close(side)
        out = terminal_output(main)
        self.assertEqual(run.wait(timeout=60), 1, out.decode(errors="replace"))
        lines = out.decode(errors="replace").replace("\r", "").splitlines()
        self.assertEqual([line for line in lines if len(line) > 76], [], lines)
        text = " ".join(lines)
        self.assertIn("The Tarnwick window ended at once.", text)
        joined = "".join("".join(lines).split())
        self.assertIn("".join(warning.split()), joined)
        self.assertIn(path, joined)
        self.assertNotIn("window is open", text)
        self.assertNotIn("twdemo", " ".join(lab_state()[0]))
        self.assertEqual(demo_folders(), folders_before)


class DemoHolders(unittest.TestCase):
    """What holds the demo's addresses without a demo running: a link a killed demo left, a
    link of something else. The script stops before anything starts, saying what to do, in
    lines as wide as COLUMNS says where there is no terminal."""

    def test_addresses_held_without_a_running_demo(self):
        dead = subprocess.Popen(["true"])
        dead.wait()
        cases = (
            (f"twdemo{dead.pid}h", "10.99.0.1",
             [f"The link twdemo{dead.pid}h with 10.99.0.1 is left from a demo that no longer "
              f"runs (process {dead.pid}).",
              f"sudo ip link del twdemo{dead.pid}h; sudo ip netns del twdemo{dead.pid}"]),
            ("office0", "10.99.0.2",
             ["but 10.99.0.2/24 is on this machine's link office0, which is not a demo's: "
              "the demo cannot run beside it.", "sudo ip addr del 10.99.0.2/24 dev office0"]),
        )
        for link, address, said in cases:
            with self.subTest(link=link):
                subprocess.run(["ip", "netns", "add", LAB], check=True)
                try:
                    subprocess.run(["ip", "-n", LAB, "link", "add", link, "type", "veth",
                                    "peer", "name", f"{link[:10]}p"], check=True)
                    subprocess.run(["ip", "-n", LAB, "addr", "add", f"{address}/24", "dev",
                                    link], check=True)
                    before = lab_state()
                    code, out, err = run_alone(["ip", "netns", "exec", LAB,
                                                os.path.join(REPO, "scripts", "demo.sh"),
                                                "--tunnel-tool", TUNNEL, PORT],
                                               env={**os.environ, "COLUMNS": "60"})
                    self.assertEqual(code, 1, out + err)
                    for text in said:
                        self.assertIn(text, " ".join(err.split()))
                    self.assertEqual([line for line in err.splitlines() if len(line) > 60], [])
                    self.assertEqual(lab_state(), before)
                finally:
                    subprocess.run(["ip", "netns", "del", LAB], check=False)


class TwoAtOnce(DemoRun):
    def test_two_demos_started_at_once_one_runs_and_the_other_names_it(self):
        """Both started together, as from two terminals: one demo comes up, the other stops
        before it makes anything and names the first; Ctrl-C then leaves nothing, not even
        the lock."""
        subprocess.run(["ip", "netns", "add", LAB], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", LAB], check=False)
        self.folders_before = demo_folders()
        argv = ["ip", "netns", "exec", LAB, os.path.join(REPO, "scripts", "demo.sh"),
                "--tunnel-tool", TUNNEL, PORT]
        runs = [subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 start_new_session=True) for _ in range(2)]
        for run in runs:
            self.addCleanup(self.end, run)
        deadline = time.monotonic() + 30
        while all(run.poll() is None for run in runs) and time.monotonic() < deadline:
            time.sleep(0.05)
        stopped = [run for run in runs if run.poll() is not None]
        self.assertEqual(len(stopped), 1, "not one of the two stopped")
        self.demo = next(run for run in runs if run is not stopped[0])
        said = " ".join(stopped[0].stdout.read().decode(errors="replace").split())
        self.assertEqual(stopped[0].returncode, 1, said)
        self.assertIn(f"A demo already runs on this machine: process {self.demo.pid} of ", said)
        self.read_until("Ctrl-C ends the demo.", timeout=60)
        links = subprocess.run(["ip", "-n", LAB, "-o", "link"], check=True,
                               capture_output=True, text=True).stdout
        self.assertEqual(re.findall(r"^\d+: (twdemo\d+h)", links, re.M),
                         [f"twdemo{self.demo.pid}h"])
        self.assertTrue(lab_state()[3])
        self.ctrl_c()
        self.assertFalse(lab_state()[3])

    def end(self, run):
        self.demo = run
        self.end_demo()


class FailedStep(unittest.TestCase):
    """A step that fails ends the demo with a line that names the step and the command, and
    the demo removes what it made; never a silent exit."""

    def test_a_tunnel_tool_that_is_not_there(self):
        subprocess.run(["ip", "netns", "add", LAB], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", LAB], check=False)
        before = lab_state()
        missing = os.path.join(tempfile.gettempdir(), f"tarnwick-no-tool-{os.getpid()}")
        code, out, err = run_alone(["ip", "netns", "exec", LAB,
                                    os.path.join(REPO, "scripts", "demo.sh"), "--tunnel-tool",
                                    missing, PORT])
        self.assertNotEqual(code, 0, out + err)
        said = " ".join(err.split())
        self.assertIn("The demo stopped: starting the simulated peer failed (exit code 1 of: cp",
                      said)
        self.assertIn(missing, said)
        self.assertEqual([line for line in (out + err).splitlines() if len(line) > 80], [])
        self.assertEqual(lab_state(), before)


class BuildOutput(unittest.TestCase):
    """The build step's output as the scripts show it (fit_build_output of scripts/lines.sh),
    from a real ninja run whose steps print what the program's build prints: progress lines
    with long object paths, the font converter's own line ("Processing .../Inter-Variable.ttf
    => ...woff2", 127 columns in a person's clone) and a compiler's warning."""

    TOOL = ("Processing {0}/build/ui/font/Inter-Variable.ttf => "
            "{0}/build/ui/font/Inter-Variable.woff2")

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tarnwick-build-output.")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.clone = "/home/a-person/projects/networking/tarnwick-clone"
        self.tool = self.TOOL.format(self.clone)
        self.assertGreater(len(self.tool), 120)
        with open(os.path.join(self.folder, "build.ninja"), "w", encoding="utf-8") as f:
            f.write(
                "rule say\n  command = printf '%s\\n' $text\n  description = $desc\n"
                "build font: say\n  desc = Converting the Inter variable font to WOFF2\n"
                f"  text = 'Compressed 571110 to 227068.' '{self.tool}'\n"
                "build unity: say\n  desc = Building CXX object core/CMakeFiles/"
                "tarnwick_core.dir/Unity/unity_12_cxx.cxx.o\n"
                "  text = 'core/src/tunnel/host_journal.cpp:167:10: warning: unused variable "
                "\u2018device\u2019 [-Wunused-variable]'\n"
                "build quiet: say\n  desc = Linking CXX executable tests/tarnwick-tunnel\n"
                "  text = ''\n")

    def shown(self, stdout):
        """What the filter prints of the ninja run, to `stdout`."""
        script = (f". {os.path.join(REPO, 'scripts', 'lines.sh')}; "
                  f"ninja -C {self.folder} -j 1 font unity quiet | fit_build_output")
        return subprocess.run(["bash", "-c", script], stdout=stdout, stderr=subprocess.PIPE,
                              env={**os.environ, "LANG": "C.UTF-8"}, timeout=30)

    def test_without_a_terminal_every_line_fits_80_columns_and_the_tool_line_is_whole(self):
        run = self.shown(subprocess.PIPE)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.decode().splitlines()
        self.assertEqual([line for line in lines if len(line) > 80], [], lines)
        # Whole: broken at its spaces, and inside a path wider than the terminal.
        self.assertIn("".join(self.tool.split()), "".join("".join(lines).split()))
        self.assertIn("warning: unused variable", " ".join(lines))
        progress = [line for line in lines if re.match(r"\[\d+/\d+\] ", line)]
        self.assertEqual(len(progress), 3, lines)
        self.assertRegex(progress[1], r"^\[2/3\] Building CXX object .*\.\.\..*unity_12_cxx\.cxx\.o$")

    def test_on_a_terminal_the_progress_is_one_line_and_nothing_is_wider_than_it(self):
        main, side = terminal(60)
        try:
            run = self.shown(side)
        finally:
            os.close(side)
        out = terminal_output(main)
        self.assertEqual(run.returncode, 0, run.stderr)
        text = out.decode().replace("\x1b[K", "")
        pieces = re.split(r"[\r\n]+", text)
        self.assertEqual([piece for piece in pieces if len(piece) > 60], [], pieces)
        self.assertIn("".join(self.tool.split()), "".join("".join(pieces).split()))
        # The progress lines overwrite each other: one carriage return before each.
        self.assertEqual(text.count("\r["), 3, repr(text))


def main():
    missing = [what for what, ok in (("root", os.geteuid() == 0),
                                     ("TARNWICK_TUNNEL", os.path.exists(TUNNEL)),
                                     ("sudo", shutil.which("sudo") is not None)) if not ok]
    if missing:
        print("the demo script test needs: " + ", ".join(missing), file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    # The widths the tests check are theirs to set (a terminal of their own, or COLUMNS).
    os.environ.pop("COLUMNS", None)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
