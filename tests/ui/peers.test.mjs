// The Peers admin page: statuses, actions, setup keys and the directory map.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageLab, Bridge, ENROLLED_CONFIG, fail, advance, settle, text, visible, peer, T0, signInOn, outsideTheirCards } from './harness.mjs';

const lab = new PageLab();
before(() => lab.start());
after(() => lab.stop());

const NOW = T0 / 1000;
const key = (c) => c.repeat(43) + '=';

function device(id, name, extra = {}) {
  return {
    id, device_name: name, public_key_b64: key(id[0].toUpperCase()), tunnel_ip: '100.64.0.' + (10 + name.length),
    last_seen_at: null, group_name: 'default', platform: 'linux', revoked: false, approved: true,
    owner_username: null, login_expires_at: null, ...extra,
  };
}

const DEVICES = [
  device('dev-7', 'self-box'), // this device (the enrolled id)
  device('a1', 'alpha', { platform: 'macOS', owner_username: 'alice', login_expires_at: NOW + 3600 }),
  device('b1', 'bravo', { platform: 'windows' }),
  device('c1', 'charlie', { group_name: 'ops' }),
  device('d1', 'delta', { approved: false, login_expires_at: NOW - 5, last_seen_at: NOW - 100 }),
  device('e1', 'echo', { approved: undefined, revoked: true, last_seen_at: NOW - 100, platform: 'beos' }),
  device('f1', 'foxtrot', { owner_username: 'fred', login_expires_at: NOW - 1 }),
];

function livePeers(secs = { A: 59, B: 60, C: 7200 }) {
  return Object.entries(secs).map(([c, s]) => peer('p' + c, { public_key_b64: key(c), last_handshake_secs_ago: s, handshake_complete: c !== 'C' }));
}

async function openPeers(extra = {}, role = 'admin') {
  const bridge = new Bridge({
    wg_load_config: ENROLLED_CONFIG,
    wg_start_tunnel: null,
    wg_tunnel_status: { running: true, peers: livePeers(), restarts: 0, relay_connected: false },
    admin_login: { token: 'tok', role },
    admin_list_devices: DEVICES,
    admin_list_groups: [{ group_name: 'default', device_count: 5 }, { group_name: 'ops', device_count: 1 }],
    admin_list_ldap_group_map: [
      { id: 1, ldap_group_dn: 'cn=eng,dc=example', device_group: 'ops', priority: 10, created_at: NOW },
      { id: 2, ldap_group_dn: 'cn=qa,dc=example', device_group: 'default', priority: 35, created_at: NOW },
    ],
    ...extra,
  });
  const page = await lab.open(bridge);
  await settle(page);
  await signInOn(page, 'peers');
  await bridge.waitForCall('admin_list_devices');
  await settle(page);
  return { bridge, page };
}

function tableRows(page) {
  return page.$$eval('#peersTableBody tr.peer-table-row', (rows) => rows.map((r) => [...r.cells].slice(0, 6).map((c) => c.innerText.trim())));
}

function rowOf(page, name) {
  return page.locator('#peersTableBody tr.peer-table-row', { hasText: name });
}

test('statuses, last connected and actions of every kind of device', async () => {
  const { page } = await openPeers();
  // A peer connected now reads "just now" as this device does, whatever its handshake's age
  // (bravo's is a minute); one that is not says when its last handshake was (charlie).
  assert.deepEqual(await tableRows(page), [
    ['self-box · this device', 'Connected', '100.64.0.18', 'default', 'just now', 'Disconnect'],
    ['alpha', 'Connected', '100.64.0.15', 'default', 'just now', 'Disconnect'],
    ['bravo', 'Connected', '100.64.0.15', 'default', 'just now', 'Disconnect'],
    ['charlie', 'Connecting', '100.64.0.17', 'ops', '2 hr ago', 'Disconnect'],
    ['delta', 'Offline', '100.64.0.15', 'default', 'Awaiting approval', 'Approve'],
    ['Unknown echo', 'Offline', '100.64.0.14', 'default', 'Unknown', 'Connect'],
    ['foxtrot', 'Never connected', '100.64.0.17', 'default', 'Sign-in expired', 'Disconnect'],
  ]);
  assert.equal(await rowOf(page, 'alpha').locator('img').getAttribute('alt'), 'macOS');
  assert.equal(await rowOf(page, 'bravo').locator('img').getAttribute('src'), 'assets/os-windows.png');
  assert.equal(await visible(page, 'createSetupKeyBtn'), true);
  assert.equal(await visible(page, 'deviceDirectoryCard'), true);
  await page.context().close();
});

