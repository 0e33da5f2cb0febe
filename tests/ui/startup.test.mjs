// The start-up sequence, themes and zoom.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageLab, Bridge, ENROLLED_CONFIG, fail, advance, settle, text, visible, peer } from './harness.mjs';

const lab = new PageLab();
before(() => lab.start());
after(() => lab.stop());

const RUNNING = { running: true, peers: [peer('alpha')], restarts: 0, relay_connected: false };

test('nothing saved: the window is shown and nothing connects', async () => {
  const bridge = new Bridge();
  const page = await lab.open(bridge);
  await bridge.waitForCall('ui_show_window');
  await settle(page);
  const names = bridge.names();
  assert.equal(names[0], 'tarnssh_available');
  const order = ['wg_load_config', 'wg_tunnel_status', 'tarn_load_settings', 'ui_show_window'].map((c) => names.indexOf(c));
  assert.deepEqual([...order].sort((a, b) => a - b), order, names.join(', '));
  assert.equal(bridge.callsOf('wg_start_tunnel').length, 0);
  assert.equal(await text(page, 'connectionLabel'), 'Not connected');
  assert.equal(await page.locator('#connectSwitch').isDisabled(), true);
  assert.equal(await text(page, 'peersEmptyOverview'),
    'No peers yet - use Join Tunnel above to enroll this device with a coordination server.');
  assert.deepEqual(bridge.pageErrors ?? [], []);
  await page.context().close();
});

test('an enrolled profile connects at start and polls the status every 1.5 s', async () => {
  const bridge = new Bridge({ wg_load_config: ENROLLED_CONFIG, wg_start_tunnel: null });
  let running = false;
  bridge.set('wg_start_tunnel', () => { running = true; return null; });
  bridge.set('wg_tunnel_status', () => (running ? RUNNING : { running: false, peers: [], restarts: 0, relay_connected: false }));
  const page = await lab.open(bridge);
  const start = await bridge.waitForCall('wg_start_tunnel');
  assert.equal(start.args.config.tunnel_address, '100.64.0.7');
  assert.equal(start.args.config.server_url, 'http://127.0.0.1:8787');
  await settle(page);
  assert.equal(bridge.callsOf('ui_show_window').length, 0, 'an enrolled device leaves the window to the backend');
  assert.equal(await text(page, 'connectionLabel'), 'Connected');
  assert.equal(await text(page, 'ownTunnelIp'), '100.64.0.7');
  const before = bridge.callsOf('wg_tunnel_status').length;
  // Step by step: a tick while the last request is unanswered sends none.
  for (let i = 0; i < 3; i += 1) await advance(page, 1500);
  assert.equal(bridge.callsOf('wg_tunnel_status').length - before, 3);
  assert.equal(await page.locator('#peerRowsOverview .peer-row').count(), 1);
  assert.match(await page.locator('#peerRowsOverview').textContent(), /alpha100\.64\.0\.9 · connected/);
  assert.equal(await page.locator('#sidebarDot').getAttribute('class'), 'status-dot on');
  await page.context().close();
});

test('start-up cases that must not start a tunnel, and a failed auto-connect', async (t) => {
  const cases = [
    { name: 'auto_connect false', config: { ...ENROLLED_CONFIG, auto_connect: false }, status: null, label: 'Not connected' },
    { name: 'already running', config: ENROLLED_CONFIG, status: RUNNING, label: 'Connected' },
    { name: 'no tunnel address', config: { ...ENROLLED_CONFIG, tunnel_address: null }, status: null, label: 'Not connected' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const bridge = new Bridge({ wg_load_config: c.config, wg_start_tunnel: null });
      if (c.status) bridge.set('wg_tunnel_status', c.status);
      const page = await lab.open(bridge);
      await settle(page);
      assert.equal(bridge.callsOf('wg_start_tunnel').length, 0);
      assert.equal(bridge.callsOf('ui_show_window').length, 0);
      assert.equal(await text(page, 'connectionLabel'), c.label);
      const polls = bridge.callsOf('wg_tunnel_status').length;
      await advance(page, 1500);
      await advance(page, 1500);
      assert.equal(bridge.callsOf('wg_tunnel_status').length - polls, c.status ? 2 : 0, 'polls only a running tunnel');
      await page.context().close();
    });
  }
  await t.test('start fails', async () => {
    const bridge = new Bridge({ wg_load_config: ENROLLED_CONFIG, wg_start_tunnel: fail('failed to create TUN device: busy') });
    const page = await lab.open(bridge);
    await bridge.waitForCall('wg_start_tunnel');
    await settle(page);
    // Said once, on the card, as a connect by hand says it.
    assert.equal(await text(page, 'connectErrorText'), 'Auto-connect failed: failed to create TUN device: busy');
    assert.equal(await visible(page, 'banner'), false);
    assert.equal(await text(page, 'connectionLabel'), 'Not connected');
    await page.context().close();
  });
});

test('a saved theme applies before the first paint; other values leave slate', async (t) => {
  for (const [stored, expected] of [['nebula', 'nebula'], ['Nebula', 'slate'], ['slate', 'slate'], ['pink', 'slate']]) {
    await t.test(stored, async () => {
      const bridge = new Bridge();
      const page = await lab.open(bridge, { storage: { 'tarnwick.theme': stored } });
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), expected);
      const bg = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg').trim());
      assert.equal(bg, expected === 'nebula' ? '#0a0813' : '#0b1d2a');
      await page.context().close();
    });
  }
});

test('the theme chips switch and save the theme; the page is drawn at 92 %', async () => {
  const bridge = new Bridge();
  const page = await lab.open(bridge);
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).zoom), '0.92');
  await page.click('.nav-item[data-view="settings"]');
  assert.equal(await page.getAttribute('.theme-chip[data-theme-choice="slate"]', 'aria-pressed'), 'true');
  await page.click('.theme-chip[data-theme-choice="nebula"]');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'nebula');
  assert.equal(await page.evaluate(() => localStorage.getItem('tarnwick.theme')), 'nebula');
  assert.equal(await page.getAttribute('.theme-chip[data-theme-choice="nebula"]', 'aria-pressed'), 'true');
  assert.equal(await page.getAttribute('.theme-chip[data-theme-choice="slate"]', 'aria-pressed'), 'false');
  assert.match(await page.getAttribute('.theme-chip[data-theme-choice="nebula"]', 'class'), /active/);
  // A reload keeps it.
  await page.reload();
  await bridge.waitForCall('tarn_autostart_supported', 2);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'nebula');
  await page.context().close();
});
