// The admin pages against the real command dispatcher: the page's commands go through the
// loopback endpoint to tarnwick_app and from there to the admin API double, whose fault
// scripts make the server fail. Only the saved configuration is scripted (an enrolment with
// the double as server), so the error texts the pages show are the real commands' texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { connect } from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { eventually, loopbackSuite, outsideTheirCards, settle, signInOn, text, visible } from './harness.mjs';

const run = promisify(execFile);
const { skip, lab, loop, admin, openSignedIn } = loopbackSuite();

const json = (value) => ({ json: value });
const fault = (status, error) => ({ status, json: { error } });

// Shows the page again from the sidebar, which renders it afresh.
async function reopen(page, view) {
  await page.click(`.nav-item[data-view="${view}"]`);
  await settle(page);
}

const banner = async (page) => [await text(page, 'bannerMessage'), await text(page, 'bannerDetail')];

test('the endpoint answers only with the run\'s token, and a page cannot call it itself', { skip }, async () => {
  assert.deepEqual(await loop.invoke('tarn_client_version', {}), { ok: true, value: '0.18.0' });
  assert.deepEqual(await loop.invoke('no_such_command', {}), { ok: false, error: 'Command no_such_command not found' });
  const wrong = loop.token.slice(0, -1) + (loop.token.endsWith('A') ? 'B' : 'A');
  for (const token of [wrong, '', loop.token + 'x']) {
    assert.deepEqual(await loop.invoke('tarn_client_version', {}, token), { ok: false, error: 'bridge endpoint answered 403' });
  }
  // Only POST /invoke, and bodies of at most 1 MiB.
  const post = (target, body) => fetch(new URL(target, loop.url), { method: 'POST', headers: { 'x-tarnwick-token': loop.token }, body });
  assert.equal((await post('/other', '{}')).status, 404);
  // A head that announces too much is refused before any of the body is read.
  const head = await new Promise((resolve, reject) => {
    const socket = connect(new URL(loop.url).port, '127.0.0.1');
    let got = '';
    socket.on('data', (d) => { got += d; });
    socket.on('end', () => resolve(got.split('\r\n')[0]));
    socket.on('error', reject);
    socket.write(`POST /invoke HTTP/1.1\r\nHost: x\r\nX-Tarnwick-Token: ${loop.token}\r\nContent-Length: ${1024 * 1024 + 1}\r\n\r\n`);
  });
  assert.equal(head, 'HTTP/1.1 413 Content Too Large');
  assert.deepEqual(await (await post('/invoke', 'not json')).json(), { ok: false, error: 'Command  not found' });
  // The browser asks before a call with a custom header; the endpoint grants no other origin.
  const page = await lab.browser.newPage();
  await page.goto(lab.base);
  const outcome = await page.evaluate(async ({ url, token }) => {
    try {
      const res = await fetch(url, { method: 'POST', headers: { 'x-tarnwick-token': token }, body: '{"cmd":"tarn_client_version"}' });
      return `answered ${res.status}`;
    } catch (e) {
      return e.name;
    }
  }, { url: loop.url, token: loop.token });
  assert.equal(outcome, 'TypeError');
  await page.close();
});

test('peers page: the real device list, then a 500, a 403, a reset and an expired session from the server', { skip }, async () => {
  const { page } = await openSignedIn('peers', 'admin_list_devices');
  const rowOf = (name) => page.locator('#peersTableBody tr', { hasText: name });
  await eventually(async () => (await rowOf('laptop').count()) === 1, 'the device of the double');
  const listed = (await admin.requests()).filter((r) => r.target === '/admin/devices');
  assert.ok(listed.length >= 1);
  assert.ok(listed[0].headers.some(([k, v]) => k.toLowerCase() === 'authorization' && /^Bearer \S+$/.test(v)),
    'the token of the real sign-in is sent');

  await admin.script('GET', '/admin/devices', fault(500, 'database down'));
  await reopen(page, 'peers');
  assert.deepEqual(await banner(page), ['Failed to load devices: request failed (500 Internal Server Error): {"error":"database down"}', '']);
  assert.equal(await rowOf('laptop').count(), 1, 'the last table stays');

  await admin.script('GET', '/admin/devices', fault(403, 'read-only token'));
  await reopen(page, 'peers');
  assert.equal(await text(page, 'bannerMessage'), 'Failed to load devices: request failed (403 Forbidden): {"error":"read-only token"}');

  // Twice: a request on a reused connection that breaks before any answer is sent once more.
  await admin.script('GET', '/admin/devices', { reset: 'before' }, { reset: 'before' });
  await reopen(page, 'peers');
  assert.equal(await text(page, 'bannerMessage'), `Failed to load devices: the connection to the server at ${new URL(admin.serverUrl).host} broke off - the request may have reached it`);

  await admin.script('PATCH', '/admin/devices/d1', { status: 401, json: { error: 'session expired' } });
  await rowOf('laptop').getByRole('button', { name: 'Disconnect' }).click();
  await settle(page);
  assert.deepEqual(await banner(page), ['Session expired', 'Log in again to update device.']);
  assert.equal(await visible(page, 'peersLoginPrompt'), true);
  assert.equal(await visible(page, 'adminSessionFoot'), false);
  await page.context().close();
});

