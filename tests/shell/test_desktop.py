"""The desktop program under a virtual display and a private session bus.

Run inside `dbus-run-session -- xvfb-run -a -s "-noreset"` (ctest does; without -noreset the
display resets whenever its last client leaves, and a program starting then cannot open it); TARNWICK_BINARY names the program
and TARNWICK_ARTEFACTS the folder for the window's screenshot. Every test starts its own
program with private XDG folders, so instances of different tests never meet.
"""

import base64
import ctypes
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

BINARY = os.environ.get("TARNWICK_BINARY", "")
ARTEFACTS = os.environ.get("TARNWICK_ARTEFACTS", tempfile.gettempdir())
MENU_PATH = "/org/ayatana/NotificationItem/tarnwick/Menu"


# How long a window may take to come up and load its page. Seconds on an idle machine; many
# times that while the other window and network tests share a small machine with it. A wait
# this long only costs time when the window never comes.
STARTUP_LIMIT = 90


def wait_for(predicate, timeout=15.0, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def gdbus(*args):
    """`gdbus call` on the session bus; the method's own arguments follow "--" so that
    negative numbers are not read as options. Some connections never answer: a short wait."""
    if "--method" in args:
        at = args.index("--method") + 2
        args = (*args[:at], "--", *args[at:])
    return subprocess.run(["gdbus", "call", "--session", "--timeout", "3", *args],
                          capture_output=True, text=True, timeout=10)


def bus_names_of(pid):
    """The unique names on the session bus that belong to process `pid`."""
    out = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                "--method", "org.freedesktop.DBus.ListNames").stdout
    names = []
    for name in re.findall(r"'(:[0-9.]+)'", out):
        owner = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                      "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name).stdout
        if re.search(rf"\b{pid}\b", owner):
            names.append(name)
    return names


def menu_layout(pid):
    """The tray menu's layout text as dbusmenu GetLayout answers it, or None."""
    for name in bus_names_of(pid):
        result = gdbus("--dest", name, "--object-path", MENU_PATH, "--method",
                       "com.canonical.dbusmenu.GetLayout", "0", "-1", "@as []")
        if result.returncode == 0:
            return name, result.stdout
    return None


