// The admin session: sign-in cards with the second factor, single sign-on, expiry, sign-out,
// the gates and the live refresh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageLab, Bridge, ENROLLED_CONFIG, fail, advance, settle, text, visible } from './harness.mjs';

const lab = new PageLab();
before(() => lab.start());
after(() => lab.stop());

const MANUAL = { ...ENROLLED_CONFIG, auto_connect: false };

async function loginOn(page, prefix, username, password) {
  const card = page.locator(`#${prefix}LoginPrompt`);
  await card.locator('.admin-login-username').fill(username);
  await card.locator('.admin-login-password').fill(password);
  await card.locator('.admin-login-btn').click();
  return card;
}

// A page's content loader as the admin pages register theirs: one list command, with the
// common handling of a refused session.
async function registerRoutesLoader(page) {
  await page.evaluate(async () => {
    const admin = await import('./js/admin.js');
    const { invoke } = await import('./js/shell.js');
    admin.adminPageLoaders.routes = async (quiet) => {
      try {
        await invoke('admin_list_routes', admin.adminArgs());
      } catch (e) {
        if (!admin.handleAdminError(e) && !quiet) throw e;
      }
    };
  });
}

test('not enrolled: every admin page shows only its not-enrolled card', async () => {
  const bridge = new Bridge();
  const page = await lab.open(bridge);
  await page.click('.nav-item[data-view="routes"]');
  assert.equal(await visible(page, 'routesNotEnrolled'), true);
  assert.equal(await visible(page, 'routesLoginPrompt'), false);
  assert.equal(await text(page, 'routesNotEnrolled'),
    'Enroll this device with a coordination server first (Overview → Join Tunnel) - the Routes view manages subnet routes and exit nodes on that same server.');
  await page.context().close();
});

test('sign-in with a second factor on one page unlocks every page; sign-out sends the token once', async () => {
  const bridge = new Bridge({
    wg_load_config: MANUAL,
    admin_login: (args) => (args.code == null ? fail('MFA_REQUIRED: enter the code from your authenticator app') : { token: 'tok-1', role: 'admin' }),
    admin_list_routes: [],
    admin_logout: fail('request failed: connection refused'),
  });
  const page = await lab.open(bridge);
  await registerRoutesLoader(page);
  await page.click('.nav-item[data-view="routes"]');
  assert.equal(await visible(page, 'routesLoginPrompt'), true);
  assert.equal(await page.locator('#routesLoginPrompt h2').textContent(), 'Log in as admin');

  const card = await loginOn(page, 'routes', ' root ', '');
  assert.equal(await card.locator('.admin-login-status').textContent(), 'username and password required');
  assert.equal(bridge.callsOf('admin_login').length, 0);

  await loginOn(page, 'routes', ' root ', ' secret ');
  await page.locator('#mfaCodeModal').waitFor({ state: 'visible' });
  await page.fill('#mfaCodeInput', '111222');
  await page.click('#mfaCodeSubmitBtn');
  await bridge.waitForCall('admin_list_routes');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_login').map((c) => c.args), [
    { serverUrl: 'http://127.0.0.1:8787', username: 'root', password: ' secret ', code: null },
    { serverUrl: 'http://127.0.0.1:8787', username: 'root', password: ' secret ', code: '111222' },
  ]);
  assert.deepEqual(bridge.callsOf('admin_list_routes')[0].args, { serverUrl: 'http://127.0.0.1:8787', token: 'tok-1' });
  assert.equal(await visible(page, 'routesContent'), true);
  assert.equal(await card.locator('.admin-login-password').inputValue(), '');
  assert.equal(await visible(page, 'adminSessionFoot'), true);
  assert.equal(await text(page, 'adminSessionUser'), 'root');

  await page.click('.nav-item[data-view="peers"]');
  assert.equal(await visible(page, 'peersContent'), true, 'one session for all pages');
  assert.equal(await visible(page, 'peersLoginPrompt'), false);

  await page.click('#adminSignOutBtn');
  await bridge.waitForCall('admin_logout');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_logout').map((c) => c.args), [{ serverUrl: 'http://127.0.0.1:8787', token: 'tok-1' }]);
  assert.equal(await text(page, 'bannerMessage'), 'Signed out of the admin pages.');
  assert.equal(await text(page, 'bannerDetail'), 'The tunnel is unaffected.');
  assert.equal(await page.getAttribute('#banner', 'class'), 'info');
  assert.equal(await visible(page, 'peersLoginPrompt'), true);
  assert.equal(await visible(page, 'adminSessionFoot'), false);
  await page.context().close();
});