test('at the window\'s narrowest (680 px) no page has a button, field or row menu outside its card, nor scrolls sideways', { skip }, async () => {
  const { page } = await openSignedIn('peers', 'admin_list_devices');
  // The server's lists as a real mesh has them: hyphenated device names, a longer group, a
  // directory name written without spaces. Every page that lists devices gets these.
  const device = (id, name, extra = {}) => ({
    id, device_name: name, public_key_b64: id.padEnd(43, 'A') + '=', tunnel_ip: '100.64.0.' + (10 + name.length),
    last_seen_at: 1700000000, principal_type: 'human', group_name: 'engineering', created_at: 1700000000,
    platform: 'linux', revoked: false, approved: true, owner_username: 'alice', ...extra,
  });
  const devices = [
    device('d1', 'marks-macbook-pro', { client_version: '0.18.0' }), device('d2', 'build-server-03'),
    device('d3', 'edge-router-in-the-basement-01', { approved: false }), device('d4', 'laptop', { revoked: true, platform: 'windows' }),
  ];
  const dn = 'cn=platform-engineering,ou=groups,dc=corp,dc=example,dc=com';
  await admin.script('GET', '/admin/devices', ...Array(20).fill(json(devices)));
  await admin.script('GET', '/admin/ldap-group-map', json([{ id: 1, ldap_group_dn: dn, device_group: 'engineering', priority: 10, created_at: 1700000000 }]));
  await admin.script('GET', '/admin/ldap-user-group-map', json([{ id: 1, ldap_group_dn: dn, user_group: 'platform-engineering', created_at: 1700000000 }]));
  await page.setViewportSize({ width: 680, height: 620 });
  const found = [];
  const look = async (where) => {
    await settle(page);
    for (const line of await outsideTheirCards(page)) found.push(`${where}: ${line}`);
  };
  // Each tab of the shown page in turn.
  const lookAtTabs = async (where) => {
    const tabs = page.locator('.view.active [role="tab"]');
    for (let i = 0; i < await tabs.count(); i++) {
      if (!(await tabs.nth(i).isVisible())) continue;
      await tabs.nth(i).click();
      await look(`${where} > ${(await tabs.nth(i).textContent()).trim()}`);
    }
  };
  const views = await page.$$eval('.nav-item[data-view]:not(:disabled)', (items) => items.map((i) => i.dataset.view));
  for (const view of views) {
    await reopen(page, view);
    await look(view);
    await lookAtTabs(view);
    if (view === 'networks') {
      await page.click('#view-networks .clickable-row');
      await look('network');
      await lookAtTabs('network');
    }
  }
  assert.ok(['peers', 'reverse-proxy', 'users', 'settings'].every((v) => views.includes(v)), views.join(' '));
  assert.deepEqual(found, []);
  await page.context().close();
});

test('users page: an expired session on a load, the server refusing a delete', { skip }, async () => {
  const { page } = await openSignedIn('users', 'admin_list_users');
  const names = () => page.$$eval('#usersTableBody tr', (rows) => rows.map((r) => r.cells[0].innerText));
  assert.deepEqual(await names(), ['alice', 'bob']);

  await admin.script('GET', '/admin/users', { status: 401, body: 'token expired' });
  await reopen(page, 'users');
  assert.equal(await visible(page, 'usersLoginPrompt'), true, 'back to the sign-in card');
  assert.equal(await visible(page, 'usersTableBody'), false);
  assert.doesNotMatch(await text(page, 'bannerMessage'), /^Failed to load users/, 'a load says nothing further');

  await signInOn(page, 'users', 'users', 'admin', 'secret-pw');
  await eventually(async () => (await names()).length === 2, 'the roster again');
  await admin.script('DELETE', '/admin/users/u1', fault(409, 'cannot delete the last administrator'));
  await page.getByRole('button', { name: 'More actions for alice' }).click();
  await page.click('#rowMenuPanel .row-menu-item:text("Delete User")');
  await page.click('#confirmOkBtn');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'),
    'Failed to delete user: request failed (409 Conflict): {"error":"cannot delete the last administrator"}');

  await admin.script('GET', '/admin/users', { status: 500, body: 'boom' });
  await reopen(page, 'users');
  assert.equal(await text(page, 'bannerMessage'), 'Failed to load users: request failed (500 Internal Server Error): boom');
  await page.context().close();
});