test('this device reads Disconnected while its tunnel is down; the user role gets no controls', async () => {
  const { page } = await openPeers({ wg_start_tunnel: fail('no'), wg_tunnel_status: { running: false, peers: [], restarts: 0, relay_connected: false } }, 'user');
  const rows = await tableRows(page);
  assert.deepEqual(rows[0].slice(0, 2), ['self-box · this device', 'Disconnected']);
  assert.equal(await page.locator('#peersTableBody button').count(), 0, 'no action or menu buttons');
  assert.equal(await visible(page, 'createSetupKeyBtn'), false);
  assert.equal(await visible(page, 'deviceDirectoryCard'), false);
  await page.context().close();
});

// The texts of the Status and Last connected cells that reach past their cell's content box,
// into its padding or the next column.
function overrunCells(page) {
  return page.$$eval('#peersTableBody tr.peer-table-row', (rows) => rows.flatMap((row) => [1, 4].map((i) => {
    const td = row.cells[i];
    const style = getComputedStyle(td);
    const box = td.getBoundingClientRect();
    const left = box.left + parseFloat(style.paddingLeft);
    const right = box.right - parseFloat(style.paddingRight);
    const range = document.createRange();
    range.selectNodeContents(td);
    const out = [...range.getClientRects()].some((r) => r.width > 0 && (r.left < left - 0.5 || r.right > right + 0.5));
    return out ? td.innerText.trim() : null;
  })).filter(Boolean));
}

test('status words and last-connected texts stay inside their cells at the narrowest and the usual width', async () => {
  // A handshake days ago reads as a date, the longest text of its column.
  const { bridge, page } = await openPeers({
    wg_tunnel_status: { running: true, peers: livePeers({ A: 59, B: 60, C: 200000 }), restarts: 0, relay_connected: false },
  });
  const sizes = [{ width: 680, height: 480 }, { width: 820, height: 620 }];
  assert.match((await tableRows(page))[3][4], /^\d+\/\d+\/\d{4}$/);
  for (const size of sizes) {
    await page.setViewportSize(size);
    await settle(page);
    assert.deepEqual(await overrunCells(page), [], `at ${size.width} px`);
  }
  // The tunnel goes down: this device reads "Disconnected", the widest status word.
  bridge.set('wg_tunnel_status', { running: false, peers: [], restarts: 0, relay_connected: false });
  await advance(page, 1500);
  assert.equal((await tableRows(page))[0][1], 'Disconnected');
  for (const size of sizes) {
    await page.setViewportSize(size);
    await settle(page);
    assert.deepEqual(await overrunCells(page), [], `at ${size.width} px`);
  }
  await page.context().close();
});

test('at the window\'s narrowest the rows\' actions and menus and the directory map\'s Remove button stay inside their cards', async () => {
  // Names as people give them, hyphenated; a directory name written without spaces.
  const { page } = await openPeers({
    admin_list_devices: [...DEVICES, device('g1', 'build-server-03', { group_name: 'engineering' }), device('h1', 'marks-macbook-pro')],
    admin_list_ldap_group_map: [
      { id: 1, ldap_group_dn: 'cn=platform-engineering,ou=groups,dc=corp,dc=example,dc=com', device_group: 'engineering', priority: 10, created_at: NOW },
    ],
  });
  for (const size of [{ width: 680, height: 620 }, { width: 820, height: 620 }]) {
    await page.setViewportSize(size);
    await settle(page);
    assert.deepEqual(await outsideTheirCards(page), [], `at ${size.width} px`);
  }
  // Every row has its action and its menu, the map its Remove button: the sweep saw them.
  assert.equal(await page.locator('#peersTableBody .peer-action-box button').count(), 9);
  assert.equal(await page.locator('#peersTableBody .row-menu-btn').count(), 9);
  assert.equal(await page.locator('#deviceDirectoryBody button', { hasText: 'Remove' }).count(), 1);
  // At 680 px an action shows its icon alone and keeps its word as its name.
  await page.setViewportSize({ width: 680, height: 620 });
  await settle(page);
  const disconnect = rowOf(page, 'alpha').getByRole('button', { name: 'Disconnect' });
  assert.equal(await disconnect.getAttribute('title'), 'Disconnect');
  assert.equal(await disconnect.innerText(), '');
  await page.context().close();
});

