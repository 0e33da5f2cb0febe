// What a newcomer sees right after each action, without waiting for a status poll: the
// Overview after enrolling and connecting, a failed connect that stays on the Overview,
// banners that go with the page they were about and never hide the last lines, the refused
// values of the admin dialogs, and the rough edges of the sidebar, the ping output, the
// policy table and the group suggestions. Screenshots go to the build's artefacts folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  PageLab, Bridge, ENROLLED_CONFIG, fail, settle, text, visible, peer, T0, signInOn, screenshot,
} from './harness.mjs';

const lab = new PageLab();
before(() => lab.start());
after(() => lab.stop());

const NOW = T0 / 1000;
const STOPPED = { running: false, peers: [], restarts: 0, relay_connected: false };

// A device that enrols and connects for real as far as the page can tell: the profile list and
// the tunnel status follow what the commands did.
function newcomer(extra = {}) {
  let enrolled = false;
  let running = false;
  const bridge = new Bridge({
    wg_enroll: () => {
      enrolled = true;
      return { ...ENROLLED_CONFIG, auto_connect: false };
    },
    wg_derive_public_key: 'PUB=',
    tarn_list_profiles: () => [
      { id: 'default', name: 'Default', active: true, enrolled, server_url: null, tunnel_address: null },
    ],
    wg_save_config: null,
    wg_start_tunnel: () => {
      running = true;
      return null;
    },
    wg_tunnel_status: () => (running
      ? { running: true, peers: [peer('build-box', { handshake_complete: false })], restarts: 0, relay_connected: false }
      : STOPPED),
    ...extra,
  });
  return bridge;
}

async function join(page) {
  await page.click('#joinTunnelBtn');
  await page.fill('#enrollServerUrl', 'http://127.0.0.1:8787');
  await page.fill('#enrollSetupKey', 'SK-1');
  await page.fill('#enrollDeviceName', 'laptop');
  await page.click('#enrollSubmitBtn');
}

const selectedLabel = (page) => page.$eval('#profileSelect', (s) => s.options[s.selectedIndex]?.textContent ?? '');

test('enrolling and connecting redraw the Overview and the profile picker at once', async () => {
  const bridge = newcomer();
  const page = await lab.open(bridge);
  assert.equal(await text(page, 'peersEmptyOverview'), 'No peers yet - use Join Tunnel above to enroll this device with a coordination server.');
  assert.equal(await selectedLabel(page), 'Default (not joined)');

  await join(page);
  await bridge.waitForCall('wg_enroll');
  await settle(page);
  // No clock has moved: no poll has run.
  assert.equal(await text(page, 'bannerMessage'), 'Enrolled - assigned tunnel address 100.64.0.7');
  assert.equal(await text(page, 'peersEmptyOverview'), 'Not connected - turn on the switch above to reach your peers.');
  assert.equal(await selectedLabel(page), 'Default');

  await page.click('#connectSwitch');
  await bridge.waitForCall('wg_start_tunnel');
  await settle(page);
  assert.equal(await text(page, 'connectionLabel'), 'Connected');
  assert.equal(await visible(page, 'peersEmptyOverview'), false, 'no "Not connected" beside "Connected"');
  assert.equal(await visible(page, 'peersSpinnerOverview'), true);
  await page.context().close();
});

test('the connected overview with its peers', async () => {
  const bridge = newcomer({
    wg_load_config: ENROLLED_CONFIG,
    tarn_list_profiles: [{ id: 'default', name: 'Default', active: true, enrolled: true, server_url: null, tunnel_address: null }],
    wg_tunnel_status: { running: true, peers: [peer('build-box'), peer('nas', { tunnel_ip: '100.64.0.12' })], restarts: 0, relay_connected: false },
  });
  const page = await lab.open(bridge);
  await settle(page);
  assert.equal(bridge.callsOf('wg_start_tunnel').length, 0, 'already running');
  assert.equal(await text(page, 'connectionLabel'), 'Connected');
  assert.equal(await visible(page, 'peersEmptyOverview'), false);
  await screenshot(page, 'page-overview-connected.png');
  await page.context().close();
});

