// The Settings view, the profile picker, and the shell's banner, confirm dialog and icons.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageLab, Bridge, ENROLLED_CONFIG, fail, advance, settle, text, visible, peer, defaultHandlers, signInOn } from './harness.mjs';

const lab = new PageLab();
before(() => lab.start());
after(() => lab.stop());

const MANUAL = { ...ENROLLED_CONFIG, auto_connect: false };
const SETTINGS = defaultHandlers().tarn_load_settings;

async function openSettings(page, panel) {
  await page.click('.nav-item[data-view="settings"]');
  if (panel) await page.click(`.settings-nav-item[data-settings-panel="${panel}"]`);
  await settle(page);
}

test('settings load into the controls; a change saves the whole object; a failed save says so', async () => {
  const bridge = new Bridge({
    tarn_load_settings: { ...SETTINGS, block_lan_access: false, ipv6_peer_paths: null, mesh_mtu: 0, admin_server_url: 'http://10.0.0.2:8787' },
    tarn_server_version: '0.19.1',
  });
  const page = await lab.open(bridge);
  await openSettings(page, 'security');
  assert.equal(await page.isChecked('#blockLanAccessToggle'), false);
  assert.equal(await page.isChecked('#ipv6PeerPathsToggle'), true, 'absent reads as on');
  assert.equal(await page.inputValue('#meshMtuInput'), '1420');
  assert.equal(await page.inputValue('#adminServerUrlInput'), 'http://10.0.0.2:8787');
  assert.equal(await visible(page, 'launchAtLoginRow'), false);
  assert.equal(await visible(page, 'settingsPanel-general'), false);
  assert.equal(await page.getAttribute('.settings-nav-item[data-settings-panel="security"]', 'aria-selected'), 'true');

  await page.click('#settingsPanel-security .toggle:has(#blockLanAccessToggle)');
  await bridge.waitForCall('tarn_save_settings');
  const saved = bridge.callsOf('tarn_save_settings')[0].args.settings;
  assert.equal(saved.block_lan_access, true);
  assert.equal(saved.admin_server_url, 'http://10.0.0.2:8787', 'the rest is sent back unchanged');
  assert.equal(Object.keys(saved).length, Object.keys(SETTINGS).length);

  bridge.set('tarn_save_settings', fail('failed to write settings: disk full'));
  await page.click('#settingsPanel-security .toggle:has(#blockInboundTrafficToggle)');
  await bridge.waitForCall('tarn_save_settings', 2);
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to save setting: failed to write settings: disk full');
  bridge.set('tarn_save_settings', null);
  await page.click('#settingsPanel-security .toggle:has(#blockLanAccessToggle)');
  await bridge.waitForCall('tarn_save_settings', 3);
  const latest = bridge.callsOf('tarn_save_settings')[2].args.settings;
  assert.equal(latest.block_inbound_traffic, true, 'the failed change is kept for the next save');
  assert.equal(latest.block_lan_access, false);

  // Opening the view again reloads it; the About panel shows the versions.
  bridge.set('tarn_load_settings', { ...SETTINGS, block_lan_access: false, block_inbound_traffic: true });
  await page.click('.nav-item[data-view="overview"]');
  await openSettings(page, 'about');
  assert.equal(await text(page, 'aboutClientVersion'), 'v0.18.0');
  assert.equal(await text(page, 'aboutServerVersion'), 'v0.19.1');
  await page.click('.settings-nav-item[data-settings-panel="security"]');
  assert.equal(await page.isChecked('#blockInboundTrafficToggle'), true);
  await page.context().close();
});

test('switches toggled before the settings are loaded save nothing', async () => {
  const bridge = new Bridge();
  const release = bridge.hold('tarn_load_settings');
  const page = await lab.open(bridge, { waitFor: 'tarn_load_settings' });
  await page.evaluate(() => {
    const box = document.getElementById('desktopNotificationsToggle');
    box.checked = true;
    box.dispatchEvent(new Event('change'));
  });
  await settle(page);
  assert.equal(bridge.callsOf('tarn_save_settings').length, 0);
  release(SETTINGS);
  await bridge.waitForCall('tarn_autostart_supported');
  await page.context().close();
});

