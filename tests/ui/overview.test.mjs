// Enrolment, connect and disconnect with the status poll, and the Overview's cards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageLab, Bridge, ENROLLED_CONFIG, fail, advance, settle, text, visible, peer, T0 } from './harness.mjs';

const lab = new PageLab();
before(() => lab.start());
after(() => lab.stop());

const MANUAL = { ...ENROLLED_CONFIG, auto_connect: false };
const STOPPED = { running: false, peers: [], restarts: 0, relay_connected: false };

async function fillJoin(page) {
  await page.click('#joinTunnelBtn');
  await page.fill('#enrollServerUrl', ' http://127.0.0.1:8787 ');
  await page.fill('#enrollSetupKey', 'SK-123');
  await page.fill('#enrollDeviceName', 'machine-a');
}

test('enrolment that needs a user sign-in and then a second factor', async () => {
  const bridge = new Bridge({
    wg_enroll: (args, n) => {
      if (n === 1) return fail('USER_REQUIRED: this setup key requires you to sign in');
      if (n === 2) return fail('MFA_REQUIRED: enter the code from your authenticator app');
      return { ...ENROLLED_CONFIG };
    },
    admin_oidc_info: { enabled: true, name: 'Example ID' },
    wg_derive_public_key: 'PUB=',
  });
  const page = await lab.open(bridge);
  await fillJoin(page);
  await page.click('#enrollSubmitBtn');
  await bridge.waitForCall('admin_oidc_info');
  await settle(page);
  assert.deepEqual(bridge.callsOf('wg_enroll')[0].args, {
    serverUrl: 'http://127.0.0.1:8787', setupKey: 'SK-123', deviceName: 'machine-a',
    username: null, password: null, mfaCode: null, sso: false,
  });
  assert.equal(await visible(page, 'enrollSignInBlock'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'enrollUsername');
  assert.equal(await text(page, 'bannerMessage'), 'This setup key requires you to sign in.');
  assert.equal(await page.getAttribute('#banner', 'class'), 'info');
  assert.deepEqual(bridge.callsOf('admin_oidc_info').at(-1).args, { serverUrl: 'http://127.0.0.1:8787' });
  assert.equal(await text(page, 'enrollSsoBtn'), 'Sign in with Example ID');
  assert.equal(await visible(page, 'enrollSsoBtn'), true);

  await page.fill('#enrollUsername', ' alice ');
  await page.fill('#enrollPassword', ' pw ');
  await page.click('#enrollSubmitBtn');
  await page.locator('#mfaCodeModal').waitFor({ state: 'visible' });
  assert.equal(await text(page, 'mfaCodeTitle'), '2FA sign-in');
  await page.fill('#mfaCodeInput', ' 123456 ');
  await page.click('#mfaCodeSubmitBtn');
  await bridge.waitForCall('wg_enroll', 3);
  await settle(page);
  assert.deepEqual(bridge.callsOf('wg_enroll')[2].args, {
    serverUrl: 'http://127.0.0.1:8787', setupKey: 'SK-123', deviceName: 'machine-a',
    username: 'alice', password: ' pw ', mfaCode: '123456', sso: false,
  });
  assert.equal(await visible(page, 'addResourceModal'), false);
  assert.equal(await text(page, 'bannerMessage'), 'Enrolled - assigned tunnel address 100.64.0.7');
  assert.equal(await page.getAttribute('#banner', 'class'), 'ok');
  assert.equal(await page.inputValue('#serverUrl'), 'http://127.0.0.1:8787');
  assert.equal(await page.locator('#connectSwitch').isDisabled(), false);
  assert.equal(bridge.callsOf('wg_start_tunnel').length, 0, 'enrolling does not connect');
  await page.context().close();
});

// The backend's join stores the default port for a profile it makes and keeps a saved one; a
// port the person chose in the settings before joining (another user's tunnel holds the
// default) is what the profile keeps and what the connect binds.
test('a join keeps the listen port the settings showed before it', async () => {
  const cases = [
    { name: 'chosen before a first join', saved: null, typed: '51999', kept: 51999 },
    { name: 'the default left alone', saved: null, typed: null, kept: 51820 },
    { name: 'a field emptied', saved: null, typed: '', kept: 51820 },
    { name: 'a saved port, joined again', saved: 51830, typed: null, kept: 51830 },
    { name: 'a saved port changed before joining again', saved: 51830, typed: '51840', kept: 51840 },
  ];
  for (const c of cases) {
    let stored = c.saved === null ? null : { ...MANUAL, listen_port: c.saved };
    const bridge = new Bridge({
      wg_load_config: () => stored,
      wg_enroll: () => {
        stored = { ...MANUAL, listen_port: stored ? stored.listen_port : 51820 };
        return stored;
      },
      wg_save_config: ({ config }) => {
        stored = { ...stored, listen_port: config.listen_port };
        return null;
      },
      wg_derive_public_key: 'PUB=',
      wg_start_tunnel: null,
    });
    const page = await lab.open(bridge);
    if (c.typed !== null) {
      await page.click('.nav-item[data-view="settings"]');
      await page.click('.settings-nav-item[data-settings-panel="network"]');
      await page.fill('#listenPort', c.typed);
      await page.click('.nav-item[data-view="overview"]');
    }
    await fillJoin(page);
    await page.click('#enrollSubmitBtn');
    await bridge.waitForCall('wg_enroll');
    await settle(page);
    assert.equal(await page.inputValue('#listenPort'), String(c.kept), c.name);
    assert.equal(stored.listen_port, c.kept, c.name);
    const saves = bridge.callsOf('wg_save_config');
    // Only a port that differs from the join's is saved, and the save keeps the stored secrets.
    if (saves.length > 0) {
      assert.deepEqual(saves.map((call) => [call.args.config.private_key_b64, call.args.config.device_token]),
        [['', null]], c.name);
    }
    await page.click('#connectSwitch');
    await bridge.waitForCall('wg_start_tunnel');
    assert.equal(bridge.callsOf('wg_start_tunnel')[0].args.config.listen_port, c.kept, c.name);
    await page.context().close();
  }
});

test('enrolment: missing fields, a cancelled code, another failure', async () => {
  const bridge = new Bridge({ wg_enroll: fail('MFA_REQUIRED: enter the code from your authenticator app') });
  const page = await lab.open(bridge);
  await page.click('#joinTunnelBtn');
  await page.fill('#enrollServerUrl', 'http://127.0.0.1:8787');
  await page.click('#enrollSubmitBtn');
  assert.equal(await text(page, 'enrollStatus'), 'all fields required');
  assert.equal(bridge.callsOf('wg_enroll').length, 0);
  await page.fill('#enrollSetupKey', 'SK');
  await page.fill('#enrollDeviceName', 'a');
  await page.click('#enrollSubmitBtn');
  await page.locator('#mfaCodeModal').waitFor({ state: 'visible' });
  await page.keyboard.press('Escape');
  await settle(page);
  assert.equal(await visible(page, 'mfaCodeModal'), false);
  assert.equal(await text(page, 'enrollStatus'), '');
  assert.equal(bridge.callsOf('wg_enroll').length, 1, 'no code, no second call');
  assert.equal(await visible(page, 'banner'), false);

  bridge.set('wg_enroll', fail('enroll failed (400 Bad Request): setup key expired'));
  await page.click('#enrollSubmitBtn');
  await bridge.waitForCall('wg_enroll', 2);
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Enrollment failed: enroll failed (400 Bad Request): setup key expired');
  assert.equal(await visible(page, 'addResourceModal'), true, 'the form stays for another try');
  await page.context().close();
});

test('closing the Join tunnel dialog clears the setup key, however it is closed', async () => {
  const bridge = new Bridge();
  const page = await lab.open(bridge);
  for (const close of ['#addResourceCloseBtn', '#enrollCancelBtn', 'backdrop']) {
    await page.click('#joinTunnelBtn');
    await page.fill('#enrollSetupKey', 'SECRET-KEY');
    await page.fill('#enrollDeviceName', 'machine-a');
    if (close === 'backdrop') await page.mouse.click(5, 300);
    else await page.click(close);
    assert.equal(await visible(page, 'addResourceModal'), false, close);
    assert.equal(await page.inputValue('#enrollSetupKey'), '', close);
    assert.equal(await page.inputValue('#enrollDeviceName'), 'machine-a', 'the device name is kept');
  }
  await page.context().close();
});

test('connect, poll the status, disconnect', async () => {
  let running = false;
  const bridge = new Bridge({
    wg_load_config: MANUAL,
    wg_save_config: null,
    wg_start_tunnel: () => { running = true; return null; },
    wg_stop_tunnel: () => { running = false; return null; },
    wg_tunnel_status: () => (running ? { running: true, peers: [peer('alpha'), peer('beta', { handshake_complete: false, tunnel_ip: '100.64.0.10' })], restarts: 0, relay_connected: false } : STOPPED),
  });
  const page = await lab.open(bridge);
  assert.equal(await text(page, 'peersEmptyOverview'), 'Not connected - turn on the switch above to reach your peers.');
  await page.click('#connectSwitch');
  await bridge.waitForCall('wg_start_tunnel');
  await settle(page);
  const saved = bridge.callsOf('wg_save_config')[0].args.config;
  assert.deepEqual(saved, {
    private_key_b64: '', listen_port: 51820, tunnel_address: '100.64.0.7', tunnel_prefix: 10,
    server_url: 'http://127.0.0.1:8787', device_id: 'dev-7', device_token: null, stun_port: 8788, auto_connect: false,
  });
  assert.deepEqual(bridge.callsOf('wg_start_tunnel')[0].args.config, saved);
  assert.equal(await text(page, 'bannerMessage'), 'Connected');
  assert.equal(await text(page, 'bannerDetail'), '100.64.0.7\nvia http://127.0.0.1:8787\nPeers appear as the server pushes them.');
  assert.match(await page.getAttribute('#connectSwitch', 'class'), /\bon\b/);
  assert.doesNotMatch(await page.getAttribute('#connectSwitch', 'class'), /pending/);

  await advance(page, 1500);
  assert.equal(await page.locator('#peerRowsOverview .peer-row').count(), 1, 'only peers with a handshake');
  assert.equal(await visible(page, 'peersEmptyOverview'), false);
  await advance(page, 4500);
  assert.equal(await visible(page, 'banner'), false, 'an ok banner clears itself after 6 s');

  await page.click('#connectSwitch');
  await bridge.waitForCall('wg_stop_tunnel');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Disconnected');
  assert.equal(await text(page, 'bannerDetail'), 'This device has left the mesh.');
  assert.equal(await text(page, 'connectionLabel'), 'Not connected');
  const polls = bridge.callsOf('wg_tunnel_status').length;
  await advance(page, 6000);
  assert.equal(bridge.callsOf('wg_tunnel_status').length, polls, 'the poll stopped');

  // A stop that could not undo something says so, beside the log.
  bridge.set('wg_stop_tunnel', () => { running = false; return 'the NAT table could not be removed: did not finish within 10 s'; });
  await page.click('#connectSwitch');
  await bridge.waitForCall('wg_start_tunnel', 2);
  await settle(page);
  await page.click('#connectSwitch');
  await bridge.waitForCall('wg_stop_tunnel', 2);
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Disconnected, but the NAT table could not be removed: did not finish within 10 s');
  assert.equal(await text(page, 'bannerDetail'), 'The next connect removes it.');
  assert.equal(await text(page, 'connectionLabel'), 'Not connected');
  await page.context().close();
});

test('connect: already running is success; a failure puts the switch back; no address sends nothing', async () => {
  const bridge = new Bridge({ wg_load_config: MANUAL, wg_save_config: null, wg_start_tunnel: fail('Tunnel already running; stop it first') });
  const page = await lab.open(bridge);
  await page.click('#connectSwitch');
  await bridge.waitForCall('wg_start_tunnel');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Connected');
  assert.equal(await text(page, 'connectionLabel'), 'Connected');

  bridge.set('wg_stop_tunnel', fail('stop failed'));
  await page.click('#connectSwitch');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), "Couldn't disconnect");
  assert.equal(await text(page, 'bannerDetail'), 'stop failed');
  assert.equal(await text(page, 'connectionLabel'), 'Not connected');

  bridge.set('wg_start_tunnel', fail('failed to bind UDP port 51820'));
  await page.click('#connectSwitch');
  await bridge.waitForCall('wg_start_tunnel', 2);
  await settle(page);
  assert.equal(await text(page, 'connectErrorText'), "Couldn't connect: failed to bind UDP port 51820");
  assert.equal(await visible(page, 'banner'), false, 'the card says it once; no banner repeats it');
  assert.equal(await text(page, 'connectionLabel'), 'Not connected');
  assert.doesNotMatch(await page.getAttribute('#connectSwitch', 'class'), /\bon\b/);
  assert.equal(await page.locator('#connectSwitch').isDisabled(), false);

  // An enabled switch with the address field emptied (a profile that lost its address).
  await page.evaluate(() => { document.getElementById('tunnelAddress').value = ''; });
  const saves = bridge.callsOf('wg_save_config').length;
  await page.click('#connectSwitch');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'No mesh resource yet');
  assert.equal(await text(page, 'bannerDetail'), 'Add a Local Mesh resource first - this device has no tunnel address assigned.');
  assert.equal(bridge.callsOf('wg_save_config').length, saves);
  await page.context().close();
});