test('a failed connect stays on the Overview until the next attempt', async () => {
  const bridge = newcomer({
    wg_load_config: { ...ENROLLED_CONFIG, auto_connect: false },
    wg_start_tunnel: fail('failed to open /dev/net/tun: Permission denied'),
  });
  const page = await lab.open(bridge);
  await page.click('#connectSwitch');
  await bridge.waitForCall('wg_start_tunnel');
  await settle(page);
  assert.equal(await visible(page, 'connectErrorCard'), true);
  assert.equal(await text(page, 'connectErrorText'), "Couldn't connect: failed to open /dev/net/tun: Permission denied");
  // Said once, on the card beside the switch; no banner repeats it.
  assert.equal(await visible(page, 'banner'), false);
  await screenshot(page, 'page-overview-connect-failed.png');

  // The next attempt takes the old error away as it starts, before its own answer.
  const release = bridge.hold('wg_start_tunnel');
  await page.click('#connectSwitch');
  await bridge.waitForCall('wg_start_tunnel', 2);
  assert.equal(await visible(page, 'connectErrorCard'), false);
  release(null);
  await settle(page);
  assert.equal(await text(page, 'connectionLabel'), 'Connected');
  assert.equal(await visible(page, 'connectErrorCard'), false);
  await page.context().close();
});

test('a failed auto-connect at start-up shows on the Overview', async () => {
  const bridge = newcomer({
    wg_load_config: ENROLLED_CONFIG,
    wg_start_tunnel: fail('failed to open /dev/net/tun: Permission denied'),
  });
  const page = await lab.open(bridge);
  await bridge.waitForCall('wg_start_tunnel');
  await settle(page);
  assert.equal(await text(page, 'connectErrorText'), 'Auto-connect failed: failed to open /dev/net/tun: Permission denied');
  assert.equal(await visible(page, 'connectErrorCard'), true);
  await page.context().close();
});

test('a damaged saved configuration is reported at start-up', async () => {
  const why = 'the saved configuration could not be read and was set aside as /home/user/.local/share/tarnwick/config.json.damaged-1 - join the mesh again; this device keeps its identity from the keyring';
  const bridge = new Bridge({ wg_load_config: fail(why) });
  const page = await lab.open(bridge);
  assert.equal(await page.getAttribute('#banner', 'class'), 'err');
  assert.equal(await text(page, 'bannerMessage'), "Couldn't load the saved configuration");
  assert.equal(await text(page, 'bannerDetail'), why);
  assert.equal(bridge.callsOf('ui_show_window').length, 1, 'the window shows: the device has to join again');
  await page.context().close();
});

test('an error banner goes with the view or tab it was about, and never hides the last lines', async () => {
  const bridge = new Bridge({
    wg_load_config: { ...ENROLLED_CONFIG, auto_connect: false },
    admin_login: fail('could not reach the server at 127.0.0.1:8787: nothing answers there'),
    tarn_save_settings: fail('failed to write settings.json: Read-only file system (os error 30)'),
  });
  const page = await lab.open(bridge);
  await signInOn(page, 'peers');
  await bridge.waitForCall('admin_login');
  await settle(page);
  assert.equal(await page.getAttribute('#banner', 'class'), 'err');
  assert.match(await text(page, 'bannerMessage'), /^Login failed: could not reach the server/);

  await page.click('.nav-item[data-view="settings"]');
  await settle(page);
  assert.equal(await visible(page, 'banner'), false, 'the sign-in error does not follow to Settings');

  // An error of the Network tab, where the banner would sit over the last setting.
  await page.click('.settings-nav-item[data-settings-panel="network"]');
  await page.click('#acceptPeerRoutesToggle + .toggle-track, label:has(#acceptPeerRoutesToggle)');
  await bridge.waitForCall('tarn_save_settings');
  await settle(page);
  assert.equal(await page.getAttribute('#banner', 'class'), 'err');
  // Scrolled to the end, the panel's last line is above the banner.
  const clear = await page.evaluate(() => {
    const content = document.querySelector('.content');
    content.scrollTop = content.scrollHeight;
    const panel = document.getElementById('settingsPanel-network');
    const last = [...panel.querySelectorAll('.setting-desc, .setting-title')].filter((e) => e.checkVisibility()).at(-1);
    return last.getBoundingClientRect().bottom <= document.getElementById('banner').getBoundingClientRect().top;
  });
  assert.equal(clear, true);
  await page.evaluate(() => { document.querySelector('.content').scrollTop = 0; });
  await screenshot(page, 'page-settings-error.png');

  await page.click('.settings-nav-item[data-settings-panel="security"]');
  assert.equal(await visible(page, 'banner'), false, 'another tab takes the error away');
  await page.context().close();
});