test('the MTU field rounds and clamps what is typed', async () => {
  const bridge = new Bridge();
  const page = await lab.open(bridge);
  await openSettings(page, 'network');
  const cases = [['1500', 1440], ['1000', 1280], ['0', 1420], ['abc', 1420], ['', 1420], ['1399.6', 1400], ['1300', 1300]];
  let n = 0;
  for (const [typed, expected] of cases) {
    await page.evaluate((v) => {
      const input = document.getElementById('meshMtuInput');
      input.type = 'text'; // lets the test type what a number field would refuse
      input.value = v;
      input.dispatchEvent(new Event('change'));
    }, typed);
    n += 1;
    await bridge.waitForCall('tarn_save_settings', n);
    assert.equal(bridge.callsOf('tarn_save_settings')[n - 1].args.settings.mesh_mtu, expected, typed);
    assert.equal(await page.inputValue('#meshMtuInput'), String(expected));
  }
  await page.context().close();
});

test('the admin server address is checked, cleaned and saved', async () => {
  const bridge = new Bridge({ wg_load_config: MANUAL });
  const page = await lab.open(bridge);
  await openSettings(page, 'account');
  const input = page.locator('#adminServerUrlInput');
  await input.fill('10.0.0.2:8787');
  await input.dispatchEvent('change');
  assert.equal(await text(page, 'adminServerUrlStatus'), 'Enter an address starting with http:// or https://.');
  assert.equal(await input.getAttribute('aria-invalid'), 'true', 'the refused field is marked');
  await input.fill('https:///x');
  assert.equal(await input.getAttribute('aria-invalid'), null, 'typing takes the mark away');
  assert.equal(await text(page, 'adminServerUrlStatus'), '', 'and the message');
  await input.dispatchEvent('change');
  assert.equal(await text(page, 'adminServerUrlStatus'), 'Enter an address starting with http:// or https://.');
  assert.equal(bridge.callsOf('tarn_save_settings').length, 0);

  await input.fill(' https://10.0.0.2:8787// ');
  await input.dispatchEvent('change');
  await bridge.waitForCall('tarn_save_settings');
  await settle(page);
  assert.equal(bridge.callsOf('tarn_save_settings')[0].args.settings.admin_server_url, 'https://10.0.0.2:8787');
  assert.equal(await input.inputValue(), 'https://10.0.0.2:8787');
  assert.equal(await text(page, 'adminServerUrlStatus'), 'Saved. Admin pages now use https://10.0.0.2:8787.');
  assert.equal(await page.evaluate(async () => (await import('./js/admin.js')).adminServerUrl()), 'https://10.0.0.2:8787');

  await input.fill('https://10.0.0.2:8787/');
  await input.dispatchEvent('change');
  assert.equal(await text(page, 'adminServerUrlStatus'), '', 'unchanged: nothing saved');
  await input.fill('');
  await input.dispatchEvent('change');
  await bridge.waitForCall('tarn_save_settings', 2);
  await settle(page);
  assert.equal(bridge.callsOf('tarn_save_settings')[1].args.settings.admin_server_url, null);
  assert.equal(await text(page, 'adminServerUrlStatus'), 'Saved. Admin pages use the Server URL.');
  assert.equal(await page.evaluate(async () => (await import('./js/admin.js')).adminServerUrl()), 'http://127.0.0.1:8787');
  await page.context().close();
});

