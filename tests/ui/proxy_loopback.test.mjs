// The admin pages behind Debian's tinyproxy, through the real dispatcher to the admin API
// double: an error page that comes back through the proxy (here a path its filter refuses,
// with no Via to say the page is the proxy's own) reaches the banner and the "Not loaded" line
// as a short text that names the server with the proxy beside it, never as its page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {
  AdminDouble, Bridge, ENROLLED_CONFIG, LoopbackDispatcher, PageLab, eventually, settle, signInOn, text,
} from './harness.mjs';

const skip = LoopbackDispatcher.available() ? false : 'TARNWICK_BRIDGE_ENDPOINT is not set (the build sets it)';
const lab = new PageLab();
const loop = new LoopbackDispatcher();
const admin = new AdminDouble();
let proxy = null;
let proxyPort = 0;
let dir = null;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// tinyproxy on loopback, refusing every URL with /admin/routes in it.
async function startProxy() {
  dir = await mkdtemp(path.join(os.tmpdir(), 'tarnwick-proxy-page-'));
  proxyPort = await freePort();
  await writeFile(path.join(dir, 'filter'), '/admin/routes\n');
  await writeFile(path.join(dir, 'tinyproxy.conf'), [
    `Port ${proxyPort}`, 'Listen 127.0.0.1', 'Timeout 30', 'Allow 127.0.0.1', 'LogLevel Info',
    `Filter "${path.join(dir, 'filter')}"`, 'FilterURLs On', '',
  ].join('\n'));
  proxy = spawn('tinyproxy', ['-d', '-c', path.join(dir, 'tinyproxy.conf')], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  proxy.stdout.on('data', (d) => { log += d; });
  proxy.stderr.on('data', (d) => { log += d; });
  await eventually(async () => log.includes('Accepting connections'), 'tinyproxy to listen', 20000);
}

before(async () => {
  if (skip) return;
  await Promise.all([lab.start(), admin.start(), startProxy()]);
  await loop.start({ http_proxy: `http://127.0.0.1:${proxyPort}`, no_proxy: '', NO_PROXY: '' });
});
after(async () => {
  if (skip) return;
  proxy?.kill();
  await Promise.all([lab.stop(), loop.stop(), admin.stop()]);
  if (dir) await rm(dir, { recursive: true, force: true });
});

test('an error page through the proxy is shown as a short text naming the server and the proxy', { skip }, async () => {
  const bridge = new Bridge({
    wg_load_config: { ...ENROLLED_CONFIG, server_url: admin.serverUrl, auto_connect: false },
  }, { forward: loop });
  const page = await lab.open(bridge);
  // The sign-in goes through the proxy to the double.
  await signInOn(page, 'routes', 'routes', 'admin', 'secret-pw');
  await bridge.waitForCall('admin_list_routes');
  await settle(page);
  const server = new URL(admin.serverUrl).host;
  const said = `the server at ${server} answered 403 Forbidden through the proxy at 127.0.0.1:${proxyPort}: Filtered`;
  await eventually(async () => (await text(page, 'bannerMessage')).startsWith('Failed to load routes'), 'the failed load');
  assert.equal(await text(page, 'bannerMessage'), `Failed to load routes: ${said}`);
  const note = await page.locator('#routesContent > .stale-note').textContent();
  assert.equal(note, `Not loaded - ${said}`);
  for (const shown of [await text(page, 'bannerMessage'), note]) assert.doesNotMatch(shown, /[<>]/);
  await page.context().close();
});