test('approve, disconnect, and an expired session on an action', async () => {
  const { bridge, page } = await openPeers({ admin_update_device: null });
  await rowOf(page, 'delta').getByRole('button', { name: 'Approve' }).click();
  await bridge.waitForCall('admin_update_device');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_update_device')[0].args, {
    serverUrl: 'http://127.0.0.1:8787', token: 'tok', deviceId: 'd1', deviceName: null, groupName: null, revoked: null, approved: true,
  });
  assert.equal(await text(page, 'bannerMessage'), 'Approved');
  assert.equal(await text(page, 'bannerDetail'), "'delta' can now reach its peers.");
  assert.equal(await visible(page, 'peerRowsOverview'), false, 'the click did not switch views');

  await rowOf(page, 'echo').getByRole('button', { name: 'Connect' }).click();
  await bridge.waitForCall('admin_update_device', 2);
  assert.equal(bridge.callsOf('admin_update_device')[1].args.revoked, false);

  bridge.set('admin_update_device', fail('UNAUTHORIZED: session expired'));
  await rowOf(page, 'bravo').getByRole('button', { name: 'Disconnect' }).click();
  await settle(page);
  assert.equal(bridge.callsOf('admin_update_device')[2].args.revoked, true);
  assert.equal(await text(page, 'bannerMessage'), 'Session expired');
  assert.equal(await text(page, 'bannerDetail'), 'Log in again to update device.');
  assert.equal(await visible(page, 'peersLoginPrompt'), true);
  await page.context().close();
});

test('row menu: its items, delete after a confirmation, require sign-in, edit', async () => {
  const { bridge, page } = await openPeers({ admin_delete_device: null, admin_require_device_sign_in: null, admin_update_device: null });
  const items = async (name) => {
    await rowOf(page, name).getByRole('button', { name: 'More actions for ' + name }).click();
    return page.$$eval('#rowMenuPanel .row-menu-item', (rows) => rows.map((r) => r.textContent + (r.classList.contains('danger') ? '!' : '')));
  };
  assert.deepEqual(await items('alpha'), ['Open Address…', 'Copy address', 'Ping Peer', 'Edit Peer', 'Require Sign-in Again', 'Delete Peer!']);
  await page.mouse.click(400, 10);
  assert.deepEqual(await items('foxtrot'), ['Open Address…', 'Copy address', 'Ping Peer', 'Edit Peer', 'Delete Peer!'], 'expired: no sign-in item');

  await page.click('#rowMenuPanel .row-menu-item:text("Delete Peer")');
  assert.equal(await visible(page, 'rowMenuPanel'), false, 'the menu closes before the question');
  assert.equal(await text(page, 'confirmMessage'), "Delete peer 'foxtrot'? This cannot be undone.");
  await page.click('#confirmOkBtn');
  await bridge.waitForCall('admin_delete_device');
  await settle(page);
  assert.equal(bridge.callsOf('admin_delete_device')[0].args.deviceId, 'f1');
  assert.equal(await text(page, 'bannerMessage'), "Peer 'foxtrot' deleted");

  await items('alpha');
  await page.click('#rowMenuPanel .row-menu-item:text("Require Sign-in Again")');
  assert.equal(await text(page, 'confirmMessage'), 'alpha drops off the mesh until alice signs in again from it. Use this for a lost or stolen device.');
  assert.equal(await text(page, 'confirmOkBtn'), 'Require Sign-in');
  await page.click('#confirmOkBtn');
  await bridge.waitForCall('admin_require_device_sign_in');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'alpha is off the mesh until alice signs in again.');

  await page.click('#bannerCloseBtn'); // the banner sits over the last rows' buttons
  await items('charlie');
  await page.click('#rowMenuPanel .row-menu-item:text("Edit Peer")');
  assert.equal(await page.inputValue('#editPeerName'), 'charlie');
  assert.equal(await page.inputValue('#editPeerGroup'), 'ops');
  await page.fill('#editPeerGroup', '  ');
  await page.press('#editPeerGroup', 'Escape'); // closes the suggestions, not the dialog
  assert.equal(await visible(page, 'editPeerModal'), true);
  await page.click('#editPeerSaveBtn');
  assert.equal(await text(page, 'editPeerStatus'), 'name and group required');
  await page.fill('#editPeerName', ' charlie-2 ');
  await page.fill('#editPeerGroup', 'default');
  await page.press('#editPeerGroup', 'Escape');
  await page.click('#editPeerSaveBtn');
  await bridge.waitForCall('admin_update_device');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_update_device')[0].args, {
    serverUrl: 'http://127.0.0.1:8787', token: 'tok', deviceId: 'c1', deviceName: 'charlie-2', groupName: 'default', revoked: null, approved: null,
  });
  assert.equal(await visible(page, 'editPeerModal'), false);
  assert.equal(await text(page, 'bannerMessage'), 'Peer updated');
  await page.context().close();
});