test('exit node choices: offered peers, a saved one offline, the in-use line, restart only when connected', async () => {
  const a = peer('alpha', { offers_exit_node: true, exit_node_in_use: true });
  const b = peer('bravo', { offers_exit_node: true, exit_node_in_use: true, public_key_b64: 'B'.repeat(43) + '=' });
  let status = { running: false, peers: [a, b], restarts: 0, relay_connected: false };
  const bridge = new Bridge({
    tarn_load_settings: { ...SETTINGS, exit_node: 'Z'.repeat(43) + '=' },
    wg_tunnel_status: () => status,
    wg_load_config: MANUAL,
  });
  const page = await lab.open(bridge);
  await openSettings(page, 'network');
  const options = await page.$$eval('#exitNodeSelect option', (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options, [['', 'Automatic'], ['off', 'Off'], [a.public_key_b64, 'alpha'], [b.public_key_b64, 'bravo'],
    ['Z'.repeat(43) + '=', 'Saved exit node (not connected)']]);
  assert.equal(await page.inputValue('#exitNodeSelect'), 'Z'.repeat(43) + '=');
  assert.equal(await text(page, 'exitNodeInUse'), 'Automatic is using one of alpha, bravo - choose one to decide.');

  await page.selectOption('#exitNodeSelect', a.public_key_b64);
  await bridge.waitForCall('tarn_save_settings');
  await settle(page);
  assert.equal(bridge.callsOf('tarn_save_settings')[0].args.settings.exit_node, a.public_key_b64);
  assert.equal(bridge.callsOf('wg_stop_tunnel').length, 0, 'disconnected: nothing restarts');

  // Connected: the choice restarts the tunnel.
  bridge.set('wg_stop_tunnel', null);
  bridge.set('wg_start_tunnel', null);
  bridge.set('wg_save_config', null);
  status = { ...status, running: true, peers: [{ ...a, exit_node_in_use: false }, { ...b, exit_node_in_use: false }] };
  await page.evaluate(async () => (await import('./js/overview.js')).refreshStatus());
  await page.selectOption('#exitNodeSelect', '');
  await bridge.waitForCall('wg_start_tunnel');
  await settle(page);
  assert.equal(bridge.callsOf('tarn_save_settings')[1].args.settings.exit_node, null);
  assert.equal(await text(page, 'bannerMessage'), 'Tunnel restarted');
  assert.equal(await text(page, 'exitNodeInUse'), 'No exit node in use now.');
  status = { ...status, peers: [] };
  await page.evaluate(async () => (await import('./js/settings.js')).refreshExitNodeChoices());
  assert.equal(await text(page, 'exitNodeInUse'), 'No peer offers an exit node now.');
  await page.context().close();
});

test('restart, keypair, open buttons and diagnostics', async () => {
  const bridge = new Bridge({
    wg_load_config: MANUAL,
    wg_generate_keypair: { private_key_b64: 'PRIV=', public_key_b64: 'PUB=' },
    tarn_server_version: null,
  });
  const page = await lab.open(bridge);
  await openSettings(page, 'troubleshoot');
  await page.click('#restartTunnelBtn');
  assert.equal(await text(page, 'bannerMessage'), 'Not connected');
  assert.equal(await text(page, 'bannerDetail'), "There's no running tunnel to restart.");

  await page.click('#openLogFileBtn');
  await settle(page);
  assert.deepEqual(bridge.windowOps.at(-1), { op: 'open_path', args: { path: '/opt/tarnwick/tarnwick.log' } });

  await page.click('#copyDiagnosticsBtn');
  await settle(page);
  const expected = 'Tarnwick client: v0.18.0\nCoordination server: not connected yet\nConnected: no\nServer URL: http://127.0.0.1:8787';
  assert.equal(await text(page, 'diagnosticsPreview'), expected);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), expected);
  assert.equal(await text(page, 'bannerMessage'), 'Copied to clipboard');

  await page.click('.settings-nav-item[data-settings-panel="account"]');
  await page.click('#generateKeypairBtn');
  await settle(page);
  assert.equal(await page.inputValue('#privateKey'), 'PRIV=');
  assert.equal(await page.getAttribute('#privateKey', 'type'), 'password', 'the key is never shown');
  assert.equal(await page.inputValue('#publicKey'), 'PUB=');
  bridge.set('wg_generate_keypair', fail('no randomness'));
  await page.click('#generateKeypairBtn');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Keypair generation failed: no randomness');
  await page.context().close();
});