test('the spinner waits 30 s for a first handshake, then counts the peers still connecting', async () => {
  let handshake = false;
  const bridge = new Bridge({
    wg_load_config: ENROLLED_CONFIG,
    wg_tunnel_status: () => ({ running: true, peers: [peer('alpha', { handshake_complete: handshake }), peer('beta', { handshake_complete: false })], restarts: 0, relay_connected: false }),
  });
  const page = await lab.open(bridge);
  await advance(page, 1500);
  assert.equal(await visible(page, 'peersSpinnerOverview'), true);
  assert.equal(await visible(page, 'peersEmptyOverview'), false);
  await advance(page, 28500);
  assert.equal(await visible(page, 'peersSpinnerOverview'), false);
  assert.equal(await text(page, 'peersEmptyOverview'), 'No peers connected right now (2 still connecting).');
  handshake = true;
  await advance(page, 1500);
  assert.equal(await page.locator('#peerRowsOverview .peer-row').count(), 1);
  handshake = false;
  await advance(page, 1500);
  assert.equal(await visible(page, 'peersSpinnerOverview'), false, 'no spinner once a peer was seen');
  await page.context().close();
});

test('control-down card: shown after 12 s of a lost server while the tunnel runs', async () => {
  const bridge = new Bridge({ wg_load_config: { ...ENROLLED_CONFIG, server_url: 'https://coord.example:8787' } });
  const page = await lab.open(bridge);
  const nowSecs = await page.evaluate(() => Date.now() / 1000);
  const cases = [
    [11, true, null],
    [12, true, "Can't reach coord.example:8787 (for under a minute). The tunnel stays up with the peers it already knows, but new peers and changes wait until the server answers again."],
    [61, true, "Can't reach coord.example:8787 (for a minute). The tunnel stays up with the peers it already knows, but new peers and changes wait until the server answers again. Last error: connection refused"],
    [125, true, "Can't reach coord.example:8787 (for 2 minutes). The tunnel stays up with the peers it already knows, but new peers and changes wait until the server answers again. Last error: connection refused"],
    [125, false, null],
  ];
  for (const [ago, running, expected] of cases) {
    bridge.set('tarn_control_status', { connected: false, down_since: nowSecs - ago, last_error: ago > 60 ? 'connection refused' : null });
    await page.evaluate(async (r) => (await import('./js/overview.js')).updateControlCard(r), running);
    assert.equal(await visible(page, 'controlDownCard'), expected !== null, `${ago} s, running ${running}`);
    if (expected) assert.equal(await text(page, 'controlDownText'), expected);
  }
  await page.context().close();
});