test('tokens and service accounts: server failures in the card, its dialogs and the sign-in', { skip }, async () => {
  const { page } = await openSignedIn('users', 'admin_list_api_tokens');
  await eventually(async () => (await page.locator('#apiTokensBody tr').count()) === 1, 'the own token of the double');

  await admin.script('GET', '/admin/api-tokens', fault(500, 'store offline'));
  await reopen(page, 'users');
  assert.equal(await text(page, 'bannerMessage'), 'Failed to load API tokens: request failed (500 Internal Server Error): {"error":"store offline"}');
  assert.equal(await visible(page, 'apiTokensCard'), true);

  await admin.script('GET', '/admin/api-tokens', { status: 404, body: 'not found' });
  await reopen(page, 'users');
  assert.equal(await visible(page, 'apiTokensCard'), false, 'a server without tokens');

  await admin.script('POST', '/admin/service-accounts', fault(403, 'only administrators make service accounts'));
  await page.click('#addServiceAccountBtn');
  await page.fill('#serviceAccountName', 'terraform');
  await page.click('#serviceAccountCreateBtn');
  await settle(page);
  assert.equal(await text(page, 'serviceAccountStatus'), 'only administrators make service accounts');

  await page.fill('#serviceAccountName', 'terraform');
  await page.click('#serviceAccountCreateBtn');
  await page.locator('#serviceTokensModal').waitFor({ state: 'visible' });
  await admin.script('DELETE', '/admin/service-accounts/sa-1/tokens/6', fault(500, 'token store offline'));
  await page.locator('#serviceTokensBody button').first().click();
  await page.click('#confirmOkBtn');
  await settle(page);
  assert.equal(await text(page, 'serviceTokensStatus'), 'token store offline');
  await page.click('#serviceTokensCloseBtn');

  // A server that stops answering: the sign-in gives up after its own limit.
  await page.click('#adminSignOutBtn');
  await settle(page);
  await admin.script('POST', '/login', { delay: 30, json: { token: 'late', role: 'admin' } });
  await signInOn(page, 'users', 'users', 'admin', 'secret-pw');
  await eventually(async () => (await text(page, 'bannerMessage')).startsWith('Login failed'), 'the sign-in to time out');
  assert.equal(await text(page, 'bannerMessage'), `Login failed: the server at ${new URL(admin.serverUrl).host} did not answer in time`);
  assert.equal(await visible(page, 'usersLoginPrompt'), true);
  await page.context().close();
});