// Profiles

const WORK_CONFIG = { listen_port: 41000, tunnel_address: '100.70.0.3', tunnel_prefix: 16, server_url: 'http://127.0.0.2:8787', device_id: 'dev-w', stun_port: 9000, auto_connect: true };

function profilesBridge(extra) {
  const profiles = [
    { id: 'default', name: 'Default', active: true, enrolled: true, server_url: 'http://127.0.0.1:8787', tunnel_address: '100.64.0.7' },
    { id: 'p-00000000000000a1', name: 'Home', active: false, enrolled: false, server_url: null, tunnel_address: null },
  ];
  const configs = { default: { ...MANUAL, private_key_b64: 'OLDKEY=' }, 'p-00000000000000a1': null };
  let active = 'default';
  const bridge = new Bridge({
    tarn_list_profiles: () => profiles.map((p) => ({ ...p, active: p.id === active })),
    wg_load_config: () => configs[active],
    tarn_switch_profile: ({ id }) => { active = id; return null; },
    tarn_create_profile: ({ name }) => {
      const p = { id: 'p-00000000000000b2', name, active: false, enrolled: false, server_url: null, tunnel_address: null };
      profiles.push(p);
      configs[p.id] = null;
      return { id: p.id, name };
    },
    tarn_delete_profile: ({ id }) => {
      if (id === active) return fail('cannot delete the active profile');
      profiles.splice(profiles.findIndex((p) => p.id === id), 1);
      return null;
    },
    tarn_rename_profile: ({ id, name }) => { profiles.find((p) => p.id === id).name = name; return null; },
    wg_save_config: null,
    admin_login: { token: 't', role: 'admin' },
    ...extra,
  });
  bridge.profiles = profiles;
  bridge.configs = configs;
  return bridge;
}