test('setup keys: number rules, the one-time result, and the copy button', async () => {
  const { bridge, page } = await openPeers({
    admin_create_setup_key: (args) => ({ key: 'SK-NEW-1', group_name: args.groupName, principal_type: args.principalType, max_uses: args.maxUses ?? undefined }),
  });
  await page.click('#createSetupKeyBtn');
  assert.equal(await page.inputValue('#setupKeyPrincipal'), 'human');
  await page.fill('#setupKeyTtlHours', '0.0001');
  await page.click('#setupKeyCreateBtn');
  assert.equal(await text(page, 'setupKeyStatus'), 'expiry must be a positive number of hours');
  await page.fill('#setupKeyMaxUses', '0');
  await page.click('#setupKeyCreateBtn');
  assert.equal(await text(page, 'setupKeyStatus'), 'max uses must be a positive number');
  await page.fill('#setupKeyMaxUses', '2.5');
  await page.fill('#setupKeyTtlHours', '1.5');
  await page.selectOption('#setupKeyPrincipal', 'agent');
  await page.check('#setupKeyRequiresApproval');
  await page.click('#setupKeyCreateBtn');
  await bridge.waitForCall('admin_create_setup_key');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_create_setup_key')[0].args, {
    serverUrl: 'http://127.0.0.1:8787', token: 'tok', groupName: 'default', principalType: 'agent', maxUses: 2, ttlSecs: 5400,
    requiresApproval: true, requiresUser: false, ephemeral: false,
  });
  assert.equal(await page.inputValue('#setupKeyValue'), 'SK-NEW-1');
  assert.equal(await text(page, 'setupKeySummary'), 'Group default · agent · 2 use(s) max · never expires');
  await page.click('#setupKeyCopyBtn');
  await settle(page);
  assert.equal(await text(page, 'setupKeyCopyBtn'), 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'SK-NEW-1');
  await advance(page, 2000);
  assert.equal(await text(page, 'setupKeyCopyBtn'), 'Copy');
  await page.click('#setupKeyDoneBtn');
  await page.click('#createSetupKeyBtn');
  assert.equal(await page.isChecked('#setupKeyRequiresApproval'), true, 'kept from last time');
  assert.equal(await page.inputValue('#setupKeyMaxUses'), '');
  assert.equal(await visible(page, 'setupKeyForm'), true);
  await page.context().close();
});

test('directory map: proposes the next priority, checks and adds', async () => {
  const { bridge, page } = await openPeers({ admin_create_ldap_group_map: fail('request failed (409 Conflict): {"error":"priority taken"}') });
  assert.equal(await page.inputValue('#deviceDirectoryPriority'), '45');
  await page.click('#deviceDirectoryAddBtn');
  assert.equal(await text(page, 'deviceDirectoryStatus'), 'both a directory group and a mesh group are required');
  await page.fill('#deviceDirectoryDn', 'cn=ops,dc=example');
  await page.fill('#deviceDirectoryGroup', 'ops');
  await page.fill('#deviceDirectoryPriority', '1.5');
  await page.click('#deviceDirectoryAddBtn');
  assert.equal(await text(page, 'deviceDirectoryStatus'), 'priority must be a whole number, 1 or more');
  await page.fill('#deviceDirectoryPriority', '10');
  await page.press('#deviceDirectoryPriority', 'Enter');
  await bridge.waitForCall('admin_create_ldap_group_map');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_create_ldap_group_map')[0].args, {
    serverUrl: 'http://127.0.0.1:8787', token: 'tok', ldapGroupDn: 'cn=ops,dc=example', deviceGroup: 'ops', priority: 10,
  });
  assert.match(await text(page, 'bannerMessage'), /^Failed to add the mapping: request failed \(409 Conflict\)/);
  assert.equal(await text(page, 'bannerDetail'), 'priority taken');
  assert.equal(await text(page, 'deviceDirectoryStatus'), '');
  await page.context().close();
});