test('sign-in card: amber when soon, red when expired, none when far; unchanged states are not redrawn', async () => {
  const bridge = new Bridge({ wg_load_config: MANUAL });
  const page = await lab.open(bridge);
  const now = T0 / 1000;
  const update = () => page.evaluate(async () => (await import('./js/overview.js')).updateDeviceLoginCard());
  bridge.set('tarn_device_login_expires_at', now + 2 * 86400);
  await update();
  assert.equal(await visible(page, 'deviceLoginCard'), true);
  assert.doesNotMatch(await page.getAttribute('#deviceLoginCard', 'class'), /expired/);
  assert.match(await text(page, 'deviceLoginText'), /^Your sign-in on this device expires .+\. Sign in again to keep it on the mesh\.$/);
  await page.evaluate(() => { document.getElementById('deviceLoginText').textContent = 'marker'; });
  await update();
  assert.equal(await text(page, 'deviceLoginText'), 'marker', 'the same state is not redrawn');
  bridge.set('tarn_device_login_expires_at', now - 5);
  await update();
  assert.match(await page.getAttribute('#deviceLoginCard', 'class'), /expired/);
  assert.equal(await text(page, 'deviceLoginText'), 'Your sign-in on this device has expired, so it is off the mesh. Sign in again to reconnect it.');
  bridge.set('tarn_device_login_expires_at', now + 4 * 86400);
  await update();
  assert.equal(await visible(page, 'deviceLoginCard'), false);
  await page.context().close();
});