test('the picker lists the profiles; switching resets the form and the admin session', async () => {
  const bridge = profilesBridge();
  const page = await lab.open(bridge);
  await settle(page);
  const options = await page.$$eval('#profileSelect option', (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options, [['default', 'Default'], ['p-00000000000000a1', 'Home (not joined)'], ['__add__', 'Add a profile…']]);
  assert.equal(await page.inputValue('#profileSelect'), 'default');

  // An admin session and a typed key belong to the profile being left.
  await signInOn(page, 'dns');
  await bridge.waitForCall('admin_login');
  await settle(page);
  assert.equal(await visible(page, 'adminSessionFoot'), true);

  await page.selectOption('#profileSelect', 'p-00000000000000a1');
  await bridge.waitForCall('tarn_switch_profile');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Switched to Home.');
  assert.equal(await text(page, 'bannerDetail'), 'This profile has not joined a server yet - use Join Tunnel.');
  assert.equal(await visible(page, 'view-overview'), true);
  assert.equal(await visible(page, 'adminSessionFoot'), false);
  assert.equal(await page.inputValue('#serverUrl'), 'not enrolled');
  assert.equal(await page.inputValue('#deviceIdField'), '');
  assert.equal(await page.inputValue('#privateKey'), '', 'no key of the other profile');
  assert.equal(await page.inputValue('#tunnelAddress'), '');
  assert.equal(await page.locator('#connectSwitch').isDisabled(), true);
  assert.equal(await text(page, 'peersEmptyOverview'), 'No peers yet - use Join Tunnel above to enroll this device with a coordination server.');

  // A save on this profile carries none of the old profile's values.
  await page.click('.nav-item[data-view="settings"]');
  await page.click('.settings-nav-item[data-settings-panel="general"]');
  await page.click('#settingsPanel-general .toggle:has(#autoConnectToggle)');
  await settle(page);
  assert.equal(bridge.callsOf('wg_save_config').length, 0, 'no configuration was loaded for this profile');

  // Back to the enrolled one: its values return.
  await page.selectOption('#profileSelect', 'default');
  await bridge.waitForCall('tarn_switch_profile', 2);
  await settle(page);
  assert.equal(await text(page, 'bannerDetail'), 'Connect to join this mesh.');
  assert.equal(await page.inputValue('#tunnelAddress'), '100.64.0.7');
  await page.context().close();
});

test('add a profile: the dialog, its checks, then switch and join', async () => {
  const bridge = profilesBridge();
  const page = await lab.open(bridge);
  await settle(page);
  await page.selectOption('#profileSelect', '__add__');
  assert.equal(await visible(page, 'newProfileModal'), true);
  assert.equal(await page.inputValue('#profileSelect'), 'default', 'the selection goes back to the active profile');
  await page.click('#newProfileAddBtn');
  assert.equal(await text(page, 'newProfileStatus'), 'give it a name');
  bridge.set('tarn_create_profile', fail("there is already a profile called 'home'"));
  await page.fill('#newProfileName', 'home');
  await page.press('#newProfileName', 'Enter');
  await settle(page);
  assert.equal(await text(page, 'newProfileStatus'), "there is already a profile called 'home'");
  await page.keyboard.press('Escape');
  assert.equal(await visible(page, 'newProfileModal'), false);

  const fresh = profilesBridge();
  bridge.set('tarn_create_profile', fresh.handlers.tarn_create_profile);
  bridge.set('tarn_list_profiles', () => [...bridge.profiles, ...fresh.profiles.slice(2)].map((p) => ({ ...p, active: p.id === (bridge.callsOf('tarn_switch_profile').at(-1)?.args.id ?? 'default') })));
  bridge.set('wg_load_config', () => (bridge.callsOf('tarn_switch_profile').length ? null : MANUAL));
  await openSettings(page, 'account');
  await page.click('#profileAddBtn');
  assert.equal(await page.inputValue('#newProfileName'), '', 'opening clears the name');
  await page.fill('#newProfileName', ' Work ');
  await page.click('#newProfileAddBtn');
  await bridge.waitForCall('tarn_switch_profile');
  await settle(page);
  assert.deepEqual(bridge.callsOf('tarn_create_profile').at(-1).args, { name: 'Work' });
  assert.deepEqual(bridge.callsOf('tarn_switch_profile')[0].args, { id: 'p-00000000000000b2' });
  assert.equal(await visible(page, 'addResourceModal'), true, 'a new profile goes on to Join tunnel');
  assert.equal(await page.inputValue('#enrollServerUrl'), '');
  await page.context().close();
});

test('rename and delete: the default cannot go; another is switched away from first', async () => {
  const bridge = profilesBridge();
  const page = await lab.open(bridge);
  await openSettings(page, 'account');
  assert.equal(await page.locator('#profileDeleteBtn').isDisabled(), true);
  assert.match(await page.getAttribute('#profileDeleteBtn', 'title'), /^This is the profile the device started with/);
  // A name is at most 40 characters: a long paste is cut to fit, and says so; typed up to the
  // limit, it says where the limit is; shorter again, the words go.
  await page.focus('#profileNameInput');
  await page.keyboard.press('Control+A');
  await page.evaluate(() => navigator.clipboard.writeText('p'.repeat(320)));
  await page.keyboard.press('Control+V');
  assert.equal((await page.inputValue('#profileNameInput')).length, 40);
  assert.equal(await text(page, 'profileStatus'), 'at most 40 characters - what you pasted was cut to fit');
  await page.keyboard.press('Backspace');
  assert.equal(await text(page, 'profileStatus'), '');
  await page.keyboard.type('qq');
  assert.equal(await text(page, 'profileStatus'), 'at most 40 characters');
  assert.equal((await page.inputValue('#profileNameInput')).length, 40);
  await page.fill('#profileNameInput', ' Office ');
  assert.equal(await text(page, 'profileStatus'), '');
  await page.click('#profileRenameBtn');
  await bridge.waitForCall('tarn_rename_profile');
  await settle(page);
  assert.deepEqual(bridge.callsOf('tarn_rename_profile')[0].args, { id: 'default', name: 'Office' });
  assert.equal(await text(page, 'profileStatus'), 'Renamed.');

  await page.selectOption('#profileSelect', 'p-00000000000000a1');
  await bridge.waitForCall('tarn_switch_profile');
  // The switch ends by showing the overview: opened before that, Settings is hidden again.
  await settle(page);
  await openSettings(page, 'account');
  assert.equal(await page.locator('#profileDeleteBtn').isDisabled(), false);
  await page.click('#profileDeleteBtn');
  assert.equal(await text(page, 'confirmMessage'),
    "Delete the profile Home? This device's identity for that server is forgotten on this machine, and the profile's settings go with it. The device stays on that server until an admin deletes it there. You will be switched to Office.");
  assert.equal(await text(page, 'confirmOkBtn'), 'Delete Profile');
  await page.click('#confirmCancelBtn');
  await settle(page);
  assert.equal(bridge.callsOf('tarn_delete_profile').length, 0);

  await page.click('#profileDeleteBtn');
  await page.click('#confirmOkBtn');
  await bridge.waitForCall('tarn_delete_profile');
  await settle(page);
  const order = bridge.names().filter((n) => n === 'tarn_switch_profile' || n === 'tarn_delete_profile');
  assert.deepEqual(order.slice(-2), ['tarn_switch_profile', 'tarn_delete_profile']);
  assert.deepEqual(bridge.callsOf('tarn_delete_profile')[0].args, { id: 'p-00000000000000a1' });
  assert.equal(await text(page, 'bannerMessage'), 'Profile deleted.');
  const options = await page.$$eval('#profileSelect option', (os) => os.map((o) => o.value));
  assert.deepEqual(options, ['default', '__add__']);
  await page.context().close();
});

// Shell conventions

test('banner: ok and info clear after 6 s, err stays, text is never markup', async () => {
  const bridge = new Bridge();
  const page = await lab.open(bridge);
  const show = (m, k, d) => page.evaluate(async ([m2, k2, d2]) => (await import('./js/shell.js')).showBanner(m2, k2, d2), [m, k, d]);
  await show('Saved', 'ok');
  await advance(page, 5900);
  assert.equal(await visible(page, 'banner'), true);
  await advance(page, 100);
  assert.equal(await visible(page, 'banner'), false);

  await show('Broken <b>bold</b>', 'err', 'line one\n<i>two</i>');
  await advance(page, 60000);
  assert.equal(await visible(page, 'banner'), true, 'an err banner stays');
  assert.equal(await text(page, 'bannerMessage'), 'Broken <b>bold</b>');
  assert.equal(await page.locator('#bannerDetail i').count(), 0);
  assert.equal(await page.locator('#bannerDetail').innerText(), 'line one\n<i>two</i>');

  await show('FYI', 'info');
  assert.equal(await page.getAttribute('#banner', 'class'), 'info');
  await advance(page, 6000);
  assert.equal(await visible(page, 'banner'), false);

  await show('Oops', 'err');
  await page.click('#bannerCloseBtn');
  assert.equal(await visible(page, 'banner'), false);
  await page.context().close();
});

test('confirm dialog: Escape, backdrop and close say no; a replaced question resolves no', async () => {
  const bridge = new Bridge();
  const page = await lab.open(bridge);
  const ask = () => page.evaluate(async () => {
    const { confirmAction } = await import('./js/shell.js');
    window.__answer = undefined;
    confirmAction('Remove <b>it</b>?', 'Remove').then((a) => { window.__answer = a; });
  });
  const answer = async () => { await settle(page); return page.evaluate(() => window.__answer); };
  for (const close of ['Escape', 'backdrop', '#confirmCloseBtn', '#confirmCancelBtn']) {
    await ask();
    assert.equal(await text(page, 'confirmMessage'), 'Remove <b>it</b>?');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'confirmOkBtn');
    if (close === 'Escape') await page.keyboard.press('Escape');
    else if (close === 'backdrop') await page.mouse.click(5, 300);
    else await page.click(close);
    assert.equal(await answer(), false, close);
    assert.equal(await visible(page, 'confirmModal'), false);
  }
  await ask();
  await page.click('#confirmOkBtn');
  assert.equal(await answer(), true);

  const both = await page.evaluate(async () => {
    const { confirmAction } = await import('./js/shell.js');
    const first = confirmAction('first?');
    const second = confirmAction('second?');
    const later = () => new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve('still pending');
      channel.port2.postMessage(0);
    });
    const firstAnswer = await Promise.race([first, later()]);
    document.getElementById('confirmOkBtn').click();
    return [firstAnswer, await second, document.getElementById('confirmOkBtn').textContent];
  });
  assert.deepEqual(both, [false, true, 'Delete']);
  await page.context().close();
});