test('a new enrolment attempt takes the last one\'s error away while it runs', async () => {
  const bridge = new Bridge({ wg_enroll: fail('enroll failed (401 Unauthorized): bad setup key') });
  const page = await lab.open(bridge);
  await join(page);
  await bridge.waitForCall('wg_enroll');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Enrollment failed: enroll failed (401 Unauthorized): bad setup key');
  const release = bridge.hold('wg_enroll');
  await page.click('#enrollSubmitBtn');
  await bridge.waitForCall('wg_enroll', 2);
  assert.equal(await text(page, 'enrollStatus'), 'enrolling…');
  assert.equal(await visible(page, 'banner'), false);
  release({ ...ENROLLED_CONFIG });
  await settle(page);
  await page.context().close();
});

// Admin dialogs

const ADMIN = {
  wg_load_config: { ...ENROLLED_CONFIG, auto_connect: false },
  admin_login: { token: 'tok', role: 'admin' },
  admin_list_routes: [],
  admin_list_devices: [{ id: 'd1', device_name: 'gateway', tunnel_ip: '100.64.0.2', revoked: false }],
  admin_list_dns_records: [],
  admin_list_dns_nameservers: [],
  admin_create_route: 1,
  admin_save_dns: 1,
};

async function refusedThenFixed(page, bridge, { field, submit, status, bad, message, good, command, shot }) {
  await page.fill('#' + field, bad);
  await page.click('#' + submit);
  await settle(page);
  assert.equal(bridge.callsOf(command).length, 0, `${bad} is not sent`);
  assert.equal(await text(page, status), message);
  assert.equal(await page.getAttribute('#' + field, 'aria-invalid'), 'true');
  assert.match(await page.getAttribute('#' + field, 'class'), /\binvalid\b/);
  assert.equal(await page.evaluate(() => document.activeElement.id), field);
  await screenshot(page, shot);
  // Typing takes the mark away; a good value goes to the server.
  await page.fill('#' + field, good);
  assert.equal(await page.getAttribute('#' + field, 'aria-invalid'), null);
  await page.click('#' + submit);
  await bridge.waitForCall(command);
  await settle(page);
}

test('the route dialog refuses a prefix that cannot be', async () => {
  const bridge = new Bridge(ADMIN);
  const page = await lab.open(bridge);
  await signInOn(page, 'routes');
  await bridge.waitForCall('admin_list_routes');
  await page.click('#addRouteBtn');
  await bridge.waitForCall('admin_list_devices');
  await settle(page);
  await page.selectOption('#routeDevice', 'd1');
  await refusedThenFixed(page, bridge, {
    field: 'routeCidr', submit: 'routeSubmitBtn', status: 'routeStatus', command: 'admin_create_route',
    bad: '192.168.1.0/33', message: "'192.168.1.0/33' is not a network - an IPv4 prefix length is 0 to 32",
    good: '192.168.1.0/24', shot: 'page-admin-route-refused.png',
  });
  assert.equal(bridge.callsOf('admin_create_route')[0].args.cidr, '192.168.1.0/24');
  await page.context().close();
});

test('the DNS dialogs refuse addresses that cannot be', async () => {
  const bridge = new Bridge(ADMIN);
  const page = await lab.open(bridge);
  await signInOn(page, 'dns');
  await bridge.waitForCall('admin_list_dns_records');
  await settle(page);
  await page.click('#addDnsRecordBtn');
  await page.fill('#dnsRecordName', 'nas.home.lan');
  await refusedThenFixed(page, bridge, {
    field: 'dnsRecordAddress', submit: 'dnsRecordSaveBtn', status: 'dnsRecordStatus', command: 'admin_save_dns',
    bad: '300.1.1.1', message: "'300.1.1.1' is not an IP address - four numbers from 0 to 255, e.g. 192.168.0.10",
    good: '192.168.0.10', shot: 'page-admin-dns-record-refused.png',
  });
  assert.equal(bridge.callsOf('admin_save_dns')[0].args.body.address, '192.168.0.10');

  await page.click('#addDnsNameserverBtn');
  await page.fill('#dnsNameserverName', 'Office');
  await page.fill('#dnsNameserverDomains', 'corp.internal');
  await page.fill('#dnsNameserverServers', '10.0.0.53, 10.0.0.256');
  await page.click('#dnsNameserverSaveBtn');
  await settle(page);
  assert.equal(bridge.callsOf('admin_save_dns').length, 1);
  assert.equal(await text(page, 'dnsNameserverStatus'), "'10.0.0.256' is not an IP address - four numbers from 0 to 255, e.g. 192.168.0.10");
  assert.equal(await page.getAttribute('#dnsNameserverServers', 'aria-invalid'), 'true');
  // A dialog opened again starts unmarked.
  await page.click('#dnsNameserverCloseBtn');
  await page.click('#addDnsNameserverBtn');
  assert.equal(await page.getAttribute('#dnsNameserverServers', 'aria-invalid'), null);
  await page.context().close();
});

