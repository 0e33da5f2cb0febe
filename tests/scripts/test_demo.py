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
root's.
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

    def start(self, argv):
        subprocess.run(["ip", "netns", "add", LAB], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", LAB], check=False)
        subprocess.run(["ip", "-n", LAB, "link", "set", "lo", "up"], check=True)
        self.folders_before = demo_folders()
        self.demo = subprocess.Popen(["ip", "netns", "exec", LAB, *argv],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     start_new_session=True)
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
        self.start([os.path.join(REPO, "scripts", "demo.sh"), "--tunnel-tool", TUNNEL, PORT])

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


class RunScriptThroughSudo(DemoRun):
    """scripts/run.sh as a user runs it in a clone of their own, through sudo: its install
    path (demo.sh --install; the window's build and install are left out), and its check of
    the packet device before the build."""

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
        main, side = os.openpty()
        fcntl.ioctl(side, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 60, 0, 0))
        try:
            run = self.shown(side)
        finally:
            os.close(side)
        out = b""
        while select.select([main], [], [], 0.5)[0]:
            try:
                chunk = os.read(main, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        os.close(main)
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
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