def top_windows(title="Tarnwick", pid=None):
    """(X id, map state) of the top-level windows with that title (of the process `pid` when
    given); the state is 'IsViewable', 'IsUnMapped' or 'IsUnviewable'."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    windows = []
    for window_id in re.findall(rf'^\s+(0x[0-9a-f]+) "{re.escape(title)}"', tree, re.M):
        if pid is not None:
            owner = subprocess.run(["xprop", "-id", window_id, "_NET_WM_PID"],
                                   capture_output=True, text=True).stdout
            if not re.search(rf"= {pid}$", owner.strip()):
                continue
        info = subprocess.run(["xwininfo", "-id", window_id], capture_output=True,
                              text=True).stdout
        match = re.search(r"Map State: (\w+)", info)
        if match:
            windows.append((int(window_id, 16), match.group(1)))
    return windows


def window_state(title="Tarnwick", pid=None):
    """'IsViewable', 'IsUnMapped' or None for the top-level windows with that title (of the
    process `pid` when given)."""
    states = [state for _, state in top_windows(title, pid)]
    if "IsViewable" in states:
        return "IsViewable"
    return states[0] if states else None


def window_ids(title="Tarnwick", pid=None):
    """The X ids of the viewable top-level windows with that title (of process `pid`)."""
    return [window_id for window_id, state in top_windows(title, pid) if state == "IsViewable"]


def window_pixels(window_id, points):
    """The (r, g, b) of each (x, y) point of an X window as it shows now (libX11's
    XGetImage through ctypes: no image tools needed)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XGetImage.restype = ctypes.c_void_p
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XGetPixel.restype = ctypes.c_ulong
    x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    x11.XDestroyImage.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise OSError("no X display")
    try:
        out = []
        for x, y in points:
            image = x11.XGetImage(display, window_id, x, y, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
            if not image:
                raise OSError("XGetImage failed")
            pixel = x11.XGetPixel(image, 0, 0)
            x11.XDestroyImage(image)
            out.append(((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF))
        return out
    finally:
        x11.XCloseDisplay(display)


class Program:
    """One program with its own runtime and data folders."""

    def __init__(self, folder, args=(), settings=None, runtime_dir=True, env=None):
        self.folder = folder
        self.env = dict(os.environ)
        self.env.update(XDG_DATA_HOME=os.path.join(folder, "data"), NO_AT_BRIDGE="1")
        self.env.update(env or {})
        if runtime_dir:
            runtime = os.path.join(folder, "runtime")
            os.makedirs(runtime, mode=0o700, exist_ok=True)
            self.env.update(XDG_RUNTIME_DIR=runtime)
        else:
            self.env.pop("XDG_RUNTIME_DIR", None)
        if settings is not None:
            config = os.path.join(folder, "data", "tarnwick")
            os.makedirs(config, exist_ok=True)
            with open(os.path.join(config, "settings.json"), "w") as f:
                json.dump(settings, f)
        self.log = open(os.path.join(folder, "stderr.txt"), "w+")
        self.proc = subprocess.Popen([BINARY, *args], env=self.env, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def launch_again(self, *args):
        return subprocess.run([BINARY, *args], env=self.env, capture_output=True, timeout=20)

    def stderr(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def wait(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class DesktopProgramTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BINARY, "TARNWICK_BINARY is not set")
        self.folder = tempfile.mkdtemp(prefix="tarnwick-desktop-")
        self.programs = []

    def tearDown(self):
        for program in self.programs:
            program.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, args=(), settings=None, runtime_dir=True, env=None):
        program = Program(self.folder, args, settings, runtime_dir, env)
        self.programs.append(program)
        # The tray menu is built by the setup step, so its presence means start-up is done.
        self.assertTrue(wait_for(lambda: menu_layout(program.proc.pid)),
                        "no tray menu appeared:\n" + program.stderr())
        return program

    def test_shown_without_flag_and_sigterm_exits_zero(self):
        # Also without a system bus: one line says what the program goes without, and no
        # library asserts about the connection that is not there.
        program = self.start(env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/system_bus"})
        self.assertEqual(wait_for(lambda: window_state(pid=program.proc.pid) == "IsViewable"), True)
        program.proc.send_signal(signal.SIGTERM)
        self.assertEqual(program.wait(), 0)
        output = program.stderr()
        self.assertEqual(output.count("[tarnwick] no system bus ("), 1, output)
        self.assertNotIn("CRITICAL", output)

    def test_the_window_is_dark_from_its_first_frame(self):
        # However soon after it shows: before the web process has drawn the page (seconds on
        # a cold start) the window is the page's dark background, never a white sheet.
        program = Program(self.folder)
        self.programs.append(program)
        ids = wait_for(lambda: window_ids(pid=program.proc.pid), timeout=STARTUP_LIMIT, step=0.02)
        self.assertTrue(ids, "no window appeared:\n" + program.stderr())
        pixels = window_pixels(ids[0], [(400, 300), (150, 580), (700, 100), (300, 15)])
        for r, g, b in pixels:
            self.assertLess(max(r, g, b), 0x60, pixels)

    def test_autostart_follows_show_ui_at_login(self):
        # "unmakeable": the data folder is a file, so the configuration folder cannot be made.
        # The page shows the window itself while the active profile has not joined a mesh
        # (no saved configuration can be loaded yet), whatever the backend decided at start:
        # every case here ends with the window shown.
        cases = [({"show_ui_at_login": False}, True), (None, True),
                 ({"show_ui_at_login": True}, True), ("unmakeable", True)]
        for settings, shown in cases:
            with self.subTest(settings=settings):
                if settings == "unmakeable":
                    with open(os.path.join(self.folder, "data"), "w") as f:
                        f.write("not a folder")
                    settings = None
                program = self.start(["--autostart"], settings)
                self.assertEqual(wait_for(
                    lambda: (window_state(pid=program.proc.pid) == "IsViewable") == shown), True)
                program.proc.send_signal(signal.SIGINT)
                self.assertEqual(program.wait(), 0)
                self.assertEqual(wait_for(lambda: window_state(pid=program.proc.pid) != "IsViewable"), True)
                data = os.path.join(self.folder, "data")
                if os.path.isfile(data):
                    os.remove(data)
                shutil.rmtree(data, ignore_errors=True)

    def test_flag_must_match_exactly(self):
        program = self.start(["--Autostart", "--autostart=1"], {"show_ui_at_login": False})
        self.assertEqual(wait_for(lambda: window_state(pid=program.proc.pid) == "IsViewable"), True)
        program.proc.send_signal(signal.SIGTERM)
        self.assertEqual(program.wait(), 0)

    def test_second_launch_shows_the_first_window_and_exits_zero(self):
        program = self.start(["--autostart"], {"show_ui_at_login": False})
        # The page of a profile that has not joined a mesh shows the window itself.
        self.assertEqual(wait_for(lambda: window_state(pid=program.proc.pid) == "IsViewable"), True)
        second = program.launch_again()
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(wait_for(lambda: window_state(pid=program.proc.pid) == "IsViewable"), True)
        # Still one program, with one tray.
        self.assertIsNone(program.proc.poll())
        program.proc.send_signal(signal.SIGHUP)
        self.assertEqual(program.wait(), 0)

    def test_without_a_runtime_folder_the_guard_is_still_private(self):
        if os.path.isdir(f"/run/user/{os.getuid()}"):
            self.skipTest("this machine has a login folder for the user, which would be used")
        # Another user's /tmp/tarnwick-<uid>, as one was planted when /tmp held the guard.
        planted = f"/tmp/tarnwick-{os.getuid()}"
        made_planted = os.getuid() == 0 and not os.path.lexists(planted)
        if made_planted:
            os.mkdir(planted, 0o777)
            os.chown(planted, 65534, 65534)
        try:
            program = self.start(["--autostart"], {"show_ui_at_login": False}, runtime_dir=False)
            instance = os.path.join(self.folder, "data", "tarnwick", "instance")
            self.assertEqual(os.stat(instance).st_mode & 0o777, 0o700)
            self.assertEqual(wait_for(lambda: window_state(pid=program.proc.pid) == "IsViewable"), True)
            second = program.launch_again()
            self.assertEqual(second.returncode, 0, second.stderr)
            self.assertIsNone(program.proc.poll())
            program.proc.send_signal(signal.SIGTERM)
            self.assertEqual(program.wait(), 0)

            # A configuration folder others may write to leaves no private place: the program
            # says so and does not start, rather than run unguarded.
            shutil.rmtree(instance)
            os.chmod(os.path.join(self.folder, "data", "tarnwick"), 0o777)
            refused = program.launch_again()
            self.assertEqual(refused.returncode, 1, refused.stderr)
            self.assertIn(b"single-instance guard unavailable", refused.stderr)
            self.assertIn(b"not starting", refused.stderr)
        finally:
            if made_planted:
                os.rmdir(planted)

    def test_tray_menu_is_published_and_quit_ends_with_zero(self):
        program = self.start()
        name, layout = menu_layout(program.proc.pid)
        labels = re.findall(r"'label': <'([^']*)'>", layout)
        self.assertEqual(labels, ["Show Tarnwick", "Quit"])
        self.assertEqual(layout.count("'type': <'separator'>"), 1)
        items = re.findall(r"\((\d+), \{([^}]*)\}", layout)
        quit_id = next(int(i) for i, props in items if "'Quit'" in props)
        show_id = next(int(i) for i, props in items if "'Show Tarnwick'" in props)
        self.assertLess(layout.index("'Show Tarnwick'"), layout.index("separator"))
        self.assertLess(layout.index("separator"), layout.index("'Quit'"))
        gdbus("--dest", name, "--object-path", MENU_PATH, "--method",
              "com.canonical.dbusmenu.Event", str(show_id), "clicked", "<0>", "0")
        self.assertEqual(wait_for(lambda: window_state(pid=program.proc.pid) == "IsViewable"), True)
        gdbus("--dest", name, "--object-path", MENU_PATH, "--method",
              "com.canonical.dbusmenu.Event", str(quit_id), "clicked", "<0>", "0")
        self.assertEqual(program.wait(), 0)


class WebDriver:
    """The smallest WebDriver client: JSON over HTTP to WebKitWebDriver on loopback."""

    def __init__(self, env):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        # The program it starts inherits this environment (its private XDG folders).
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"],
                                     env={**os.environ, **env}, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for(self._listening, timeout=10)
        self.session = None

    def _listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def call(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read())["value"]
        except urllib.error.HTTPError as error:
            return json.loads(error.read())["value"]

    def start(self, binary):
        # WebKitWebDriver starts the program itself; the flag lets it be driven.
        caps = {"capabilities": {"alwaysMatch": {
            "pageLoadStrategy": "none",
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        self.session = self.call("POST", "/session", caps, timeout=STARTUP_LIMIT)["sessionId"]

    def run_async(self, script):
        return self.call("POST", f"/session/{self.session}/execute/async",
                         {"script": script, "args": []})

    def close(self):
        if self.session:
            self.call("DELETE", f"/session/{self.session}")
        self.proc.terminate()
        self.proc.wait(timeout=10)


class DrivenWindowTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tarnwick-driven-")
        runtime = os.path.join(self.folder, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env = {"XDG_RUNTIME_DIR": runtime, "NO_AT_BRIDGE": "1",
                    "XDG_DATA_HOME": os.path.join(self.folder, "data")}
        self.daemon = subprocess.Popen(["/usr/lib/notification-daemon/notification-daemon"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.monitor = subprocess.Popen(
            ["dbus-monitor", "--session", "interface='org.freedesktop.Notifications'"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.driver = None

    def drive(self, settings=None):
        if settings is not None:
            config = os.path.join(self.env["XDG_DATA_HOME"], "tarnwick")
            os.makedirs(config, exist_ok=True)
            with open(os.path.join(config, "settings.json"), "w") as f:
                json.dump(settings, f)
        self.driver = WebDriver(self.env)
        self.driver.start(BINARY)
        self.pid = int(subprocess.run(["pgrep", "-P", str(self.driver.proc.pid), "-x", "tarnwick"],
                                      capture_output=True, text=True).stdout.split()[0])
        self.assertEqual(wait_for(lambda: self.url() == "tarnwick://app/index.html"), True)
        # The page may still be the empty one that comes before ours.
        self.assertEqual(wait_for(lambda: self.driver.run_async(
            "arguments[0](location.href === 'tarnwick://app/index.html' &&"
            " document.readyState === 'complete' && typeof window.tarnwick === 'object')")),
            True)

    def tearDown(self):
        if self.driver:
            try:
                self.driver.close()
            except OSError:
                pass
        for proc in (self.monitor, self.daemon):
            proc.terminate()
            proc.wait(timeout=10)
        self.monitor.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def invoke(self, command, args=None):
        script = ("const done = arguments[0];"
                  f"window.tarnwick.invoke({json.dumps(command)}, {json.dumps(args or {})})"
                  ".then(v => done({ok: v}), e => done({kind: typeof e, error: e}));")
        return self.driver.run_async(script)

    def url(self):
        return self.driver.call("GET", f"/session/{self.driver.session}/url")

    def test_the_page_drives_the_bridge(self):
        self.drive()

        # A round trip, and the page's own rendering of it.
        self.assertEqual(self.invoke("tarn_client_version"), {"ok": "0.18.0"})
        self.assertEqual(self.invoke("tarn_control_status"),
                         {"ok": {"connected": True, "down_since": None, "last_error": None,
                                 "rejected": False}})
        # The program's stand-in page shows the version it asked for (the real interface shows
        # it elsewhere).
        self.assertTrue(wait_for(lambda: self.driver.run_async(
            "const v = document.getElementById('version');"
            "arguments[0](v === null || v.textContent === '0.18.0')")))

        # Rejections are the plain error text, not Error objects.
        self.assertEqual(self.invoke("mfa_qr_svg"), {
            "kind": "string",
            "error": "invalid args `uri` for command `mfa_qr_svg`: command mfa_qr_svg missing "
                     "required key uri"})
        self.assertEqual(self.invoke("WG_TUNNEL_STATUS"),
                         {"kind": "string", "error": "Command WG_TUNNEL_STATUS not found"})
        # A command of a module table runs as a task and answers through the same channel.
        self.assertEqual(self.invoke("wg_tunnel_status"), {
            "ok": {"running": False, "peers": [], "restarts": 0, "relay_connected": False,
                   "failed": False, "failure": None, "resolver_handover": None,
                   "resolver_handover_failure": None, "exit_node_failure": None,
                   "journal_warning": None, "reconnecting": False,
                   "peer_list_received": False}})
        # A module's task rejects with the plain text too.
        self.assertEqual(self.invoke("admin_list_users"), {
            "kind": "string",
            "error": "invalid args `serverUrl` for command `admin_list_users`: command "
                     "admin_list_users missing required key serverUrl"})

        # Navigation away from our own pages is refused.
        for target in ("https://127.0.0.1:9/", "file:///etc/passwd", "about:blank"):
            self.driver.run_async(f"location.href = {json.dumps(target)}; arguments[0](null)")
            time.sleep(0.5)
            self.assertEqual(self.url(), "tarnwick://app/index.html", target)
        self.assertEqual(self.invoke("tarn_client_version"), {"ok": "0.18.0"})

        # The page's notification reaches the notification daemon on the test bus.
        # The right is held from the start; the page need not ask. The daemon must own its
        # name first, or a busy machine loses the notification before anyone listens.
        def daemon_ready():
            return "true" in gdbus("--dest", "org.freedesktop.DBus", "--object-path",
                                   "/org/freedesktop/DBus", "--method",
                                   "org.freedesktop.DBus.NameHasOwner",
                                   "org.freedesktop.Notifications").stdout
        self.assertTrue(wait_for(daemon_ready, timeout=20))
        result = self.driver.run_async(
            "const done = arguments[0]; new Notification('Tarnwick test', {body: 'from the page'});"
            " done([Notification.permission, window.isSecureContext]);")
        self.assertEqual(result, ["granted", True])
        seen = []

        def notified():
            # Raw reads after select: a read that waits for a whole line would outlast the
            # deadline when none comes.
            fd = self.monitor.stdout.fileno()
            if select.select([fd], [], [], 0.1)[0]:
                seen.append(os.read(fd, 65536).decode(errors="replace"))
            return "Tarnwick test" in "".join(seen)

        # The notification passes WebKit's web process, the program and libnotify: on a
        # loaded machine that took over 10 s. The wait ends as soon as it is seen.
        self.assertTrue(wait_for(notified, timeout=60), "".join(seen))

        # The diagnostics: only ping and traceroute, in their exact shapes, to an IP literal.
        streamed = self.driver.run_async(
            "const done = arguments[0]; let out = '';"
            "window.tarnwick.shell.spawn('ping', ['-c', '4', '127.0.0.1'], {"
            " stdout: (t) => { out += t; }, stderr: (t) => { out += t; },"
            " close: (code) => done({code, out}) }).catch((e) => done({error: e}));")
        self.assertEqual(streamed.get("code"), 0, streamed)
        self.assertIn("4 packets transmitted, 4 received", streamed["out"])
        # The ping dialog shows each reply on one line: the web view draws the text at its own
        # size in boxes the page's zoom made smaller, where a reply broke before "ms". The
        # lines a line of the output takes: the tops of its pieces of text.
        shown = self.driver.run_async(
            "const done = arguments[0];"
            "import('./js/diagnostics.js').then(async (d) => {"
            " await d.openPingModalFor({device_name: 'loopback', tunnel_ip: '127.0.0.1'});"
            " const node = document.getElementById('pingOutput').firstChild;"
            " const lines = []; let at = 0;"
            " for (const line of node.data.split('\\n')) {"
            "  const range = document.createRange();"
            "  range.setStart(node, at); range.setEnd(node, at + line.length);"
            "  const tops = [...range.getClientRects()].filter((r) => r.width > 0)"
            "   .map((r) => Math.round(r.top));"
            "  lines.push([line, new Set(tops).size]); at += line.length + 1;"
            " }"
            " done({result: document.getElementById('pingResult').textContent, lines});"
            "}).catch((e) => done({error: String(e)}));")
        self.assertEqual(shown.get("result"), "4/4 replies", shown)
        replies = [(line, rows) for line, rows in shown["lines"] if line.startswith("64 bytes")]
        self.assertEqual(len(replies), 4, shown)
        self.assertEqual([line for line, rows in replies if rows != 1], [], shown)
        ran = self.driver.run_async(
            "const done = arguments[0]; window.tarnwick.shell.run('traceroute',"
            " ['-n', '-m', '20', '-w', '2', '-q', '1', '127.0.0.1']).then(done, (e) => done({e}));")
        self.assertEqual(ran.get("code"), 0, ran)
        self.assertIn("127.0.0.1", ran["stdout"])
        for program, args, error in [
                ("ping", ["-c", "4", "localhost"], "'localhost' is not an IP address"),
                ("ping", ["-c", "4", "-f"], "'-f' is not an IP address"),
                ("ping", ["-f", "127.0.0.1"], "arguments not allowed for ping"),
                ("sh", ["-c", "id"], "program sh is not allowed")]:
            refused = self.driver.run_async(
                f"const done = arguments[0]; window.tarnwick.shell.run({json.dumps(program)},"
                f" {json.dumps(args)}).then(() => done('ran'), (e) => done(e));")
            self.assertEqual(refused, error)

        # Opening paths: the configuration folder and the log file only.
        config = os.path.join(self.env["XDG_DATA_HOME"], "tarnwick")
        for path in ("/etc/passwd", config + "/../../../etc", "relative/path", "-h"):
            refused = self.driver.run_async(
                f"const done = arguments[0]; window.tarnwick.openPath({json.dumps(path)})"
                ".then(() => done('opened'), (e) => done(e));")
            self.assertEqual(refused, f"cannot open {path}: only the configuration folder and "
                                      "the log file")

        shot = self.driver.call("GET", f"/session/{self.driver.session}/screenshot")
        os.makedirs(ARTEFACTS, exist_ok=True)
        with open(os.path.join(ARTEFACTS, "window.png"), "wb") as f:
            f.write(base64.b64decode(shot))

        # The overview in both themes, chosen with the page's own theme chips.
        for theme in ("slate", "nebula"):
            shown = self.driver.run_async(
                "const done = arguments[0];"
                f"document.querySelector('.theme-chip[data-theme-choice=\"{theme}\"]').click();"
                "document.querySelector('.nav-item[data-view=\"overview\"]').click();"
                "requestAnimationFrame(() => requestAnimationFrame(() => done(["
                " document.documentElement.dataset.theme,"
                " document.getElementById('view-overview').classList.contains('active')])));")
            self.assertEqual(shown, [theme, True])
            shot = self.driver.call("GET", f"/session/{self.driver.session}/screenshot")
            with open(os.path.join(ARTEFACTS, f"overview-{theme}.png"), "wb") as f:
                f.write(base64.b64decode(shot))

    def close_window(self, answered=True):
        # The page's own close button asks the window to close. The call answers once the
        # program has taken it, unless the program quits (and the page with it) first.
        if not answered:
            self.driver.run_async("window.tarnwick.window.close(); arguments[0](null)")
            return
        closed = self.driver.run_async(
            "const done = arguments[0];"
            "window.tarnwick.window.close().then(v => done({ok: v}), e => done({error: String(e)}));")
        self.assertEqual(closed, {"ok": None})

    def wait_for_the_page_start(self):
        # The page's own start-up ends by showing the window (this device is not enrolled): a
        # close before that would be undone. Its step before the show fills the About panel's
        # version and paths, with one call more whose answer does not show; a call of ours
        # sent after those are seen is answered after all of the page's, and by then the page
        # has asked for its show.
        self.assertEqual(wait_for(lambda: self.driver.run_async(
            "arguments[0](document.getElementById('aboutClientVersion').textContent !== '' &&"
            " document.getElementById('configFolderPath').value !== '' &&"
            " document.getElementById('logFilePath').value !== '')")), True)
        self.assertEqual(self.invoke("tarn_client_version"), {"ok": "0.18.0"})

    def test_close_hides_by_default_and_the_page_shows_it_again(self):
        self.drive()
        self.assertEqual(wait_for(lambda: window_state(pid=self.pid) == "IsViewable"), True)
        self.wait_for_the_page_start()
        self.close_window()
        self.assertEqual(wait_for(lambda: window_state(pid=self.pid) != "IsViewable"), True)
        self.assertEqual(self.invoke("tarn_client_version"), {"ok": "0.18.0"})
        self.assertEqual(self.invoke("ui_show_window"), {"ok": None})
        self.assertEqual(wait_for(lambda: window_state(pid=self.pid) == "IsViewable"), True)

    def test_close_quits_when_the_settings_do_not_stay_connected(self):
        self.drive({"stay_connected_after_quitting": False})
        self.assertEqual(wait_for(lambda: window_state(pid=self.pid) == "IsViewable"), True)
        self.close_window(answered=False)
        self.assertEqual(wait_for(lambda: window_state(pid=self.pid) is None), True)
        self.driver.session = None


if __name__ == "__main__":
    unittest.main(verbosity=2)