test('address checks: what can never be valid, and what is the server\'s to judge', async () => {
  const page = await lab.open(new Bridge({}));
  const cases = await page.evaluate(async () => {
    const m = await import('./js/checks.js');
    const ip = ['1.2.3.4', '0.0.0.0', '255.255.255.255', '256.1.1.1', '1.2.3', '1.2.3.4.5', '01.2.3.4', 'fd00::1', '::ffff:1.2.3.4', 'fe80::1%eth0', 'nas'];
    const net = ['10.0.0.0/8', '10.0.0.0/32', '10.0.0.0/33', '10.0.0.0', '10.0.0.0/', '10.0.0.0/-1', 'fd00::/128', 'fd00::/129', 'x/8'];
    const any = ['nas.home.lan', '10.0.5.20', '10.0.5.0/24', '10.0.5.300', 'fd00::5', 'fd00::/200'];
    const bits = ['10.0.0.5/24', '10.0.0.0/24', '0.0.0.0/0', '10.0.0.1/32', 'fd00::1/64', 'fd00::/64', '2001:db8:0:1::/63'];
    const hosts = ['edge.example.net', 'edge.example.net.', 'xn--bcher-kva.example', 'a-1.b', 'bad host name!', 'edge..net',
      '-edge.net', 'edge-.net', `${'a'.repeat(64)}.net`, `${'a.'.repeat(127)}a`, 'under_score.net', '10.0.0.1'];
    return {
      ip: Object.fromEntries(ip.map((t) => [t, m.ipProblem(t) === null])),
      net: Object.fromEntries(net.map((t) => [t, m.networkProblem(t) === null])),
      any: Object.fromEntries(any.map((t) => [t, m.addressOrNameProblem(t) === null])),
      bits: Object.fromEntries(bits.map((t) => [t, m.networkProblem(t)])),
      hosts: Object.fromEntries(hosts.map((t) => [t, m.hostNameProblem(t) === null])),
      v4: [m.ipv4Problem('10.0.0.1'), m.ipv4Problem('fd00::1'), m.ipv4NetworkProblem('fd00::/8')],
    };
  });
  // Host bits past the prefix: the network is named, in either family.
  assert.deepEqual(cases.bits, {
    '10.0.0.5/24': "'10.0.0.5/24' has address bits set past its prefix length - the network is 10.0.0.0/24",
    '10.0.0.0/24': null, '0.0.0.0/0': null, '10.0.0.1/32': null,
    'fd00::1/64': "'fd00::1/64' has address bits set past its prefix length - the network is fd00::/64",
    'fd00::/64': null,
    '2001:db8:0:1::/63': "'2001:db8:0:1::/63' has address bits set past its prefix length - the network is 2001:db8::/63",
  });
  // Host names by RFC 1123: 63 characters a part, 253 in all, no empty part, no outer hyphen.
  assert.deepEqual(cases.hosts, {
    'edge.example.net': true, 'edge.example.net.': true, 'xn--bcher-kva.example': true, 'a-1.b': true, 'bad host name!': false,
    'edge..net': false, '-edge.net': false, 'edge-.net': false, [`${'a'.repeat(64)}.net`]: false, [`${'a.'.repeat(127)}a`]: false,
    'under_score.net': false, '10.0.0.1': false,
  });
  assert.deepEqual(cases.v4, [null, "'fd00::1' is an IPv6 address - this takes IPv4, e.g. 192.168.0.10",
    "'fd00::/8' is not an IPv4 network - e.g. 203.0.113.0/24"]);
  assert.deepEqual(cases.ip, {
    '1.2.3.4': true, '0.0.0.0': true, '255.255.255.255': true, '256.1.1.1': false, '1.2.3': false, '1.2.3.4.5': false,
    '01.2.3.4': false, 'fd00::1': true, '::ffff:1.2.3.4': true, 'fe80::1%eth0': false, nas: false,
  });
  assert.deepEqual(cases.net, {
    '10.0.0.0/8': true, '10.0.0.0/32': true, '10.0.0.0/33': false, '10.0.0.0': false, '10.0.0.0/': false,
    '10.0.0.0/-1': false, 'fd00::/128': true, 'fd00::/129': false, 'x/8': false,
  });
  assert.deepEqual(cases.any, {
    'nas.home.lan': true, '10.0.5.20': true, '10.0.5.0/24': true, '10.0.5.300': false, 'fd00::5': true, 'fd00::/200': false,
  });
  await page.context().close();
});

