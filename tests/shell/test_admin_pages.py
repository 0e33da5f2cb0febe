"""The admin console in the real window, against the admin API double on loopback.

Run inside `dbus-run-session -- xvfb-run -a -s "-noreset"` as test_desktop.py is (ctest does);
TARNWICK_BINARY names the program and TARNWICK_ARTEFACTS the folder for the screenshots of each
page (left in its "admin-pages" folder). The program is enrolled by a saved configuration whose
server address is the double's, so the admin pages talk to the double; the double keeps what
the session creates, so each new item must come back in its page's list.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_desktop import ARTEFACTS, BINARY, STARTUP_LIMIT, WebDriver, wait_for  # noqa: E402

ADMIN_DOUBLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "doubles",
                            "admin_server.py")
SHOTS = os.path.join(ARTEFACTS, "admin-pages")
ENTER = "\ue007"  # the WebDriver key of Enter
# Script prelude of every page step: small helpers over the page's own elements.
PRELUDE = """
const $ = (css) => document.querySelector(css);
const shown = (css) => { const e = $(css); return !!e && e.checkVisibility(); };
const rowsOf = (css) => [...document.querySelectorAll(css + ' tr')].map((tr) =>
  [...tr.cells].map((c) => c.innerText.trim()));
"""


class AdminPagesTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BINARY, "TARNWICK_BINARY is not set")
        self.folder = tempfile.mkdtemp(prefix="tarnwick-admin-pages-")
        self.admin = subprocess.Popen(
            ["/usr/bin/python3", ADMIN_DOUBLE, "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        started = json.loads(self.admin.stdout.readline())
        self.server_url = started["server_url"]
        self.control_url = f"http://127.0.0.1:{started['control_port']}/control"
        runtime = os.path.join(self.folder, "runtime")
        os.makedirs(runtime, mode=0o700)
        data = os.path.join(self.folder, "data")
        self.env = {"XDG_RUNTIME_DIR": runtime, "NO_AT_BRIDGE": "1", "XDG_DATA_HOME": data}
        # Enrolled with the double: the page unlocks its admin pages for that server. No
        # tunnel is started (auto_connect false), and no secret is needed to read this back.
        config = os.path.join(data, "tarnwick")
        os.makedirs(config)
        with open(os.path.join(config, "config.json"), "w") as f:
            json.dump({"listen_port": 51820, "tunnel_address": "100.64.0.7", "tunnel_prefix": 10,
                       "server_url": self.server_url, "device_id": "dev-7", "stun_port": 8788,
                       "auto_connect": False}, f)
        self.driver = None

    def tearDown(self):
        if self.driver:
            try:
                self.driver.close()
            except OSError:
                pass
        self.admin.stdin.close()
        try:
            self.admin.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.admin.kill()
            self.admin.wait()
        self.admin.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    # --- driving the page ----------------------------------------------------------------

    def run_js(self, body):
        """Runs body (may await) in the page with PRELUDE; its return value comes back."""
        script = ("const done = arguments[0];" + PRELUDE +
                  "(async () => {" + body + "})().then(done, (e) => done({error: String(e)}));")
        return self.driver.run_async(script)

    def until(self, expression, what, timeout=20.0):
        """Waits until the page expression is truthy and returns its value."""
        value = wait_for(lambda: self.run_js("return " + expression + ";"), timeout=timeout)
        if not value:
            state = self.run_js(
                "return {view: document.querySelector('.view.active')?.id,"
                " cards: [...document.querySelectorAll('.view.active [id]')]"
                ".filter((e) => e.checkVisibility() && /NotEnrolled|LoginPrompt|Content$/"
                ".test(e.id)).map((e) => e.id), banner: $('#bannerMessage').textContent};")
            self.fail(f"timed out waiting for {what}; the page shows {state}")
        return value

    def element(self, css):
        found = self.driver.call("POST", f"/session/{self.driver.session}/element",
                                 {"using": "css selector", "value": css})
        self.assertIsInstance(found, dict, css)
        self.assertNotIn("error", found, css)
        return next(iter(found.values()))

    def point_of(self, css):
        """Where the element's centre is in the window: the page is zoomed, and the driver's
        own element commands misplace it, so the point is found by hit-testing."""
        return self.run_js(
            f"const e = $({json.dumps(css)}); const r = e.getBoundingClientRect();"
            "const z = parseFloat(getComputedStyle(document.documentElement).zoom) || 1;"
            "for (const s of [z, 1]) {"
            "  const x = (r.left + r.width / 2) * s, y = (r.top + r.height / 2) * s;"
            "  const hit = document.elementFromPoint(x, y);"
            "  if (hit && (hit === e || e.contains(hit))) return [Math.round(x), Math.round(y)];"
            "}"
            "return null;")

    def click(self, css):
        """A real pointer click, through the driver's input actions."""
        self.until(f"shown({json.dumps(css)})", css)
        self.run_js(f"$({json.dumps(css)}).scrollIntoView({{block: 'nearest'}});")
        # The same point twice, a frame apart: the layout has settled.
        points = []

        def settled():
            points.append(self.point_of(css))
            return points[-1] and len(points) > 1 and points[-1] == points[-2]

        point = wait_for(settled, timeout=10) and points[-1]
        self.assertTrue(point, f"{css} is covered, outside the window or moving: {points[-3:]}")
        result = self.driver.call("POST", f"/session/{self.driver.session}/actions", {
            "actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                         "actions": [
                             {"type": "pointerMove", "origin": "viewport", "x": point[0],
                              "y": point[1]},
                             {"type": "pointerDown", "button": 0},
                             {"type": "pointerUp", "button": 0}]}]})
        self.assertIsNone(result, css)

    def type(self, css, text):
        """Real key presses into the field, after clicking it."""
        self.click(css)
        self.assertTrue(self.run_js(f"return document.activeElement === $({json.dumps(css)});"),
                        f"{css} did not take the focus")
        keys = []
        for char in text:
            keys += [{"type": "keyDown", "value": char}, {"type": "keyUp", "value": char}]
        result = self.driver.call("POST", f"/session/{self.driver.session}/actions", {
            "actions": [{"type": "key", "id": "keyboard", "actions": keys}]})
        self.assertIsNone(result, css)

    def choose(self, css, label):
        """Picks the option with that label, as the user's choice (a change event)."""
        chosen = self.run_js(
            f"const s = $({json.dumps(css)});"
            f"const o = [...s.options].find((o) => o.textContent === {json.dumps(label)});"
            "if (!o) return [...s.options].map((o) => o.textContent);"
            "s.value = o.value; s.dispatchEvent(new Event('change', {bubbles: true}));"
            "return true;")
        self.assertIs(chosen, True, f"no option {label} in {css}: {chosen}")

    def screenshot(self, name):
        # Two frames, so that the last change is painted.
        self.run_js("await new Promise((r) => requestAnimationFrame(() =>"
                    " requestAnimationFrame(r)));")
        shot = self.driver.call("GET", f"/session/{self.driver.session}/screenshot")
        os.makedirs(SHOTS, exist_ok=True)
        with open(os.path.join(SHOTS, name + ".png"), "wb") as f:
            f.write(base64.b64decode(shot))

    def open_page(self, view):
        self.click(f'.nav-item[data-view="{view}"]')

    def requests(self, method):
        """(target, body) of every request with that method the double received, in order."""
        with urllib.request.urlopen(self.control_url + "/requests", timeout=10) as reply:
            requests = json.loads(reply.read())["requests"]
        return [(r["target"], r["body"]) for r in requests if r["method"] == method]

    def banner(self):
        return self.run_js("return $('#bannerMessage').textContent;")

    # --- the run -------------------------------------------------------------------------

    def start_window(self):
        self.driver = WebDriver(self.env)
        self.driver.start(BINARY)
        # Start-up is over once the profile picker is filled: it moves the sidebar down.
        self.until("location.href === 'tarnwick://app/index.html' &&"
                   " document.readyState === 'complete' && shown('#profileSelect')",
                   "the page", timeout=STARTUP_LIMIT)

    def sign_in_on(self, view, password):
        self.open_page(view)
        card = f"#{view}LoginPrompt"
        self.until(f"shown('{card} .admin-login-username')", "the sign-in card")
        self.type(f"{card} .admin-login-username", "admin")
        self.type(f"{card} .admin-login-password", password)
        self.click(f"{card} .admin-login-btn")

    def test_sign_in_and_build_an_item_on_each_page(self):
        self.start_window()
        # Sign in on the Networks page; the session unlocks every admin page.
        self.sign_in_on("networks", "secret-pw")
        self.until("shown('#networksContent') && rowsOf('#networksTableBody').length > 0",
                   "the networks list")
        self.assertTrue(self.run_js("return shown('#adminSessionFoot');"))
        # The sidebar fits the window as it opens: its sign-out is in view without scrolling.
        self.assertTrue(self.point_of("#adminSignOutBtn"), "the sign-out is outside the window")

        # A network, listed with its counts.
        self.click("#addNetworkBtn")
        self.type("#networkName", "Lab")
        self.type("#networkDescription", "Lab servers")
        self.click("#networkSaveBtn")
        row = self.until(
            "rowsOf('#networksTableBody').find((r) => r[0] === 'Lab')", "the new network")
        self.assertEqual(row[:4], ["Lab", "0", "0", "0"])
        self.assertEqual(self.banner(), "Network 'Lab' created")
        self.screenshot("networks")

        # Its detail page: a resource, then a routing peer for it.
        self.click("#networksTableBody tr:last-child button.btn")
        self.until("shown('#view-network-detail') &&"
                   " $('#networkDetailTitle').textContent === 'Lab'", "the network's page")
        self.click("#addResourceBtn")
        self.type("#resourceName", "nas")
        self.type("#resourceAddress", "10.1.0.5")
        self.type("#resourceHealthAddress", "10.1.0.5")
        self.type("#resourceHealthPort", "445")
        self.click("#resourceSaveBtn")
        row = self.until("rowsOf('#networkResourcesBody').find((r) => r[0] === 'nas')",
                         "the new resource")
        self.assertEqual(row[1], "10.1.0.5")
        self.click("#addRoutingPeerBtn")
        self.until("$('#routingPeerDevice').options[0]?.textContent === 'laptop (100.64.0.2)'",
                   "the device picker")
        self.click("#routingPeerAddBtn")
        self.click('#networkDetailTabs [data-tab="routing-peers"]')
        row = self.until("rowsOf('#networkRoutingPeersBody')[0]", "the new routing peer")
        self.assertEqual(row[:3], ["nas", "laptop", "Active"])
        self.click('#networkDetailTabs [data-tab="resources"]')
        self.screenshot("network-detail")

        # A published service on that resource.
        self.open_page("reverse-proxy")
        self.until("shown('#reverseProxyContent')", "the services page")
        self.click("#addServiceBtn")
        self.until("[...$('#serviceResource').options].some((o) =>"
                   " o.textContent === 'Lab / nas (10.1.0.5)')", "the resource picker")
        self.choose("#serviceResource", "Lab / nas (10.1.0.5)")
        self.type("#serviceName", "NAS Web")
        self.assertEqual(self.run_js("return $('#serviceSlug').value;"), "nas-web")
        self.type("#serviceTargetPort", "8080")
        self.click("#serviceCreateBtn")
        row = self.until("rowsOf('#servicesTableBody').find((r) => r[0] === 'NAS Web')",
                         "the new service")
        self.assertEqual(row[1:5], ["HTTP", "nas-web.127.0.0.1", "nas (10.1.0.5:8080)",
                                    "(unassigned)"])
        self.assertEqual(self.banner(), "Service 'NAS Web' created")

        # A host for it, assigned from the service's row menu (placed under the page's zoom).
        self.click('#reverseProxyTabs [data-tab="rp-hosts"]')
        self.click("#addHostBtn")
        self.until("$('#hostDevice').options[0]?.textContent === 'laptop (100.64.0.2)'",
                   "the device picker")
        self.type("#hostPublicAddress", "198.51.100.2")
        self.click("#hostAddBtn")
        row = self.until("rowsOf('#hostsTableBody').find((r) => r[1] === '198.51.100.2')",
                         "the new host")
        self.assertEqual(row[:4], ["laptop", "198.51.100.2", "19080", "19443"])
        self.screenshot("reverse-proxy-hosts")
        self.click('#reverseProxyTabs [data-tab="rp-services"]')
        self.click('#servicesTableBody tr:last-child .row-menu-btn')
        self.click('#rowMenuPanel .row-menu-item:first-child')
        self.until("shown('#assignHostModal')", "the assign-host dialog")
        self.choose("#assignHostSelect", "laptop (198.51.100.2)")
        self.click("#assignHostBtn")
        row = self.until("rowsOf('#servicesTableBody').find((r) => r[0] === 'NAS Web' &&"
                         " r[4] === 'laptop')", "the service on its host")
        self.screenshot("reverse-proxy")
        # What went over the wire: optional values left out, an unassignment an empty object.
        created = json.loads([body for target, body in self.requests("POST")
                              if target == "/admin/services"][-1])
        self.assertEqual(created["name"], "NAS Web")
        self.assertNotIn("public_port", created)
        self.assertNotIn("password", created)
        self.click('#servicesTableBody tr:last-child .row-menu-btn')
        self.click('#rowMenuPanel .row-menu-item:nth-child(2)')
        self.until("rowsOf('#servicesTableBody').find((r) => r[0] === 'NAS Web' &&"
                   " r[4] === '(unassigned)')", "the service without its host")
        self.assertEqual([json.loads(body) for target, body in self.requests("POST")
                          if target.endswith("/host")], [{"host_device_id": "d1"}, {}])

        # The audit log of the same session.
        self.open_page("audit")
        self.until("rowsOf('#auditTableBody').length > 0", "the audit log")
        self.screenshot("audit")

        # A policy on the Access Control page: typed groups join as chips on Enter.
        self.open_page("access")
        self.until("shown('#accessContent')", "the access control page")
        self.click("#addAccessPolicyBtn")
        self.until("shown('#accessPolicyModal')", "the policy dialog")
        self.type("#accessPolicyName", "lab-admins")
        self.type("#accessPolicySourcesInput", "eng" + ENTER)
        self.type("#accessPolicyDestGroupsInput", "lab" + ENTER)
        self.until("[...$('#accessPolicyResourcePicker').options].some((o) =>"
                   " o.textContent === 'nas (10.1.0.5)')", "the resource picker")
        self.choose("#accessPolicyResourcePicker", "nas (10.1.0.5)")
        self.click("#accessPolicySubmitBtn")
        row = self.until("rowsOf('#accessPoliciesBody').find((r) =>"
                         " r[0].startsWith('lab-admins'))", "the new policy")
        self.assertEqual(row[2], "eng")
        self.screenshot("access")

        # The network now counts its resource, the policy that reaches it and its routing
        # peer, and lists the policy on its Policies tab.
        # (The list drawn earlier stays until the new one replaces it: wait for the counts.)
        self.open_page("networks")
        self.until("rowsOf('#networksTableBody').find((r) => r[0] === 'Lab' &&"
                   " r.slice(1, 4).join() === '1,1,1')", "the network's counts")
        self.click("#networksTableBody tr:last-child button.btn")
        self.click('#networkDetailTabs [data-tab="policies"]')
        self.until("rowsOf('#networkPoliciesBody').some((r) => r[0].startsWith('lab-admins'))",
                   "the policy on the network's page")
        self.screenshot("network-policies")

        # A subnet route on the Routes page.
        self.open_page("routes")
        self.until("shown('#routesContent')", "the routes page")
        self.click("#addRouteBtn")
        self.until("$('#routeDevice').options[0]?.textContent === 'laptop (100.64.0.2)'",
                   "the device picker")
        # A prefix no network has is refused in the dialog, before anything is sent.
        routes_before = len(self.requests("POST"))
        self.type("#routeCidr", "192.168.50.0/33")
        self.click("#routeSubmitBtn")
        self.assertEqual(self.until(
            "$('#routeCidr').getAttribute('aria-invalid') === 'true' && $('#routeStatus').textContent",
            "the refused prefix"),
            "'192.168.50.0/33' is not a network - an IPv4 prefix length is 0 to 32")
        self.assertEqual(len(self.requests("POST")), routes_before)
        self.screenshot("route-refused")
        self.run_js("$('#routeCidr').value = '';")
        self.type("#routeCidr", "192.168.50.0/24")
        self.type("#routeDescription", "Lab LAN")
        self.click("#routeSubmitBtn")
        row = self.until("rowsOf('#routesTableBody').find((r) => r[1] === '192.168.50.0/24')",
                         "the new route")
        self.assertEqual(row[0], "laptop")
        self.screenshot("routes")

        # A DNS record on the DNS page.
        self.open_page("dns")
        self.until("shown('#dnsContent')", "the DNS page")
        self.click("#addDnsRecordBtn")
        self.type("#dnsRecordName", "nas.lab.internal")
        self.type("#dnsRecordAddress", "300.1.0.5")
        self.click("#dnsRecordSaveBtn")
        self.assertEqual(self.until(
            "$('#dnsRecordAddress').getAttribute('aria-invalid') === 'true' &&"
            " $('#dnsRecordStatus').textContent", "the refused address"),
            "'300.1.0.5' is not an IP address - four numbers from 0 to 255, e.g. 192.168.0.10")
        self.screenshot("dns-record-refused")
        self.run_js("$('#dnsRecordAddress').value = '';")
        self.type("#dnsRecordAddress", "10.1.0.5")
        self.click("#dnsRecordSaveBtn")
        row = self.until("rowsOf('#dnsRecordsBody').find((r) => r[0] === 'nas.lab.internal')",
                         "the new DNS record")
        self.assertEqual(row[1], "10.1.0.5")
        self.screenshot("dns")

    def test_an_error_goes_with_its_page_and_hides_nothing(self):
        self.start_window()
        # A refused sign-in on the Peers page: its error is about that page only.
        self.sign_in_on("peers", "not-the-password")
        self.until("$('#banner').className === 'err' &&"
                   " $('#bannerMessage').textContent.startsWith('Login failed')", "the error")
        self.open_page("settings")
        self.assertFalse(self.run_js("return shown('#banner');"),
                         "the sign-in error followed to Settings")

        # An error of the Troubleshoot tab: scrolled to the end, the tab's last line is above
        # the banner; another tab takes it away.
        self.click('.settings-nav-item[data-settings-panel="troubleshoot"]')
        self.click("#restartTunnelBtn")
        self.until("$('#banner').className === 'err'", "the restart's error")
        self.assertTrue(self.run_js(
            "const content = $('.content'); content.scrollTop = content.scrollHeight;"
            "await new Promise((r) => requestAnimationFrame(r));"
            "const lines = [...$('#settingsPanel-troubleshoot').querySelectorAll('*')]"
            ".filter((e) => e.checkVisibility() && e.children.length === 0);"
            "const bottom = Math.max(...lines.map((e) => e.getBoundingClientRect().bottom));"
            "return bottom <= $('#banner').getBoundingClientRect().top;"))
        self.screenshot("settings-error")
        self.click('.settings-nav-item[data-settings-panel="general"]')
        self.assertFalse(self.run_js("return shown('#banner');"), "the error stayed on General")


if __name__ == "__main__":
    unittest.main(verbosity=2)