test('button icons follow the label', async () => {
  const bridge = new Bridge();
  const page = await lab.open(bridge);
  const icons = await page.evaluate(async () => {
    const { iconForLabel } = await import('./js/shell.js');
    return ['Cancel', 'Copied!', 'Generate Keypair', 'Add Profile', 'Address book', 'Log in', 'Sign in with X', 'Delete Profile',
      'Disconnect', 'Connect ▾', 'Enroll', 'Copy', 'Load more', 'Run again', 'Ping', 'Open', 'Rename', '  save  ']
      .map((l) => iconForLabel(l));
  });
  assert.deepEqual(icons, ['x', 'check', 'key', 'plus', null, 'login', 'login', 'trash', 'unlink', 'link', 'link', 'copy', 'down',
    'refresh', 'activity', 'external', null, 'check']);
  assert.equal(await page.getAttribute('#joinTunnelBtn', 'data-icon'), null, '"Join Tunnel" matches no rule');
  assert.equal(await page.getAttribute('#generateKeypairBtn', 'data-icon'), 'key');
  assert.equal(await page.getAttribute('#bannerCloseBtn', 'data-icon'), null);
  assert.equal(await page.getAttribute('.nav-item[data-view="settings"]', 'data-icon'), null);
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'probe';
    b.textContent = 'Create';
    document.body.append(b);
  });
  await settle(page);
  assert.equal(await page.getAttribute('#probe', 'data-icon'), 'plus');
  await page.evaluate(() => { document.getElementById('probe').textContent = 'Save'; });
  await settle(page);
  assert.equal(await page.getAttribute('#probe', 'data-icon'), 'check');
  await page.evaluate(() => { document.getElementById('probe').firstChild.data = 'Whatever'; });
  await settle(page);
  assert.equal(await page.getAttribute('#probe', 'data-icon'), null, 'a stale icon is removed');
  await page.context().close();
});