// The Routes page after root signed in on it, its first list drawn.
async function signedInOnRoutes(bridge) {
  const page = await lab.open(bridge);
  await registerRoutesLoader(page);
  await page.click('.nav-item[data-view="routes"]');
  await loginOn(page, 'routes', 'root', 'pw');
  await bridge.waitForCall('admin_list_routes');
  await settle(page);
  return page;
}

// Whether the sign-out, and each sidebar entry once scrolled to, is the element found at its
// own centre: inside the window and under nothing. The sign-out is asked first and again after
// each scroll. Names what fails.
function sidebarOutOfReach(page) {
  return page.evaluate(() => {
    const reached = (node) => {
      const r = node.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !!hit && (hit === node || node.contains(hit));
    };
    const signOut = document.getElementById('adminSignOutBtn');
    const missed = reached(signOut) ? [] : ['Sign Out'];
    for (const item of document.querySelectorAll('#sidebar .nav-item')) {
      item.scrollIntoView({ block: 'nearest' });
      if (!reached(item)) missed.push(item.textContent);
      if (!reached(signOut)) missed.push('Sign Out after scrolling to ' + item.textContent);
    }
    return missed;
  });
}

test('the sign-out stays in the window at its default and smallest heights; the entries above it scroll', async () => {
  const bridge = new Bridge({ wg_load_config: MANUAL, admin_login: { token: 'tok-1', role: 'admin' }, admin_list_routes: [] });
  const page = await signedInOnRoutes(bridge);
  assert.equal(await visible(page, 'adminSessionFoot'), true);
  assert.equal(await visible(page, 'profileSelect'), true);
  for (const height of [620, 480]) {
    await page.setViewportSize({ width: 820, height });
    assert.deepEqual(await sidebarOutOfReach(page), [], `at ${height} px`);
  }
  await page.context().close();
});

test('failed sign-ins: wrong password, cancelled code, wrong code', async () => {
  const bridge = new Bridge({ wg_load_config: MANUAL, admin_login: fail('UNAUTHORIZED: wrong username, password or code') });
  const page = await lab.open(bridge);
  await page.click('.nav-item[data-view="users"]');
  const card = await loginOn(page, 'users', 'root', 'bad');
  await bridge.waitForCall('admin_login');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Login failed: wrong username, password or code');
  assert.equal(await page.getAttribute('#banner', 'class'), 'err');
  assert.equal(await card.locator('.admin-login-status').textContent(), '');

  bridge.set('admin_login', (args) => (args.code == null ? fail('MFA_REQUIRED: enter the code from your authenticator app') : fail('UNAUTHORIZED: wrong username, password or code')));
  await loginOn(page, 'users', 'root', 'pw');
  await page.locator('#mfaCodeModal').waitFor({ state: 'visible' });
  await page.fill('#mfaCodeInput', '   ');
  await page.click('#mfaCodeSubmitBtn');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Login failed: sign-in cancelled');

  await loginOn(page, 'users', 'root', 'pw');
  await page.locator('#mfaCodeModal').waitFor({ state: 'visible' });
  await page.fill('#mfaCodeInput', '000000');
  await page.click('#mfaCodeSubmitBtn');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Login failed: wrong username, password or code');
  assert.equal(bridge.callsOf('admin_login').length, 4, 'a wrong code is not asked for again');
  await page.context().close();
});

test('an expired session drops back to the sign-in card; the live refresh waits for dialogs', async () => {
  let expired = false;
  const bridge = new Bridge({
    wg_load_config: MANUAL,
    admin_login: { token: 'tok-2', role: 'admin' },
    admin_list_routes: () => (expired ? fail('UNAUTHORIZED: session expired') : []),
  });
  const page = await signedInOnRoutes(bridge);
  await advance(page, 5000);
  assert.equal(bridge.callsOf('admin_list_routes').length, 2, 'refreshed every 5 s');

  await page.evaluate(async () => (await import('./js/overview.js')).openModal()); // a dialog over the page
  await advance(page, 15000);
  assert.equal(bridge.callsOf('admin_list_routes').length, 2, 'no redraw under an open dialog');
  await page.click('#addResourceCloseBtn');

  expired = true;
  await advance(page, 5000);
  assert.equal(bridge.callsOf('admin_list_routes').length, 3);
  assert.equal(await visible(page, 'routesLoginPrompt'), true);
  assert.equal(await visible(page, 'routesContent'), false);
  assert.equal(await visible(page, 'adminSessionFoot'), false);
  assert.equal(await visible(page, 'banner'), false, 'a quiet refresh shows nothing');
  await advance(page, 10000);
  assert.equal(bridge.callsOf('admin_list_routes').length, 3, 'no refresh without a session');
  await page.context().close();
});