test('filters, a group filter kept across refreshes, metrics rows that survive the poll', async () => {
  let groups = [{ group_name: 'default', device_count: 5 }, { group_name: 'ops', device_count: 1 }];
  const { bridge, page } = await openPeers({ admin_list_groups: () => groups });
  await page.fill('#peersSearch', ' ALP ');
  assert.deepEqual((await tableRows(page)).map((r) => r[0]), ['alpha']);
  await page.fill('#peersSearch', '');
  await page.selectOption('#peersStatusFilter', 'connecting');
  assert.deepEqual((await tableRows(page)).map((r) => r[0]), ['charlie']);
  await page.selectOption('#peersStatusFilter', 'all');
  await page.selectOption('#peersGroupFilter', 'ops');
  assert.deepEqual((await tableRows(page)).map((r) => r[0]), ['charlie']);
  const loads = bridge.callsOf('admin_list_devices').length;
  await advance(page, 5000);
  assert.equal(bridge.callsOf('admin_list_devices').length, loads + 1, 'the live refresh');
  assert.equal(await page.inputValue('#peersGroupFilter'), 'ops');
  groups = [{ group_name: 'default', device_count: 6 }];
  await advance(page, 5000);
  assert.equal(await page.inputValue('#peersGroupFilter'), 'all');

  await rowOf(page, 'alpha').click();
  assert.equal(await page.locator('#peersTableBody .peer-metrics-row').count(), 1);
  assert.match(await page.locator('#peersTableBody .peer-metrics-row').innerText(), /Latency \(handshake RTT\)/);
  await advance(page, 1500);
  assert.equal(await page.locator('#peersTableBody .peer-metrics-row').count(), 1, 'open across redraws');
  await rowOf(page, 'alpha').click();
  assert.equal(await page.locator('#peersTableBody .peer-metrics-row').count(), 0);
  await page.context().close();
});

test('a poll rewrites only what changed: rows stay the same nodes, and their buttons act on the fresh entry', async () => {
  let devices = DEVICES;
  const { bridge, page } = await openPeers({ admin_list_devices: () => devices, admin_update_device: null });
  await page.$$eval('#peersTableBody tr.peer-table-row', (rows) => rows.forEach((r, i) => { r.keptAs = i; }));
  const kept = () => page.$$eval('#peersTableBody tr.peer-table-row', (rows) => rows.map((r) => r.keptAs));
  const cellsOf = async (name) => (await tableRows(page)).find((r) => r[0] === name);

  bridge.set('wg_tunnel_status', { running: true, peers: livePeers({ A: 120, B: 60, C: 200 }), restarts: 0, relay_connected: false });
  await advance(page, 1500);
  assert.deepEqual(await cellsOf('alpha'), ['alpha', 'Connected', '100.64.0.15', 'default', 'just now', 'Disconnect']);
  assert.deepEqual(await cellsOf('charlie'), ['charlie', 'Connecting', '100.64.0.17', 'ops', '3 min ago', 'Disconnect']);
  assert.deepEqual(await kept(), [0, 1, 2, 3, 4, 5, 6]);

  // The live refresh brings bravo revoked: its button turns to Connect, and Connect restores it.
  devices = DEVICES.map((d) => (d.id === 'b1' ? { ...d, revoked: true } : d));
  await advance(page, 5000);
  assert.deepEqual(await cellsOf('bravo'), ['bravo', 'Connected', '100.64.0.15', 'default', 'just now', 'Connect']);
  assert.deepEqual(await kept(), [0, 1, 2, 3, 4, 5, 6]);
  await rowOf(page, 'bravo').getByRole('button', { name: 'Connect' }).click();
  await bridge.waitForCall('admin_update_device');
  assert.equal(bridge.callsOf('admin_update_device')[0].args.revoked, false);

  // A device the server no longer lists leaves; the others keep their rows.
  devices = DEVICES.filter((d) => d.id !== 'c1');
  await advance(page, 5000);
  assert.deepEqual((await tableRows(page)).map((r) => r[0]), ['self-box · this device', 'alpha', 'bravo', 'delta', 'Unknown echo', 'foxtrot']);
  assert.deepEqual(await kept(), [0, 1, 2, 4, 5, 6]);
  // Back again: a new row in its place between the kept ones.
  devices = DEVICES;
  await advance(page, 5000);
  assert.deepEqual((await tableRows(page)).map((r) => r[0]), ['self-box · this device', 'alpha', 'bravo', 'charlie', 'delta', 'Unknown echo', 'foxtrot']);
  assert.deepEqual(await kept(), [0, 1, 2, undefined, 4, 5, 6]);
  await page.context().close();
});