test('window buttons reach the shell; without its window interface they stay unwired', async () => {
  const bridge = new Bridge();
  const page = await lab.open(bridge);
  await page.click('#wbMin');
  await page.click('#wbMax');
  const closeColour = () => page.$eval('#wbClose', (b) => getComputedStyle(b).backgroundColor);
  await page.hover('#wbClose');
  assert.equal(await closeColour(), 'rgb(232, 17, 35)', 'red under the pointer');
  await page.click('#wbClose');
  await settle(page);
  assert.deepEqual(bridge.windowOps.map((o) => o.op), ['minimize', 'is_maximized', 'maximize', 'close']);
  // The window hides at once: shown again, the button is not red until the pointer moves.
  assert.equal(await closeColour(), 'rgba(0, 0, 0, 0)');
  const box = await page.locator('#wbClose').boundingBox();
  await page.mouse.move(box.x + 10, box.y + 10);
  assert.equal(await closeColour(), 'rgb(232, 17, 35)');
  await page.context().close();

  const bare = new Bridge();
  const page2 = await lab.open(bare, { windowInterface: false });
  await page2.click('#wbClose');
  await settle(page2);
  assert.deepEqual(bare.windowOps, []);
  assert.deepEqual(bare.pageErrors ?? [], []);
  await page2.context().close();
});