test('the user role sees the mesh but not the Users and Audit Log pages', async () => {
  const bridge = new Bridge({ wg_load_config: MANUAL, admin_login: { token: 'tok-3', role: 'user' } });
  const page = await lab.open(bridge);
  await page.click('.nav-item[data-view="users"]');
  await loginOn(page, 'users', 'viewer', 'pw');
  await bridge.waitForCall('admin_login');
  await settle(page);
  assert.equal(await visible(page, 'usersAdminOnly'), true);
  assert.equal(await visible(page, 'usersContent'), false);
  assert.match(await page.locator('#usersAdminOnly').innerHTML(), /signed in with the <strong>user<\/strong> role/);
  await page.click('.nav-item[data-view="audit"]');
  assert.equal(await visible(page, 'auditAdminOnly'), true);
  await page.click('.nav-item[data-view="dns"]');
  assert.equal(await visible(page, 'dnsContent'), true);
  assert.equal(await page.evaluate(async () => (await import('./js/admin.js')).isFullAdmin()), false);
  await page.context().close();
});

test('single sign-on: the button names the provider, and its session unlocks the pages', async () => {
  const bridge = new Bridge({
    wg_load_config: MANUAL,
    admin_oidc_info: { enabled: true, name: null },
    admin_oidc_sign_in: { token: 'tok-sso', username: 'carol', role: 'admin' },
  });
  const page = await lab.open(bridge);
  await page.click('.nav-item[data-view="access"]');
  const button = page.locator('#accessLoginPrompt .admin-sso-btn');
  await button.waitFor();
  assert.equal(await button.textContent(), 'Sign in with single sign-on');
  assert.equal(await page.locator('.admin-sso-btn').count(), 9, 'one per sign-in card');
  await button.click();
  await bridge.waitForCall('admin_oidc_sign_in');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_oidc_sign_in')[0].args, { serverUrl: 'http://127.0.0.1:8787' });
  assert.equal(await visible(page, 'accessContent'), true);
  assert.equal(await text(page, 'adminSessionUser'), 'carol');

  bridge.set('admin_oidc_sign_in', fail('sign-in timed out'));
  await page.click('#adminSignOutBtn');
  await button.click();
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Sign-in failed: sign-in timed out');
  assert.equal(await button.isDisabled(), false);
  await page.context().close();
});

test('serverMessage takes the server\'s own words from an error text', async () => {
  const bridge = new Bridge();
  const page = await lab.open(bridge);
  const cases = [
    ['request failed (400 Bad Request): {"error":"bad request: name taken"}', 'bad request: name taken'],
    ['request failed (409 Conflict): {"code": 7, "error" : "a\\u00e9\\n\\"b\\""}', 'aé\n"b"'],
    ['request failed (500): {"error":"first"} {"error":"second"}', 'first'],
    ['request failed (502): upstream down', 'request failed (502): upstream down'],
    ['{"error": 5}', '{"error": 5}'],
    ['{"error":"bad \\x escape"}', 'bad \\x escape'],
  ];
  for (const [input, expected] of cases) {
    const got = await page.evaluate(async (t) => (await import('./js/admin.js')).serverMessage(t), input);
    assert.equal(got, expected, input);
  }
  await page.context().close();
});