// Rough edges

// Whether the text of `selector` lies on one line (its client rectangles share one top).
async function oneLine(page, selector, index = 0) {
  return page.$$eval(selector, (nodes, i) => {
    const range = document.createRange();
    range.selectNodeContents(nodes[i]);
    const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    return tops.size === 1;
  }, index);
}

test('the profile picker shows its whole label', async () => {
  const page = await lab.open(new Bridge({}));
  const fits = await page.$eval('#profileSelect', (select) => {
    const style = getComputedStyle(select);
    const canvas = document.createElement('canvas').getContext('2d');
    canvas.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const label = select.options[select.selectedIndex].textContent;
    const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    return { label, width: canvas.measureText(label).width, room, title: select.title };
  });
  assert.equal(fits.label, 'Default (not joined)');
  assert.ok(fits.width <= fits.room, `"${fits.label}" is ${fits.width}px in ${fits.room}px`);
  assert.equal(fits.title, 'Default (not joined)');
  await page.context().close();
});

test('a ping reply line is never broken', async () => {
  const reply = '64 bytes from 100.64.0.9: icmp_seq=1 ttl=64 time=0.045 ms';
  const page = await lab.open(new Bridge({}));
  await page.evaluate((line) => {
    const out = document.getElementById('pingOutput');
    out.textContent = `PING 100.64.0.9 (100.64.0.9) 56(84) bytes of data.\n${line}\n`;
    out.classList.remove('hidden');
    document.getElementById('pingModal').classList.remove('hidden');
  }, reply);
  const lines = await page.$eval('#pingOutput', (out) => {
    const range = document.createRange();
    range.selectNodeContents(out);
    return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
  });
  assert.equal(lines, 2, 'two lines of output stay two lines');
  await page.context().close();
});

test('policy table chips stay whole; group suggestions leave out chosen groups and close on Enter', async () => {
  const policy = {
    id: 1, name: 'engineering to production databases', description: null, enabled: true, is_default: false,
    direction: 'both', protocol: 'all', ports: [], sources: ['engineering-contractors', 'ops'],
    destination_groups: ['production-databases'], destination_resources: [], created_at: NOW, updated_at: null,
    unenforced_devices: [], posture_checks: [],
  };
  const bridge = new Bridge({
    wg_load_config: { ...ENROLLED_CONFIG, auto_connect: false },
    admin_login: { token: 'tok', role: 'admin' },
    admin_list_access_policies: [policy],
    admin_list_posture_checks: [],
    admin_list_groups: [{ group_name: 'eng', device_count: 2 }, { group_name: 'qa', device_count: 1 }],
    admin_list_resources: [],
  });
  const page = await lab.open(bridge);
  await signInOn(page, 'access');
  await bridge.waitForCall('admin_list_access_policies');
  await settle(page);
  const chips = await page.$$eval('#accessPoliciesBody .chip', (c) => c.length);
  assert.ok(chips >= 3);
  for (let i = 0; i < chips; i += 1) assert.equal(await oneLine(page, '#accessPoliciesBody .chip', i), true, `chip ${i}`);

  await page.click('#addAccessPolicyBtn');
  await bridge.waitForCall('admin_list_resources');
  await settle(page);
  const offered = () => page.$$eval('.sugg-panel:not(.hidden) .sugg-item', (items) => items.map((i) => i.textContent));
  await page.fill('#accessPolicySourcesInput', 'q');
  await page.locator('.sugg-panel .sugg-item', { hasText: 'qa' }).dispatchEvent('mousedown');
  await page.fill('#accessPolicySourcesInput', '');
  await page.press('#accessPolicySourcesInput', 'ArrowDown');
  assert.equal((await offered()).includes('qa'), false, 'qa is a chip already');
  assert.equal((await offered()).includes('eng'), true);
  // A typed name committed with Enter closes the list, which would cover the next field.
  await page.fill('#accessPolicySourcesInput', 'e');
  assert.ok((await offered()).length > 0);
  await page.press('#accessPolicySourcesInput', 'Enter');
  assert.deepEqual(await offered(), []);
  await page.context().close();
});
