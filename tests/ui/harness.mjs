// Shared fixture of the page tests: the staged web interface served from loopback, Debian's
// Chromium driven by playwright-core, and a stand-in for the desktop shell's command bridge
// whose answers the tests script per command (Node functions, so an answer can look at its
// arguments, fail, or wait for the test to release it). In the loopback mode the stand-in
// forwards every command it has no script for to the real dispatcher, served by the test
// program tarnwick-bridge-endpoint behind a per-run token; the forwarding happens here in Node,
// so the token never reaches the page.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { BROWSER_ENDPOINT, launchBrowser } from './browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const UI_DIR = path.resolve(process.env.TARNWICK_UI_DIR || path.join(here, '../../ui'));


const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.ttf': 'font/ttf',
};

// How long a wait for something the page or a helper must do may last before the test fails
// as hung. Only a hang guard: every wait below ends as soon as what it waits for happens, so a
// slow or loaded machine makes a test slower, never wrong.
export const HANG_GUARD_MS = 120000;

// The first instant of every test's page clock.
export const T0 = Date.parse('2026-03-02T10:00:00Z');

function serveUi() {
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const rel = decodeURIComponent(url.pathname === '/' ? '/index.html' : url.pathname);
    const file = path.join(UI_DIR, path.normalize(rel));
    if (!file.startsWith(UI_DIR + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// A failure the bridge answers with: fail('text') as a handler's result.
export function fail(text) {
  return { __fail: String(text) };
}

// The answers of a device with nothing saved, for the commands every start-up makes.
export function defaultHandlers() {
  return {
    tarnssh_available: false,
    tarnssh_bundled: false,
    wg_load_config: null,
    wg_tunnel_status: { running: false, peers: [], restarts: 0, relay_connected: false },
    tarn_load_settings: {
      desktop_notifications: false, show_ui_at_login: false, stay_connected_after_quitting: true,
      reconnect_on_network_change: true, accept_peer_routes: true, advertise_own_routes: true,
      block_inbound_traffic: false, block_lan_access: true, relay_only: false, exit_node: null,
      admin_server_url: null, ipv6_peer_paths: true, mesh_mtu: 1420,
    },
    tarn_save_settings: null,
    tarn_autostart_supported: false,
    tarn_autostart_status: false,
    tarn_config_folder: '/home/user/.local/share/tarnwick',
    tarn_log_path: '/opt/tarnwick/tarnwick.log',
    tarn_client_version: '0.18.0',
    tarn_server_version: null,
    tarn_control_status: { connected: true, down_since: null, last_error: null },
    tarn_device_login_expires_at: null,
    tarn_list_profiles: [
      { id: 'default', name: 'Default', active: true, enrolled: false, server_url: null, tunnel_address: null },
    ],
    ui_show_window: null,
    admin_oidc_info: { enabled: false, name: null },
  };
}

export const ENROLLED_CONFIG = {
  listen_port: 51820,
  tunnel_address: '100.64.0.7',
  tunnel_prefix: 10,
  server_url: 'http://127.0.0.1:8787',
  device_id: 'dev-7',
  stun_port: 8788,
  auto_connect: true,
};

export function peer(name, overrides = {}) {
  return {
    public_key_b64: Buffer.alloc(32, name.length).toString('base64'),
    device_name: name,
    os: 'linux',
    endpoint: '127.0.0.1:51821',
    tunnel_ip: '100.64.0.9',
    handshake_complete: true,
    last_handshake_secs_ago: 3,
    tx_bytes: 10,
    rx_bytes: 20,
    rtt_ms: 4,
    loss_pct: 0,
    confirmed: true,
    candidates: [],
    ice_state: 'connected',
    relayed: false,
    offers_exit_node: false,
    exit_node_in_use: false,
    ...overrides,
  };
}

// Starts a program that prints one JSON line on stdout once it serves and that ends when its
// standard input closes; answers {child, info}.
async function startReady(program, args, env = process.env) {
  const child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const lines = createInterface({ input: child.stdout });
  const first = await Promise.race([
    new Promise((resolve) => lines.once('line', resolve)),
    exited.then((code) => { throw new Error(`${program} ended with ${code} before it was ready`); }),
  ]);
  lines.close();
  child.stdout.resume();
  return { child, exited, info: JSON.parse(first) };
}

async function endReady(started) {
  if (!started) return;
  started.child.stdin.end();
  const timer = setTimeout(() => started.child.kill('SIGKILL'), 5000);
  await started.exited;
  clearTimeout(timer);
}

// The real command dispatcher behind its loopback endpoint, with a configuration folder in a
// temporary HOME. TARNWICK_BRIDGE_ENDPOINT names the program (the build sets it).
export class LoopbackDispatcher {
  static available() {
    return Boolean(process.env.TARNWICK_BRIDGE_ENDPOINT);
  }

  // `extra`: more of the program's environment (the proxy variables, say).
  async start(extra = {}) {
    this.home = await mkdtemp(path.join(os.tmpdir(), 'tarnwick-page-'));
    const env = {
      ...process.env, HOME: this.home, XDG_DATA_HOME: path.join(this.home, 'data'),
      XDG_CONFIG_HOME: path.join(this.home, 'config'), ...extra,
    };
    this.started = await startReady(process.env.TARNWICK_BRIDGE_ENDPOINT, [], env);
    this.url = `http://127.0.0.1:${this.started.info.port}/invoke`;
    this.token = this.started.info.token;
    return this;
  }

  async stop() {
    await endReady(this.started);
    if (this.home) await rm(this.home, { recursive: true, force: true });
  }

  // The shell bridge's reply: {ok: true, value} or {ok: false, error}.
  async invoke(cmd, args, token = this.token) {
    const res = await fetch(this.url, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'x-tarnwick-token': token },
      body: JSON.stringify({ cmd, args }),
    });
    if (!res.ok) return { ok: false, error: `bridge endpoint answered ${res.status}` };
    return res.json();
  }
}

// The admin API double (tests/doubles/admin_server.py) on loopback, with its fault scripts.
export class AdminDouble {
  async start() {
    const script = path.resolve(here, '../doubles/admin_server.py');
    this.started = await startReady('/usr/bin/python3', [script, '--exit-on-stdin-eof']);
    this.serverUrl = this.started.info.server_url;
    this.control = `http://127.0.0.1:${this.started.info.control_port}/control`;
    return this;
  }

  async stop() {
    await endReady(this.started);
  }

  async post(what, body) {
    const res = await fetch(`${this.control}/${what}`, { method: 'POST', body: JSON.stringify(body) });
    if (!res.ok) throw new Error(`admin double ${what}: ${res.status} ${await res.text()}`);
  }

  // The next replies to method + path, in order: {status, json, body, delay, reset}.
  script(method, pathName, ...responses) {
    return this.post('script', { method, path: pathName, responses });
  }

  clear() {
    return this.post('clear', {});
  }

  async requests() {
    const res = await fetch(`${this.control}/requests?after=0`);
    return (await res.json()).requests;
  }
}

export class Bridge {
  // forward: a LoopbackDispatcher that answers every command without a script; the start-up
  // defaults are then not scripted either.
  constructor(handlers, { forward = null } = {}) {
    this.forward = forward;
    this.handlers = forward ? { ...handlers } : { ...defaultHandlers(), ...handlers };
    this.calls = []; // {cmd, args}
    this.windowOps = [];
    this.waiters = [];
    this.inFlight = 0;
    this.holding = 0; // answers held by hold(): in flight, but the page is not waiting on us
    this.windowHandlers = { is_maximized: false };
  }

  set(cmd, answer) {
    this.handlers[cmd] = answer;
  }

  // An answer the test gives later: {wait, release}. A handler that returns wait() answers
  // what release(answer) is given; meanwhile the page counts as idle for settle().
  held() {
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    const wait = async () => {
      this.holding += 1;
      try {
        return await gate;
      } finally {
        this.holding -= 1;
      }
    };
    return { wait, release };
  }

  // Holds the next answers of cmd until the returned release(answer) is called.
  hold(cmd) {
    const { wait, release } = this.held();
    this.handlers[cmd] = wait;
    return release;
  }

  // The same for an operation of the window interface.
  holdWindow(op) {
    const { wait, release } = this.held();
    this.windowHandlers[op] = wait;
    return release;
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  names() {
    return this.calls.map((c) => c.cmd);
  }

  async answer(msg) {
    this.inFlight += 1;
    try {
      return await this.answerNow(msg);
    } finally {
      this.inFlight -= 1;
    }
  }

  async answerNow({ cmd, args }) {
    this.calls.push({ cmd, args });
    for (const w of [...this.waiters]) w();
    let answer = this.handlers[cmd];
    if (answer === undefined && this.forward) return this.forward.invoke(cmd, args);
    if (answer === undefined) return { ok: false, error: `Command ${cmd} not found` };
    try {
      if (typeof answer === 'function') answer = await answer(args, this.callsOf(cmd).length);
    } catch (e) {
      return { ok: false, error: String(e) };
    }
    if (answer && typeof answer === 'object' && '__fail' in answer) return { ok: false, error: answer.__fail };
    return { ok: true, value: answer === undefined ? null : structuredClone(answer) };
  }

  // The shell's window interface and scoped command runner: answers per op in windowHandlers.
  async answerWindow(msg) {
    this.windowOps.push(msg);
    this.inFlight += 1;
    try {
      let answer = this.windowHandlers[msg.op];
      if (typeof answer === 'function') answer = await answer(msg.args);
      if (answer && typeof answer === 'object' && '__fail' in answer) return { ok: false, error: answer.__fail };
      return { ok: true, value: answer === undefined ? null : answer };
    } catch (e) {
      return { ok: false, error: String(e) };
    } finally {
      this.inFlight -= 1;
    }
  }

  // Waits until cmd has been called count times.
  async waitForCall(cmd, count = 1, timeoutMs = HANG_GUARD_MS) {
    const deadline = Date.now() + timeoutMs;
    while (this.callsOf(cmd).length < count) {
      if (Date.now() > deadline) {
        throw new Error(`${cmd} called ${this.callsOf(cmd).length} times, wanted ${count}; calls: ${this.names().join(', ')}`);
      }
      await new Promise((resolve) => {
        const t = setTimeout(resolve, 20);
        this.waiters.push(() => { clearTimeout(t); resolve(); });
      });
      this.waiters = [];
    }
    return this.callsOf(cmd)[count - 1];
  }
}

// The page lab of a test file: the web interface served from loopback and a browser, one
// context and page per test. Under run.sh the browser is the run's shared one (run.sh starts
// it once and names it in TARNWICK_UI_BROWSER), so a file pays no browser start of its own;
// a file run on its own, or a benchmark, launches its own.
export class PageLab {
  async start() {
    this.server = await serveUi();
    this.base = `http://127.0.0.1:${this.server.address().port}/`;
    const shared = process.env[BROWSER_ENDPOINT];
    this.browser = shared ? await chromium.connect(shared) : await launchBrowser();
  }

  // Of a shared browser, closes this file's contexts and lets the browser go on.
  async stop() {
    await this.browser?.close();
    await new Promise((resolve) => this.server?.close(resolve));
  }

  // Opens the page with the bridge stand-in in place before the page script runs.
  // storage: local storage entries set before the first paint.
  // clock: false leaves the page on real time (benchmarks measure with it).
  async open(bridge, { storage = {}, windowInterface = true, waitFor = 'tarn_autostart_supported', clock = true } = {}) {
    const context = await this.browser.newContext({ viewport: { width: 820, height: 620 } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: this.base.slice(0, -1) });
    const page = await context.newPage();
    bridges.set(page, bridge);
    page.on('pageerror', (e) => { bridge.pageErrors = [...(bridge.pageErrors || []), String(e)]; });
    // Installed a minute early so that the pause lands on T0 however slow the machine is.
    if (clock) {
      await page.clock.install({ time: T0 - 60000 });
      await page.clock.pauseAt(T0);
    }
    await page.exposeFunction('__tarnwickBridge', (msg) => bridge.answer(msg));
    await page.exposeFunction('__tarnwickWindow', (msg) => bridge.answerWindow(msg));
    await page.addInitScript(({ storage: entries, windowInterface: withWindow }) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
      const handlers = { tarnwick: { postMessage: (msg) => window.__tarnwickBridge(msg) } };
      if (withWindow) handlers.tarnwickWindow = { postMessage: (msg) => window.__tarnwickWindow(msg) };
      window.webkit = { messageHandlers: handlers };
    }, { storage, windowInterface });
    await page.goto(this.base);
    if (waitFor) await bridge.waitForCall(waitFor);
    await settle(page);
    return page;
  }
}

// Lets the page's pending promises and bridge round trips finish without moving its clock:
// returns once the bridge has been idle, with no new call, for a few page tasks in a row.
// (A message-channel task: the page's timers and animation frames belong to the fake clock.)
// Answers held by the test (Bridge.hold) do not count as work in flight: the page is idle
// while it waits for them.
const bridges = new WeakMap();

export async function settle(page, quietRounds = 3) {
  const bridge = bridges.get(page);
  let quiet = 0;
  let seen = -1;
  const deadline = Date.now() + HANG_GUARD_MS;
  while (quiet < quietRounds) {
    if (Date.now() > deadline) {
      throw new Error(`the page never settled; calls: ${bridge ? bridge.names().join(', ') : '(no bridge)'}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 5));
    await page.evaluate(() => new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(0);
    }));
    const calls = bridge ? bridge.calls.length : 0;
    const idle = !bridge || bridge.inFlight === bridge.holding;
    quiet = idle && calls === seen ? quiet + 1 : 0;
    seen = calls;
  }
}

// Polls until check() returns a truthy value, and returns it.
export async function eventually(check, what = 'condition', timeoutMs = HANG_GUARD_MS) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// Moves the page's clock on and lets the work it started finish.
export async function advance(page, ms) {
  await page.clock.runFor(ms);
  await settle(page);
}

// Saves a screenshot of the page under TARNWICK_ARTEFACTS (the build's artefacts folder),
// for a person to look at; nowhere when the variable is not set.
export async function screenshot(page, name) {
  const folder = process.env.TARNWICK_ARTEFACTS;
  if (!folder) return;
  await mkdir(folder, { recursive: true });
  await page.screenshot({ path: path.join(folder, name) });
}

export async function text(page, id) {
  return (await page.locator('#' + id).textContent()) ?? '';
}

// Rendered (not display: none here or above), even while empty and so of no size.
export async function visible(page, id) {
  return page.evaluate((i) => document.getElementById(i).checkVisibility(), id);
}

// What of the shown view reaches past the inside of its card (outside cards, of the content
// area): each visible button, select and input, row menus included, by its text and its card,
// with how far; and each card, or the content area, that would scroll sideways. Empty when
// everything is in place.
export function outsideTheirCards(page) {
  return page.evaluate(() => {
    const content = document.querySelector('.content');
    // Client sizes are in the page's own pixels, rectangles in the window's: the page is zoomed.
    const inside = (box) => {
      const r = box.getBoundingClientRect();
      const zoom = r.width / box.offsetWidth;
      return { left: r.left + box.clientLeft * zoom, right: r.left + (box.clientLeft + box.clientWidth) * zoom };
    };
    const name = (node) => (node.textContent.trim() || node.getAttribute('aria-label') || node.placeholder || node.id || node.tagName);
    const found = [];
    const view = document.querySelector('.view.active');
    for (const node of view.querySelectorAll('button, select, input:not([type="hidden"])')) {
      if (!node.checkVisibility()) continue;
      const r = node.getBoundingClientRect();
      if (r.width === 0) continue;
      const card = node.closest('.card') || content;
      const edge = inside(card);
      const past = Math.max(edge.left - r.left, r.right - edge.right);
      if (past > 0.5) found.push(`${name(node)} past ${card.id || card.className} by ${Math.round(past)} px`);
    }
    for (const box of [content, ...view.querySelectorAll('.card')]) {
      if (box.checkVisibility() && box.scrollWidth > box.clientWidth) {
        found.push(`${box.id || box.className} scrolls sideways by ${box.scrollWidth - box.clientWidth} px`);
      }
    }
    return found;
  });
}

// Signs in as an administrator on the sign-in card of one admin page (view name, card prefix).
export async function signInOn(page, view, prefix = view, username = 'root', password = 'pw') {
  await page.click(`.nav-item[data-view="${view}"]`);
  const card = page.locator(`#${prefix}LoginPrompt`);
  await card.locator('.admin-login-username').fill(username);
  await card.locator('.admin-login-password').fill(password);
  await card.locator('.admin-login-btn').click();
  return card;
}

// A test file that drives the pages through the real dispatcher: the page lab, the loopback
// endpoint and the admin double started before its tests and stopped after them, and the
// page opened on one admin page signed in as the double's administrator. `skip` names why
// the file cannot run when the build did not make the endpoint.
export function loopbackSuite() {
  const skip = LoopbackDispatcher.available() ? false : 'TARNWICK_BRIDGE_ENDPOINT is not set (the build sets it)';
  const lab = new PageLab();
  const loop = new LoopbackDispatcher();
  const admin = new AdminDouble();
  before(async () => {
    if (skip) return;
    await Promise.all([lab.start(), loop.start(), admin.start()]);
  });
  after(async () => {
    if (skip) return;
    await Promise.all([lab.stop(), loop.stop(), admin.stop()]);
  });
  // Only the saved configuration is scripted (an enrolment with the double as server); every
  // other command goes through the loopback endpoint.
  async function openSignedIn(view, waitFor) {
    await admin.clear();
    const bridge = new Bridge({
      wg_load_config: { ...ENROLLED_CONFIG, server_url: admin.serverUrl, auto_connect: false },
    }, { forward: loop });
    const page = await lab.open(bridge);
    await signInOn(page, view, view, 'admin', 'secret-pw');
    await bridge.waitForCall(waitFor);
    await settle(page);
    return { bridge, page };
  }
  return { skip, lab, loop, admin, openSignedIn };
}