test('a slow page, a network\'s detail page too, says that it waits; what it brings after the person left is neither drawn nor shown', async () => {
  const bridge = new Bridge({
    wg_load_config: MANUAL,
    admin_login: { token: 'tok', role: 'admin' },
    admin_list_users: [{ id: 'u1', username: 'old-list', role: 'admin', groups: [], created_at: 1, last_login_at: null }],
    admin_list_networks: [],
    admin_list_resources: [],
    admin_list_resource_routing_peers: [],
    admin_list_access_policies: [],
  });
  const page = await lab.open(bridge);
  await page.click('.nav-item[data-view="users"]');
  await loginOn(page, 'users', 'root', 'pw');
  await bridge.waitForCall('admin_list_users');
  await settle(page);
  assert.equal(await page.locator('#usersTableBody tr').count(), 1);

  // The next visit waits on a slow server: after a moment the old list gives way to a sign.
  const release = bridge.hold('admin_list_users');
  await page.click('.nav-item[data-view="users"]');
  await bridge.waitForCall('admin_list_users', 2);
  await advance(page, 100);
  assert.equal(await visible(page, 'usersTableBody'), true, 'a quick answer would not flicker');
  await advance(page, 400);
  assert.equal(await page.getAttribute('#usersContent', 'aria-busy'), 'true');
  assert.equal(await visible(page, 'usersTableBody'), false, 'the old list is not shown as current');

  // The person moves on; the late failure is not shown over the page they are on.
  await page.click('.nav-item[data-view="networks"]');
  await settle(page);
  release(fail('the server at 127.0.0.1:8787 did not answer in time'));
  await settle(page);
  assert.equal(await visible(page, 'banner'), false, await text(page, 'bannerMessage'));

  // A late list is not drawn either.
  const again = bridge.hold('admin_list_users');
  await page.click('.nav-item[data-view="users"]');
  await bridge.waitForCall('admin_list_users', 3);
  await page.click('.nav-item[data-view="networks"]');
  again([{ id: 'u2', username: 'late-list', role: 'admin', groups: [], created_at: 1, last_login_at: null }]);
  await settle(page);
  assert.doesNotMatch(await page.locator('#usersTableBody').textContent(), /late-list/);

  // A network's detail page waits the same way. Its parts come with the lists; the answers
  // of admin_list_resources wait in turn for the gates queued here, else come at once.
  const network = (id, name) => ({ id, name, description: null, created_at: 1 });
  const resource = (id, networkId, name) => ({
    id, network_id: networkId, network_name: networkId === 1 ? 'HomeLab' : 'Office', name, address: '10.0.5.' + id,
    description: null, created_at: 1, health_check_address: null, health_check_port: null, is_domain: false,
    resolved_addresses: [],
  });
  let resources = [resource(10, 1, 'proxmox'), resource(12, 2, 'printer')];
  const queue = [];
  const gate = () => {
    const held = bridge.held();
    queue.push(held.wait);
    return held.release;
  };
  bridge.set('admin_list_networks', [network(1, 'HomeLab'), network(2, 'Office')]);
  bridge.set('admin_list_resources', () => (queue.length ? queue.shift()() : resources));
  const detailBusy = () => page.getAttribute('#networkDetailContent', 'aria-busy');
  const detailRows = () => page.locator('#networkResourcesBody').textContent();
  const openHomeLab = async () => {
    const asked = bridge.callsOf('admin_list_resources').length;
    await page.click('button[title="Open HomeLab"]');
    await bridge.waitForCall('admin_list_resources', asked + 1);
  };
  await page.click('.nav-item[data-view="networks"]');
  await settle(page);

  // Slow, and the person stays: at once the parts the list showed of this network (never
  // another's), after a moment the sign in their place, then the answer.
  let answer = gate();
  await openHomeLab();
  assert.equal(await text(page, 'networkDetailTitle'), 'HomeLab');
  assert.match(await detailRows(), /proxmox/);
  assert.doesNotMatch(await detailRows(), /printer/);
  await advance(page, 100);
  assert.equal(await detailBusy(), null, 'a quick answer would not flicker');
  await advance(page, 400);
  assert.equal(await detailBusy(), 'true');
  assert.equal(await visible(page, 'networkResourcesBody'), false, 'the old parts are not shown as current');
  resources = [resource(10, 1, 'proxmox'), resource(11, 1, 'new-vm'), resource(12, 2, 'printer')];
  answer(resources);
  await settle(page);
  assert.equal(await detailBusy(), null);
  assert.equal(await visible(page, 'networkResourcesBody'), true);
  assert.match(await detailRows(), /new-vm/);

  // The person leaves before the answer: a late list is not drawn.
  await page.click('#networkDetailBack');
  await settle(page);
  answer = gate();
  await openHomeLab();
  await page.click('.nav-item[data-view="users"]');
  await settle(page);
  answer([...resources, resource(13, 1, 'late-vm')]);
  await settle(page);
  assert.doesNotMatch(await detailRows(), /late-vm/);
  assert.equal(await visible(page, 'view-users'), true, 'the person stays where they went');

  // Nor a late failure; and it does not end the sign of a later visit that still waits.
  await page.click('.nav-item[data-view="networks"]');
  await settle(page);
  const early = gate();
  await openHomeLab();
  await page.click('.nav-item[data-view="users"]');
  await page.click('.nav-item[data-view="networks"]');
  await settle(page);
  const later = gate();
  await openHomeLab();
  await advance(page, 500);
  assert.equal(await detailBusy(), 'true');
  early(fail('the server at 127.0.0.1:8787 did not answer in time'));
  await settle(page);
  assert.equal(await visible(page, 'banner'), false, await text(page, 'bannerMessage'));
  assert.equal(await detailBusy(), 'true', 'the later visit still waits');
  later(resources);
  await settle(page);
  assert.equal(await detailBusy(), null);
  assert.match(await detailRows(), /new-vm/);
  assert.deepEqual(bridge.pageErrors ?? [], []);
  await page.context().close();
});