test('second factor: the QR code on the page decodes to the set-up link; refusals of the set-up and of a code', { skip }, async () => {
  const { page } = await openSignedIn('users', 'admin_mfa_status');
  await admin.script('POST', '/admin/me/mfa/setup', fault(403, 'directory accounts set up 2FA there'));
  await page.click('#mfaSetUpBtn');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Could not start 2FA sign-in set-up: directory accounts set up 2FA there');
  assert.equal(await visible(page, 'mfaSetupModal'), false);

  await page.click('#mfaSetUpBtn');
  await page.locator('#mfaSetupModal').waitFor({ state: 'visible' });
  const src = await page.getAttribute('#mfaQr img', 'src');
  const prefix = 'data:image/svg+xml;charset=utf-8,';
  assert.ok(src.startsWith(prefix), src.slice(0, 40));
  const dir = await mkdtemp(path.join(os.tmpdir(), 'tarnwick-qr-'));
  try {
    await writeFile(path.join(dir, 'qr.svg'), decodeURIComponent(src.slice(prefix.length)));
    // Scaled up so that every module is several pixels wide for the decoder.
    await run('rsvg-convert', ['--zoom', '4', '--background-color', 'white', '-o', path.join(dir, 'qr.png'), path.join(dir, 'qr.svg')]);
    const { stdout } = await run('zbarimg', ['--quiet', '--raw', path.join(dir, 'qr.png')]);
    assert.equal(stdout.trim(), 'otpauth://totp/Tarnwick:alice?secret=JBSWY3DPEHPK3PXP&issuer=Tarnwick');
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
  assert.equal(await page.inputValue('#mfaSecret'), 'JBSW Y3DP EHPK 3PXP');

  // A code the server refuses keeps the dialog open with its words; the next one turns it on.
  await admin.script('POST', '/admin/me/mfa/enable', fault(400, 'wrong code'));
  await page.fill('#mfaSetupCode', '000000');
  await page.click('#mfaSetupSubmitBtn');
  await settle(page);
  assert.equal(await text(page, 'mfaSetupStatus'), 'wrong code');
  assert.equal(await visible(page, 'mfaSetupModal'), true);
  await page.fill('#mfaSetupCode', '123456');
  await page.click('#mfaSetupSubmitBtn');
  await page.locator('#recoveryCodesModal').waitFor({ state: 'visible' });
  assert.equal(await text(page, 'recoveryCodesList'), 'aaaa-1111\nbbbb-2222');
  assert.equal(await text(page, 'bannerMessage'), '2FA sign-in is on.');
  assert.equal(await page.locator('#mfaQr img').count(), 0, 'the image and key leave the page');
  const enabled = (await admin.requests()).filter((r) => r.target === '/admin/me/mfa/enable').map((r) => JSON.parse(r.body));
  assert.deepEqual(enabled, [{ code: '000000' }, { code: '123456' }]);
  await page.context().close();
});

test('a silent admin server holds only its own page: the overview, the settings and the tunnel switch still answer', { skip }, async () => {
  const { bridge, page } = await openSignedIn('networks', 'admin_list_networks');
  // What the real dispatcher has answered, in order, each with how many admin calls were
  // still waiting at that moment. Once the server is silent, a waiting admin call is one it
  // holds (the page may have made it just before, its load being under way).
  const answered = [];
  let waiting = 0;
  const forward = loop.invoke;
  loop.invoke = async (cmd, args, token) => {
    const adminCall = cmd.startsWith('admin_');
    if (adminCall) waiting += 1;
    try {
      return await forward.call(loop, cmd, args, token);
    } finally {
      if (adminCall) waiting -= 1;
      answered.push({ cmd, waiting });
    }
  };
  const answersWhileWaiting = (cmd) => answered.filter((a) => a.cmd === cmd && a.waiting > 0).length;
  try {
    // From now on the server takes every request and never answers: the Networks page, shown
    // again, waits on it (so the page never settles while it waits).
    await admin.script(null, null, ...Array(32).fill({ delay: 3600 }));
    await page.click('.nav-item[data-view="networks"]');
    await eventually(() => waiting > 0, 'the Networks page waiting on the server');

    // The overview shows; with no tunnel up it asks nothing of the backend.
    await page.click('.nav-item[data-view="overview"]');
    await eventually(async () => (await text(page, 'connectionLabel')) === 'Not connected', 'the overview');

    // The settings load answers: a value saved meanwhile shows on the page.
    const loaded = await loop.invoke('tarn_load_settings', {});
    assert.equal(loaded.ok, true);
    const saved = await loop.invoke('tarn_save_settings', { settings: { ...loaded.value, admin_server_url: 'http://10.9.8.7:8787' } });
    assert.equal(saved.ok, true);
    assert.equal(answersWhileWaiting('tarn_load_settings'), 1);
    assert.equal(answersWhileWaiting('tarn_save_settings'), 1);
    await page.click('.nav-item[data-view="settings"]');
    await eventually(async () => (await page.inputValue('#adminServerUrlInput')) === 'http://10.9.8.7:8787', 'the settings on the page');

    // The tunnel switch: on (the start and the running status are scripted, since this
    // process brings no tunnel up), then off through the real stop, after which the status
    // says so (the page clears a "Disconnected" banner that the status contradicts).
    bridge.set('wg_start_tunnel', null);
    bridge.set('wg_tunnel_status', () => ({
      running: bridge.callsOf('wg_stop_tunnel').length === 0, peers: [], restarts: 0, relay_connected: false,
    }));
    await page.click('.nav-item[data-view="overview"]');
    await page.click('#connectSwitch');
    await eventually(async () => (await text(page, 'connectionLabel')) === 'Connected', 'connected');
    await page.click('#connectSwitch');
    await eventually(async () => (await text(page, 'bannerMessage')) === 'Disconnected', 'the stop answered');
    assert.equal(answersWhileWaiting('wg_stop_tunnel'), 1, 'the stop answered while the Networks page still waits');
    assert.equal(await page.locator('#connectSwitch').isDisabled(), false);
  } finally {
    loop.invoke = forward;
    await admin.clear();
    await page.context().close();
  }
});