test('device sign-in dialog: required fields, second factor, the server message of a failure', async () => {
  const bridge = new Bridge({
    wg_load_config: MANUAL,
    tarn_device_login_expires_at: T0 / 1000 - 10,
    wg_device_sign_in: (args, n) => (n === 1 ? fail('MFA_REQUIRED: enter the code from your authenticator app')
      : n === 2 ? fail('sign-in failed (401 Unauthorized): {"error":"wrong \\"code\\""}') : null),
  });
  const page = await lab.open(bridge);
  await advance(page, 0);
  await page.click('#deviceLoginBtn');
  assert.equal(await visible(page, 'deviceSignInModal'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'deviceSignInUsername');
  await page.click('#deviceSignInSubmitBtn');
  assert.equal(await text(page, 'deviceSignInStatus'), 'username and password required');
  await page.fill('#deviceSignInUsername', 'alice');
  await page.fill('#deviceSignInPassword', 'pw');
  await page.press('#deviceSignInPassword', 'Enter');
  await page.locator('#mfaCodeModal').waitFor({ state: 'visible' });
  await page.fill('#mfaCodeInput', '654321');
  await page.press('#mfaCodeInput', 'Enter');
  await bridge.waitForCall('wg_device_sign_in', 2);
  await settle(page);
  assert.deepEqual(bridge.callsOf('wg_device_sign_in')[1].args, { username: 'alice', password: 'pw', mfaCode: '654321', sso: false });
  assert.equal(await text(page, 'deviceSignInStatus'), 'wrong "code"');
  await page.click('#deviceSignInSubmitBtn');
  await bridge.waitForCall('wg_device_sign_in', 3);
  await settle(page);
  assert.equal(await visible(page, 'deviceSignInModal'), false);
  assert.equal(await page.inputValue('#deviceSignInPassword'), '', 'the password goes with the dialog');
  assert.equal(await text(page, 'bannerMessage'), 'Signed in - this device is on the mesh.');
  await page.context().close();
});

const RUNNING = (peers = []) => ({ running: true, peers, restarts: 0, relay_connected: false });

// The card and the switch as one record, to compare whole.
async function deviceCard(page) {
  return page.evaluate(() => {
    const sw = document.getElementById('connectSwitch');
    return {
      label: document.getElementById('connectionLabel').textContent,
      on: sw.classList.contains('on'),
      pending: sw.classList.contains('pending'),
      disabled: sw.disabled,
    };
  });
}

test('while a connect or disconnect is on its way the card and the switch both say so', async () => {
  let running = false;
  const bridge = new Bridge({
    wg_load_config: MANUAL,
    wg_save_config: null,
    wg_tunnel_status: () => (running ? RUNNING([peer('alpha')]) : STOPPED),
  });
  const page = await lab.open(bridge);
  const releaseStart = bridge.hold('wg_start_tunnel');
  await page.click('#connectSwitch');
  await bridge.waitForCall('wg_start_tunnel');
  await settle(page);
  assert.deepEqual(await deviceCard(page), { label: 'Connecting…', on: true, pending: true, disabled: true });
  assert.equal(await visible(page, 'peersSpinnerOverview'), true);
  assert.equal(await visible(page, 'peersEmptyOverview'), false, 'never "Not connected - turn on the switch" beside an on switch');
  running = true;
  releaseStart(null);
  await settle(page);
  assert.deepEqual(await deviceCard(page), { label: 'Connected', on: true, pending: false, disabled: false });

  const releaseStop = bridge.hold('wg_stop_tunnel');
  await page.click('#connectSwitch');
  await bridge.waitForCall('wg_stop_tunnel');
  await settle(page);
  assert.deepEqual(await deviceCard(page), { label: 'Disconnecting…', on: false, pending: true, disabled: true });
  // A poll that answers meanwhile (the tunnel still runs) does not turn the card back.
  await advance(page, 3000);
  assert.deepEqual(await deviceCard(page), { label: 'Disconnecting…', on: false, pending: true, disabled: true });
  running = false;
  releaseStop(null);
  await settle(page);
  assert.deepEqual(await deviceCard(page), { label: 'Not connected', on: false, pending: false, disabled: false });
  assert.equal(await text(page, 'peersEmptyOverview'), 'Not connected - turn on the switch above to reach your peers.');
  await page.context().close();
});

test('a peer is shown connected only while its last handshake is fresh', async () => {
  let alpha = peer('alpha');
  const bridge = new Bridge({ wg_load_config: ENROLLED_CONFIG, wg_tunnel_status: () => RUNNING([alpha]) });
  const page = await lab.open(bridge);
  // [handshake_complete, last_handshake_secs_ago, listed as]
  const cases = [
    [true, 3, '100.64.0.9 · connected'],
    [true, 179, '100.64.0.9 · connected'],
    [true, 180, '100.64.0.9 · not reachable'],
    [false, 200, '100.64.0.9 · not reachable'],
    [true, 5, '100.64.0.9 · connected'],
  ];
  for (const [complete, ago, expected] of cases) {
    alpha = peer('alpha', { handshake_complete: complete, last_handshake_secs_ago: ago });
    await advance(page, 1500);
    const what = `${complete}, ${ago} s`;
    assert.equal(await page.locator('#peerRowsOverview .peer-row').count(), 1, what);
    assert.equal(await page.locator('#peerRowsOverview .peer-sub').textContent(), expected, what);
    const lit = expected.endsWith('· connected');
    assert.equal(await page.locator('#peerRowsOverview .peer-dot').evaluate((d) => d.classList.contains('on')), lit, what);
    assert.equal(await page.locator('#sidebarDot').evaluate((d) => d.classList.contains('on')), lit, what);
  }
  await page.context().close();
});

test('one status request at a time, and a status failure is shown, never "Connected"', async () => {
  const bridge = new Bridge({ wg_load_config: ENROLLED_CONFIG, wg_tunnel_status: RUNNING([peer('alpha')]) });
  const page = await lab.open(bridge);
  await advance(page, 1500);
  assert.equal(await text(page, 'connectionLabel'), 'Connected');

  const release = bridge.hold('wg_tunnel_status');
  const before = bridge.callsOf('wg_tunnel_status').length;
  await advance(page, 1500);
  await advance(page, 6000);
  assert.equal(bridge.callsOf('wg_tunnel_status').length, before + 1, 'no request while the last is unanswered');
  bridge.set('wg_tunnel_status', RUNNING([peer('alpha')]));
  release(fail('the tunnel helper does not answer'));
  await settle(page);
  assert.equal(await text(page, 'connectionLabel'), 'Not connected');
  assert.equal(await text(page, 'connectErrorText'), 'the tunnel helper does not answer');
  assert.equal(await visible(page, 'connectErrorCard'), true);

  // The status answers, but says the helper ended and is being started again.
  const ended = 'the tunnel helper ended (killed by signal 9); starting it again';
  bridge.set('wg_tunnel_status', { ...RUNNING([peer('alpha')]), failure: ended });
  await advance(page, 1500);
  assert.equal(await text(page, 'connectErrorText'), ended);
  assert.equal(await text(page, 'connectionLabel'), 'Not connected');
  assert.equal(await page.locator('#sidebarDot').evaluate((d) => d.classList.contains('on')), false);

  bridge.set('wg_tunnel_status', RUNNING([peer('alpha')]));
  await advance(page, 1500);
  assert.equal(await text(page, 'connectionLabel'), 'Connected');
  assert.equal(await visible(page, 'connectErrorCard'), false);

  // Stopped, with a failure text: shown, and cleared once a status comes without one.
  bridge.set('wg_tunnel_status', { ...STOPPED, failure: ended });
  await advance(page, 1500);
  assert.equal(await text(page, 'connectErrorText'), ended);
  bridge.set('wg_tunnel_status', STOPPED);
  await advance(page, 1500);
  assert.equal(await visible(page, 'connectErrorCard'), false);
  await page.context().close();
});

test('a tunnel the watchdog brings back: reconnecting with the switch on and the peers waiting, the banner going with the label, and the give-up said with the switch off', async () => {
  let status = STOPPED;
  const bridge = new Bridge({
    wg_load_config: MANUAL,
    wg_save_config: null,
    wg_start_tunnel: () => { status = RUNNING([peer('alpha')]); return null; },
    wg_stop_tunnel: () => { status = STOPPED; return null; },
    wg_tunnel_status: () => status,
  });
  const page = await lab.open(bridge);
  await page.click('#connectSwitch');
  await bridge.waitForCall('wg_start_tunnel');
  await settle(page);
  await advance(page, 1500);
  assert.equal(await text(page, 'bannerMessage'), 'Connected');
  assert.equal(await page.locator('#peerRowsOverview .peer-row').count(), 1);

  // The helper was killed: the watchdog starts the tunnel again.
  const ended = 'the tunnel helper ended (killed by signal 9); starting it again';
  status = { ...STOPPED, failed: true, failure: ended, reconnecting: true };
  await advance(page, 1500);
  assert.equal(await text(page, 'connectionLabel'), 'Reconnecting…');
  assert.match(await page.getAttribute('#connectSwitch', 'class'), /\bon\b/);
  assert.equal(await visible(page, 'banner'), false, 'no "Connected" banner under another label');
  assert.equal(await text(page, 'connectErrorText'), ended);
  const rows = page.locator('#peerRowsOverview .peer-row');
  assert.equal(await rows.count(), 1, 'the last list stays');
  assert.match(await rows.first().locator('.peer-sub').textContent(), /· waiting for the tunnel$/);
  assert.equal(await visible(page, 'peersEmptyOverview'), false);

  // Back: as before, the card cleared.
  status = RUNNING([peer('alpha')]);
  await advance(page, 1500);
  assert.equal(await text(page, 'connectionLabel'), 'Connected');
  assert.match(await rows.first().locator('.peer-sub').textContent(), /· connected$/);
  assert.equal(await visible(page, 'connectErrorCard'), false);

  // Given up: said on the card, with the switch off.
  const stopped = 'Stopped reconnecting after 5 restarts in 30 minutes: the tunnel helper ended (killed by signal 9). Turn the tunnel on to try again.';
  status = { ...STOPPED, failed: true, failure: stopped, reconnecting: false };
  await advance(page, 1500);
  assert.equal(await text(page, 'connectionLabel'), 'Not connected');
  assert.doesNotMatch(await page.getAttribute('#connectSwitch', 'class'), /\bon\b/);
  assert.equal(await text(page, 'connectErrorText'), stopped);
  assert.equal(await text(page, 'peersEmptyOverview'), 'Not connected - turn on the switch above to reach your peers.');

  // Turning the switch off while it reconnects stops the tunnel.
  status = { ...STOPPED, failed: true, failure: ended, reconnecting: true };
  await advance(page, 1500);
  assert.equal(await text(page, 'connectionLabel'), 'Reconnecting…');
  await page.click('#connectSwitch');
  await bridge.waitForCall('wg_stop_tunnel');
  await settle(page);
  assert.equal(bridge.callsOf('wg_start_tunnel').length, 1);
  assert.equal(await text(page, 'connectionLabel'), 'Not connected');
  await page.context().close();
});

test('a device the server rejects is refused on every card, and joining again while connected reconnects with the new identity', async () => {
  let rejected = true;
  let running = true;
  const NEW = { ...ENROLLED_CONFIG, device_id: 'dev-8', tunnel_address: '100.64.0.8', server_url: 'http://127.0.0.1:9797' };
  // One peer the tunnel had reached and one it never did: the server has forgotten both.
  const forgotten = [peer('nas'), peer('laptop-b', { handshake_complete: false, last_handshake_secs_ago: null })];
  const bridge = new Bridge({
    wg_load_config: ENROLLED_CONFIG,
    wg_tunnel_status: () => (running ? RUNNING(forgotten) : STOPPED),
    tarn_control_status: () => ({ connected: false, down_since: T0 / 1000 - 120, last_error: 'Connection refused', rejected }),
    wg_enroll: () => { rejected = false; return NEW; },
    wg_derive_public_key: 'PUB=',
    wg_stop_tunnel: () => { running = false; return null; },
    wg_start_tunnel: () => { running = true; return null; },
  });
  const page = await lab.open(bridge);
  await advance(page, 1500);
  assert.equal(await visible(page, 'deviceRejectedCard'), true);
  assert.equal(await text(page, 'deviceRejectedText'), 'The server no longer knows this device: join again');
  assert.equal(await visible(page, 'controlDownCard'), false, 'not "Can\'t reach" a server that answered');
  // The device card, the switch and the peers card tell the same: off the mesh.
  const refusedCards = async (what) => {
    assert.deepEqual(await deviceCard(page), { label: 'Refused by the server', on: false, pending: false, disabled: false }, what);
    assert.equal(await text(page, 'ownTunnelIp'), '', what);
    assert.equal(await visible(page, 'peersSpinnerOverview'), false, what);
    assert.equal(await page.locator('#peerRowsOverview > *').count(), 0, what);
    assert.equal(await text(page, 'peersEmptyOverview'), 'Refused by the server - join again to reach your peers.', what);
    assert.equal(await page.evaluate(() => document.getElementById('sidebarDot').classList.contains('on')), false, what);
  };
  await refusedCards('tunnel up');
  await advance(page, 31000);
  await refusedCards('past the connecting grace');
  // Turning the switch on means joining again: the same credentials would be refused.
  await page.click('#connectSwitch');
  assert.equal(await visible(page, 'addResourceModal'), true);
  assert.equal(bridge.callsOf('wg_start_tunnel').length + bridge.callsOf('wg_stop_tunnel').length, 0);
  await page.click('#addResourceCloseBtn');

  await page.click('#rejectedJoinBtn');
  assert.equal(await visible(page, 'addResourceModal'), true);
  assert.equal(await page.inputValue('#enrollServerUrl'), 'http://127.0.0.1:8787');
  await page.fill('#enrollServerUrl', 'http://127.0.0.1:9797');
  await page.fill('#enrollSetupKey', 'SK-NEW');
  await page.fill('#enrollDeviceName', 'machine-a');
  const releaseStart = bridge.hold('wg_start_tunnel');
  await page.click('#enrollSubmitBtn');
  await bridge.waitForCall('wg_start_tunnel');
  await settle(page);
  assert.deepEqual(await deviceCard(page), { label: 'Connecting…', on: true, pending: true, disabled: true });
  // The server just answered the join: the old channel's two minutes down are no news.
  assert.equal(await visible(page, 'controlDownCard'), false, 'no "Can\'t reach" right after a join');
  running = true;
  releaseStart(null);
  await settle(page);
  await advance(page, 1500);
  assert.equal(await visible(page, 'controlDownCard'), false, 'the card waits for the new channel\'s verdict');
  const order = bridge.names().filter((n) => ['wg_enroll', 'wg_stop_tunnel', 'wg_start_tunnel'].includes(n));
  assert.deepEqual(order, ['wg_enroll', 'wg_stop_tunnel', 'wg_start_tunnel']);
  const started = bridge.callsOf('wg_start_tunnel')[0].args.config;
  assert.equal(started.device_id, 'dev-8');
  assert.equal(started.server_url, 'http://127.0.0.1:9797');
  assert.equal(started.tunnel_address, '100.64.0.8');
  assert.equal(started.device_token, null, 'the backend fills in the new token');
  assert.deepEqual(await deviceCard(page), { label: 'Connected', on: true, pending: false, disabled: false });
  assert.equal(await text(page, 'ownTunnelIp'), '100.64.0.8');
  assert.equal(await text(page, 'bannerMessage'), 'Enrolled - assigned tunnel address 100.64.0.8');
  assert.equal(await text(page, 'bannerDetail'), 'Reconnected with the new identity.');
  assert.equal(await visible(page, 'deviceRejectedCard'), false);
  // The new channel's own verdict counts, after the grace: a server that answers with an HTTP
  // status is reached, and the card says it refuses the channel.
  const since = await page.evaluate(() => Math.floor(Date.now() / 1000));
  bridge.set('tarn_control_status', { connected: false, down_since: since, last_error: 'HTTP error: 502 Bad Gateway', rejected: false });
  await advance(page, 13500);
  assert.equal(await visible(page, 'controlDownCard'), true);
  assert.equal(await text(page, 'controlDownText'),
    '127.0.0.1:9797 answers but refuses the control channel (for under a minute). The tunnel stays up with the peers it ' +
    'already knows, but new peers and changes wait until the channel opens again. Last error: HTTP error: 502 Bad Gateway');
  await page.context().close();
});

test('joining again after a restart fills in the server and the name the device joined with', async () => {
  let saved = null;
  const JOINED = { ...MANUAL, device_id: 'dev-9' };
  const bridge = new Bridge({ wg_load_config: () => saved, wg_enroll: () => JOINED, wg_derive_public_key: 'PUB=' });
  const page = await lab.open(bridge);
  await fillJoin(page);
  await page.click('#enrollSubmitBtn');
  await bridge.waitForCall('wg_enroll');
  await settle(page);
  assert.equal(await visible(page, 'addResourceModal'), false);
  // The program starts again with what the join saved; its server has forgotten the device.
  saved = JOINED;
  await page.reload();
  await bridge.waitForCall('tarn_autostart_supported', 2);
  await settle(page);
  await page.click('#joinTunnelBtn');
  assert.equal(await page.inputValue('#enrollServerUrl'), 'http://127.0.0.1:8787');
  assert.equal(await page.inputValue('#enrollDeviceName'), 'machine-a');
  assert.equal(await page.inputValue('#enrollSetupKey'), '', 'a setup key is never kept');
  // A name typed since stays; another identity gets no name of this one's.
  await page.fill('#enrollDeviceName', 'machine-b');
  await page.click('#addResourceCloseBtn');
  await page.click('#joinTunnelBtn');
  assert.equal(await page.inputValue('#enrollDeviceName'), 'machine-b');
  await page.click('#addResourceCloseBtn');
  saved = { ...JOINED, device_id: 'dev-10' };
  await page.reload();
  await bridge.waitForCall('tarn_autostart_supported', 3);
  await settle(page);
  await page.click('#joinTunnelBtn');
  assert.equal(await page.inputValue('#enrollDeviceName'), '');
  await page.context().close();
});

test('joining again while connected: a failed reconnect says so on the card with the switch off', async () => {
  const bridge = new Bridge({
    wg_load_config: ENROLLED_CONFIG,
    wg_tunnel_status: RUNNING(),
    wg_enroll: { ...ENROLLED_CONFIG, device_id: 'dev-9' },
    wg_derive_public_key: 'PUB=',
    wg_stop_tunnel: null,
    wg_start_tunnel: fail('the coordination server is unreachable'),
  });
  const page = await lab.open(bridge);
  bridge.set('wg_tunnel_status', STOPPED);
  await fillJoin(page);
  await page.click('#enrollSubmitBtn');
  await bridge.waitForCall('wg_start_tunnel');
  await settle(page);
  assert.equal(await text(page, 'connectErrorText'), "Couldn't connect: the coordination server is unreachable");
  assert.deepEqual(await deviceCard(page), { label: 'Not connected', on: false, pending: false, disabled: false });
  await page.context().close();
});

// A connected page whose status polls answer each [what, status, text or null] case in turn:
// `shownId` is visible exactly when a text is expected, `textId` holds it then, and the switch
// still says Connected.
async function statusCases(cases, shownId, textId) {
  let status = cases[0][1];
  const bridge = new Bridge({
    wg_load_config: ENROLLED_CONFIG,
    wg_save_config: null,
    wg_tunnel_status: () => status,
  });
  const page = await lab.open(bridge);
  for (const [what, answer, expected] of cases) {
    status = answer;
    await advance(page, 1500);
    assert.equal(await visible(page, shownId), expected !== null, what);
    if (expected) {
      assert.equal(await text(page, textId), expected, what);
      assert.equal(await text(page, 'connectionLabel'), 'Connected', what);
    }
  }
  await page.context().close();
}

test('an exit node that carries nothing says why under a connected switch', async () => {
  const held = 'The exit node is not in use: another tunnel on this computer holds the exit routes (through utun0).';
  // [what, status, the card's text or null]
  await statusCases([
    ['another tunnel holds the exit routes', { ...RUNNING(), exit_node_failure: held }, held],
    ['the exit node works', { ...RUNNING(), exit_node_failure: null }, null],
    ['a status without the key', RUNNING(), null],
    ['held again', { ...RUNNING(), exit_node_failure: held }, held],
    ['the run failed', { ...RUNNING(), exit_node_failure: held, failure: 'a task of the tunnel has ended' }, null],
    ['the tunnel is down', { ...STOPPED, exit_node_failure: held }, null],
  ], 'exitNodeCard', 'exitNodeText');
});

test('a helper that cannot keep its journal says so on the connection card, and stops once it can', async () => {
  const noBlocks = 'crash clean-up is off: cannot write the journal in /run/tarnwick: No space left on device';
  const noFolder = 'crash clean-up is off: cannot create /run/user/1000/tarnwick: Permission denied';
  // [what, status, the warning shown or null]
  await statusCases([
    ['no block left', { ...RUNNING(), journal_warning: noBlocks }, noBlocks],
    ['space is back', { ...RUNNING(), journal_warning: null }, null],
    ['a status without the key', RUNNING(), null],
    ['no folder', { ...RUNNING(), journal_warning: noFolder }, noFolder],
    ['the tunnel is down', { ...STOPPED, journal_warning: noFolder }, null],
  ], 'journalWarning', 'journalWarning');
});

test('the journal warning stays while what it warns of may be on the host: reconnecting, the back-off, a give-up', async () => {
  const noBlocks = 'crash clean-up is off: cannot write the journal in /run/tarnwick: No space left on device';
  const noFolder = 'crash clean-up is off: cannot create /run/user/1000/tarnwick: Permission denied';
  const ended = 'the tunnel helper ended (killed by signal 9); starting it again';
  const gaveUp = 'Stopped reconnecting after 5 restarts in 30 minutes: the tunnel helper ended (killed by signal 9). Turn the tunnel on to try again.';
  const back = { ...STOPPED, failed: true, failure: ended, reconnecting: true };
  // [what, status, the warning shown or null, the connection label]
  const cases = [
    ['connected', { ...RUNNING(), journal_warning: noBlocks }, noBlocks, 'Connected'],
    ['killed: a new helper brings it back and tells', { ...back, journal_warning: noBlocks }, noBlocks, 'Reconnecting…'],
    ['the back-off, no helper to tell', { ...back, journal_warning: null }, noBlocks, 'Reconnecting…'],
    ['given up', { ...STOPPED, failed: true, failure: gaveUp, journal_warning: null }, noBlocks, 'Not connected'],
    ['back, the journal kept', RUNNING(), null, 'Connected'],
    ['killed again, the new helper cannot make its folder', { ...back, journal_warning: noFolder }, noFolder, 'Reconnecting…'],
    ['the user stopped it', STOPPED, null, 'Not connected'],
  ];
  let status = cases[0][1];
  const bridge = new Bridge({ wg_load_config: ENROLLED_CONFIG, wg_save_config: null, wg_tunnel_status: () => status });
  const page = await lab.open(bridge);
  for (const [what, answer, expected, label] of cases) {
    status = answer;
    await advance(page, 1500);
    assert.equal(await text(page, 'connectionLabel'), label, what);
    assert.equal(await visible(page, 'journalWarning'), expected !== null, what);
    if (expected) assert.equal(await text(page, 'journalWarning'), expected, what);
  }
  await page.context().close();
});

test('the peers card says only what it knows: the list awaited, the server not reached, an empty list received', async () => {
  const server = '127.0.0.1:8787';
  const nowSecs = T0 / 1000;
  const attempt = { connected: false, down_since: nowSecs, last_error: null };
  const timedOut = { ...attempt, last_error: 'TCP connect timed out after 10000 ms' };
  const refusing = { ...attempt, last_error: 'HTTP error: 502 Bad Gateway' };
  const up = { connected: true, down_since: null, last_error: null };
  const unlisted = { ...RUNNING(), peer_list_received: false };
  const listed = { ...RUNNING(), peer_list_received: true };
  const spinner = null;
  // [what, ms the clock moves on, tunnel status, control status, the card's text or spinner]
  const steps = [
    ['the first attempt to reach the server', 1500, unlisted, attempt, spinner],
    ['the attempt failed', 1500, unlisted, timedOut, `Can't reach ${server} - peers show once it answers.`],
    ['still unreached past the 30 s', 31000, unlisted, timedOut, `Can't reach ${server} - peers show once it answers.`],
    ['the server answers with an HTTP error', 1500, unlisted, refusing, `${server} answers but refuses the control channel - peers show once it opens.`],
    ['the channel is up, no list yet', 1500, unlisted, up, spinner],
    ['still no list past the 30 s', 31000, unlisted, up, spinner],
    ['the list came empty', 1500, listed, up, 'No other peers in this mesh yet.'],
    ['the channel drops after the list came', 1500, listed, timedOut, 'No other peers in this mesh yet.'],
  ];
  let tunnel = steps[0][2];
  let control = steps[0][3];
  const bridge = new Bridge({
    wg_load_config: ENROLLED_CONFIG, wg_save_config: null, wg_tunnel_status: () => tunnel, tarn_control_status: () => control,
  });
  const page = await lab.open(bridge);
  for (const [what, ms, tunnelStatus, controlStatus, expected] of steps) {
    [tunnel, control] = [tunnelStatus, controlStatus];
    await advance(page, ms);
    assert.equal(await visible(page, 'peersSpinnerOverview'), expected === spinner, what);
    assert.equal(await visible(page, 'peersEmptyOverview'), expected !== spinner, what);
    if (expected !== spinner) assert.equal(await text(page, 'peersEmptyOverview'), expected, what);
  }
  await page.context().close();
});

test('a run whose resolver hand-over failed says that mesh names do not resolve system-wide', async () => {
  const refused = {
    resolver_handover: false,
    resolver_handover_failure: 'failed to write /etc/resolver/mesh: Permission denied (os error 13)',
  };
  const notice = "Mesh names resolve only through the tunnel's own resolver at 100.64.0.7, not system-wide.";
  const hint = ' To have them system-wide, start systemd-resolved, which takes the mesh names from the tunnel; or make ' +
    '/etc/resolver a folder (not a file) and run Tarnwick as root, so that the tunnel can write its files there.';
  let status = { ...RUNNING(), ...refused };
  const bridge = new Bridge({
    wg_load_config: ENROLLED_CONFIG,
    wg_save_config: null,
    wg_tunnel_status: () => status,
  });
  const page = await lab.open(bridge);
  // [what, status, the notice or null]
  const cases = [
    ['the hand-over failed', { ...RUNNING(), ...refused }, notice + ' Last error: ' + refused.resolver_handover_failure + '.' + hint],
    ['the hand-over took', { ...RUNNING(), resolver_handover: true, resolver_handover_failure: null }, null],
    ['the run has not told yet', { ...RUNNING(), resolver_handover: null, resolver_handover_failure: null }, null],
    ['a status without the flag', RUNNING(), null],
    ['failed, without a reason', { ...RUNNING(), resolver_handover: false }, notice],
    ['systemd-resolved refused the link', { ...RUNNING(), resolver_handover: false, resolver_handover_failure: 'resolvectl dns: Unit dbus-org.freedesktop.resolve1.service not found.' },
      notice + ' Last error: resolvectl dns: Unit dbus-org.freedesktop.resolve1.service not found.'],
    ['the folder is a file', { ...RUNNING(), resolver_handover: false, resolver_handover_failure: 'failed to create /etc/resolver: Not a directory' },
      notice + ' Last error: failed to create /etc/resolver: Not a directory.' + hint],
    ['the tunnel is down', { ...STOPPED, ...refused }, null],
    ['the run failed', { ...RUNNING(), ...refused, failure: 'a task of the tunnel has ended' }, null],
    ['up again, still refused', { ...RUNNING(), ...refused }, notice + ' Last error: ' + refused.resolver_handover_failure + '.' + hint],
  ];
  for (const [what, answer, expected] of cases) {
    status = answer;
    await advance(page, 1500);
    assert.equal(await visible(page, 'meshDnsCard'), expected !== null, what);
    if (expected) assert.equal(await text(page, 'meshDnsText'), expected, what);
  }

  // A disconnect and the next connect: nothing is said until the new run tells.
  const releaseStop = bridge.hold('wg_stop_tunnel');
  await page.click('#connectSwitch');
  await bridge.waitForCall('wg_stop_tunnel');
  await settle(page);
  assert.equal(await visible(page, 'meshDnsCard'), false, 'disconnecting');
  status = STOPPED;
  releaseStop(null);
  await settle(page);
  const releaseStart = bridge.hold('wg_start_tunnel');
  await page.click('#connectSwitch');
  await bridge.waitForCall('wg_start_tunnel');
  status = { ...RUNNING(), ...refused };
  await advance(page, 3000);
  assert.equal(await visible(page, 'meshDnsCard'), false, 'connecting');
  releaseStart(null);
  await settle(page);
  assert.equal(await visible(page, 'meshDnsCard'), false, 'connected, before the first status');
  await advance(page, 1500);
  assert.equal(await visible(page, 'meshDnsCard'), true, 'the new run told');
  await page.context().close();
});
