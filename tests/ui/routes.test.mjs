// The Routes and DNS pages: the routes table and dialog with its device picker, the records and
// nameservers with their dialogs, and a server that predates custom DNS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageLab, Bridge, ENROLLED_CONFIG, fail, advance, settle, text, visible, T0, signInOn, screenshot } from './harness.mjs';

const lab = new PageLab();
before(() => lab.start());
after(() => lab.stop());

const NOW = T0 / 1000;
const ARGS = { serverUrl: 'http://127.0.0.1:8787', token: 'tok' };

const ROUTES = [
  { id: 1, device_id: 'd1', device_name: 'gateway', cidr: '0.0.0.0/0', is_exit_node: true, description: null, created_at: NOW - 3600 },
  { id: 2, device_id: 'd2', device_name: 'nas-box', cidr: '192.168.1.0/24', is_exit_node: false, description: 'Home LAN', created_at: NOW },
];
const DEVICES = [
  { id: 'd1', device_name: 'gateway', tunnel_ip: '100.64.0.2', revoked: false },
  { id: 'd2', device_name: 'nas-box', tunnel_ip: '100.64.0.3', revoked: false },
];
const RECORDS = [{ id: 4, name: 'nas.home.lan', address: '192.168.0.10', description: 'the NAS', created_at: NOW }];
const NAMESERVERS = [
  { id: 7, name: 'Office DNS', description: 'corp resolver', servers: ['10.0.0.53', '10.0.0.54'], match_domains: ['corp.internal', 'office.lan'], groups: [], enabled: true, created_at: NOW },
  { id: 8, name: 'Lab', description: null, servers: ['10.9.0.1'], match_domains: ['lab'], groups: ['eng', 'ops'], enabled: false, created_at: NOW },
];

async function openPage(view, extra = {}, role = 'admin') {
  const bridge = new Bridge({
    wg_load_config: { ...ENROLLED_CONFIG, auto_connect: false },
    admin_login: { token: 'tok', role },
    admin_list_routes: ROUTES,
    admin_list_devices: DEVICES,
    admin_list_dns_records: RECORDS,
    admin_list_dns_nameservers: NAMESERVERS,
    ...extra,
  });
  const page = await lab.open(bridge);
  await signInOn(page, view);
  await bridge.waitForCall(view === 'routes' ? 'admin_list_routes' : 'admin_list_dns_records');
  await settle(page);
  return { bridge, page };
}

async function pickMenu(page, what, item) {
  await page.getByRole('button', { name: 'More actions for ' + what, exact: true }).click();
  await page.click(`#rowMenuPanel .row-menu-item:text-is("${item}")`);
}

test('routes table: columns, search, menus and the empty card', async () => {
  const { page } = await openPage('routes');
  const table = () => page.$$eval('#routesTableBody tr', (trs) => trs.map((tr) => [...tr.cells].slice(0, 5).map((c) => c.innerText.trim())));
  assert.deepEqual(await table(), [
    ['gateway', '0.0.0.0/0', 'Exit node', '', new Date((NOW - 3600) * 1000).toLocaleString()],
    ['nas-box', '192.168.1.0/24', 'Subnet route', 'Home LAN', new Date(NOW * 1000).toLocaleString()],
  ]);
  assert.equal(await page.locator('#routesTableBody tr td.mono').first().textContent(), '0.0.0.0/0');
  await page.fill('#routesSearch', ' NAS ');
  assert.equal((await table()).length, 1);
  await page.fill('#routesSearch', '0.0.0');
  assert.deepEqual((await table()).map((r) => r[0]), ['gateway']);
  await page.fill('#routesSearch', '');
  await page.getByRole('button', { name: 'More actions for 192.168.1.0/24 on nas-box' }).click();
  assert.deepEqual(await page.$$eval('#rowMenuPanel .row-menu-item', (i) => i.map((x) => x.textContent)), ['Edit Route', 'Delete Route']);
  await page.mouse.click(400, 10);
  assert.equal(await visible(page, 'routesEmpty'), false);
  assert.equal(await visible(page, 'addRouteBtn'), true);
  await page.context().close();

  const empty = await openPage('routes', { admin_list_routes: [] }, 'user');
  assert.equal(await visible(empty.page, 'routesEmpty'), true);
  assert.equal(await text(empty.page, 'routesEmpty'),
    'No routes yet. A device advertises a subnet route (a LAN CIDR it can reach on others\' behalf) or an exit node (full internet gateway) - click "Add Route" to create one.');
  assert.equal(await visible(empty.page, 'routesList'), false);
  assert.equal(await visible(empty.page, 'addRouteBtn'), false);
  await empty.page.context().close();
});

// Where each cell's text starts a new line: [the character before, the character after].
function lineBreaksOf(page, selector) {
  return page.$$eval(selector, (cells) => cells.map((cell) => {
    const found = [];
    const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    let top = null;
    let before = '';
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.length; i += 1) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const box = range.getClientRects()[0];
        if (!box) continue; // a blank the line ends with
        if (top !== null && box.top > top + 1) found.push([before, node.data[i]]);
        top = box.top;
        before = node.data[i];
      }
      before = ' '; // the next node is another element
    }
    return found;
  }));
}

// In the window's own size (the harness's 820 by 620), a hyphenated name stays whole where the
// table has room for it, beside a description long enough to wrap: the browser alone would break
// after the hyphen, "demo-" over "peer". A name too long for its column breaks after one of its
// hyphens where it has them, not between two letters. (The long name, filtered out, would widen
// its column.)
test('table cells break between words, a column never below its widest word, a long name inside itself', async () => {
  const long = 'n'.repeat(320);
  const longer = 'edge-router-in-the-basement-01';
  const near = { device_id: 'd4', device_name: 'demo-peer', is_exit_node: false, created_at: NOW };
  const { page } = await openPage('routes', {
    admin_list_routes: [
      ...ROUTES,
      { ...near, id: 4, cidr: '10.20.0.0/16', description: 'The office LAN behind the demo peer, reached by every device of the mesh' },
      { ...near, id: 5, cidr: '0.0.0.0/0', is_exit_node: true, description: null },
      { ...near, id: 6, cidr: '10.30.0.0/16', device_name: longer, description: null },
      { id: 3, device_id: 'd3', device_name: long, cidr: '10.0.0.0/24', is_exit_node: false, description: 'the office network behind the front door', created_at: NOW },
    ],
  });
  await screenshot(page, 'page-routes-long-name.png');
  const cells = '#routesList td, #routesList th';
  const breaks = await lineBreaksOf(page, cells);
  const texts = await page.$$eval(cells, (all) => all.map((c) => c.textContent));
  breaks.forEach((cell, i) => {
    for (const [before, after] of cell) {
      assert.ok(/\s/.test(before) || /\s/.test(after) || (before === 'n' && after === 'n') || (texts[i] === longer && before === '-'),
        `a break between '${before}' and '${after}' in '${texts[i]}'`);
    }
  });
  assert.ok(breaks.some((cell) => cell.some(([b, a]) => b === 'n' && a === 'n')), 'the long name breaks inside itself');
  // Nothing to scroll sideways for.
  assert.ok(await page.evaluate(() => [...document.querySelectorAll('#routesContent .table-card')]
    .every((card) => card.scrollWidth <= card.clientWidth)));

  await page.fill('#routesSearch', '-');
  await screenshot(page, 'page-routes-hyphenated-names.png');
  const names = '#routesTableBody td:first-child';
  const lines = await lineBreaksOf(page, names);
  assert.deepEqual(await page.$$eval(names, (cells) => cells.map((c) => c.textContent)), ['nas-box', 'demo-peer', 'demo-peer', longer]);
  assert.deepEqual(lines.slice(0, 3).flat().map(([b, a]) => b + '|' + a), [], '"nas-box" and "demo-peer" on one line');
  assert.notDeepEqual(lines[3], [], `${longer} does not fit its column`);
  assert.ok(lines[3].every(([b]) => b === '-'), `${longer} breaks after a hyphen: ${JSON.stringify(lines[3])}`);
  await page.context().close();
});

test('route dialog: device picker, exit node lock, checks, create and its failure', async () => {
  const { bridge, page } = await openPage('routes', { admin_create_route: null });
  const release = bridge.hold('admin_list_devices');
  await page.click('#addRouteBtn');
  assert.equal(await text(page, 'routeTitle'), 'Add route');
  assert.equal(await text(page, 'routeSubmitBtn'), 'Create');
  assert.deepEqual(await page.$$eval('#routeDevice option', (o) => o.map((x) => x.textContent)), ['Loading devices…']);
  await page.click('#routeSubmitBtn');
  assert.equal(await text(page, 'routeStatus'), 'select a device');
  release(DEVICES);
  await settle(page);
  assert.deepEqual(await page.$$eval('#routeDevice option', (o) => o.map((x) => [x.textContent, x.value])),
    [['gateway (100.64.0.2)', 'd1'], ['nas-box (100.64.0.3)', 'd2']]);
  await page.selectOption('#routeDevice', 'd2');
  await page.click('#routeSubmitBtn');
  assert.equal(await text(page, 'routeStatus'), 'CIDR is required');

  await page.check('#routeExitNode');
  assert.equal(await page.inputValue('#routeCidr'), '0.0.0.0/0');
  assert.equal(await page.getAttribute('#routeCidr', 'readonly'), '');
  await page.uncheck('#routeExitNode');
  assert.equal(await page.inputValue('#routeCidr'), '');
  assert.equal(await page.getAttribute('#routeCidr', 'readonly'), null);

  await page.fill('#routeCidr', ' 10.20.0.0/16 ');
  await page.fill('#routeDescription', '  ');
  await page.click('#routeSubmitBtn');
  await bridge.waitForCall('admin_create_route');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_create_route')[0].args, { ...ARGS, deviceId: 'd2', cidr: '10.20.0.0/16', isExitNode: false, description: null });
  assert.equal(await visible(page, 'routeModal'), false);
  assert.equal(await text(page, 'bannerMessage'), 'Route to 10.20.0.0/16 created');

  bridge.set('admin_create_route', fail('request failed (409 Conflict): {"error":"route exists"}'));
  await page.click('#bannerCloseBtn');
  await page.click('#addRouteBtn');
  await settle(page);
  await page.check('#routeExitNode');
  await page.fill('#routeDescription', 'all traffic');
  await page.click('#routeSubmitBtn');
  await bridge.waitForCall('admin_create_route', 2);
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_create_route')[1].args, { ...ARGS, deviceId: 'd1', cidr: '0.0.0.0/0', isExitNode: true, description: 'all traffic' });
  assert.equal(await text(page, 'bannerMessage'), 'Failed to create route: request failed (409 Conflict): {"error":"route exists"}');
  assert.equal(await text(page, 'routeStatus'), '');
  assert.equal(await visible(page, 'routeModal'), true);
  await page.context().close();
});

test('route edit and delete; the picker without devices or when it fails', async () => {
  const { bridge, page } = await openPage('routes', {
    admin_update_route: fail("this coordination server can't edit routes - update it to a newer version"),
    admin_delete_route: null,
  });
  await pickMenu(page, '0.0.0.0/0 on gateway', 'Edit Route');
  await settle(page);
  assert.equal(await text(page, 'routeTitle'), 'Edit route');
  assert.equal(await text(page, 'routeSubmitBtn'), 'Save');
  assert.equal(await page.isChecked('#routeExitNode'), true);
  assert.equal(await page.getAttribute('#routeCidr', 'readonly'), '');
  assert.equal(await page.inputValue('#routeDevice'), 'd1');
  await page.click('#routeSubmitBtn');
  await bridge.waitForCall('admin_update_route');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_update_route')[0].args, { ...ARGS, routeId: 1, deviceId: 'd1', cidr: '0.0.0.0/0', isExitNode: true, description: null });
  assert.equal(await text(page, 'bannerMessage'), "Failed to update route: this coordination server can't edit routes - update it to a newer version");
  await page.click('#routeCloseBtn');
  await page.click('#bannerCloseBtn');

  bridge.set('admin_update_route', null);
  await pickMenu(page, '192.168.1.0/24 on nas-box', 'Edit Route');
  await settle(page);
  assert.equal(await page.inputValue('#routeDevice'), 'd2');
  assert.equal(await page.inputValue('#routeDescription'), 'Home LAN');
  await page.click('#routeSubmitBtn');
  await bridge.waitForCall('admin_update_route', 2);
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Route to 192.168.1.0/24 updated');
  await page.click('#bannerCloseBtn');

  await pickMenu(page, '192.168.1.0/24 on nas-box', 'Delete Route');
  assert.equal(await text(page, 'confirmMessage'), "Delete route '192.168.1.0/24' on nas-box? This cannot be undone.");
  await page.click('#confirmOkBtn');
  await bridge.waitForCall('admin_delete_route');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_delete_route')[0].args, { ...ARGS, routeId: 2 });
  assert.equal(await text(page, 'bannerMessage'), "Route '192.168.1.0/24' deleted");
  bridge.set('admin_delete_route', fail('request failed (404 Not Found): gone'));
  await page.click('#bannerCloseBtn');
  // A failed delete keeps the list as it is: a reload that failed too would replace the
  // banner that says why the delete failed.
  const loads = bridge.callsOf('admin_list_routes').length;
  await pickMenu(page, '192.168.1.0/24 on nas-box', 'Delete Route');
  await page.click('#confirmOkBtn');
  await bridge.waitForCall('admin_delete_route', 2);
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to delete route: request failed (404 Not Found): gone');
  assert.equal(bridge.callsOf('admin_list_routes').length, loads);
  await page.click('#bannerCloseBtn');

  bridge.set('admin_list_devices', []);
  await page.click('#addRouteBtn');
  await settle(page);
  assert.deepEqual(await page.$$eval('#routeDevice option', (o) => o.map((x) => x.textContent)), ['No devices enrolled yet']);
  await page.click('#routeCloseBtn');
  bridge.set('admin_list_devices', fail('request failed (500 Internal Server Error): x'));
  await page.click('#addRouteBtn');
  await settle(page);
  assert.deepEqual(await page.$$eval('#routeDevice option', (o) => o.map((x) => x.textContent)), ['Failed to load devices']);
  await page.click('#routeCloseBtn');
  bridge.set('admin_list_devices', fail('UNAUTHORIZED: session expired or invalid, please log in again'));
  await page.click('#addRouteBtn');
  await settle(page);
  assert.equal(await visible(page, 'routesLoginPrompt'), true);
  await page.context().close();
});

test('routes load failures: a banner when asked, quiet on the refresh; no redraw under a dialog', async () => {
  const { bridge, page } = await openPage('routes');
  await page.click('#addRouteBtn');
  await settle(page);
  const loads = bridge.callsOf('admin_list_routes').length;
  await advance(page, 15000);
  assert.equal(bridge.callsOf('admin_list_routes').length, loads);
  await page.click('#routeCloseBtn');
  await advance(page, 5000);
  assert.equal(bridge.callsOf('admin_list_routes').length, loads + 1);
  bridge.set('admin_list_routes', fail('request failed (502 Bad Gateway): down'));
  await advance(page, 5000);
  assert.equal(await visible(page, 'bannerMessage'), false);
  // The quiet reload says nothing aloud, but the list it could not renew is marked as old.
  const stale = () => page.evaluate(() => {
    const content = document.getElementById('routesContent');
    const note = content.querySelector('.stale-note');
    const list = document.getElementById('routesList');
    return {
      marked: content.classList.contains('stale'),
      note: note ? note.textContent : null,
      rows: document.querySelectorAll('#routesTableBody tr').length,
      greyed: Number(getComputedStyle(list).opacity) < 1,
    };
  });
  const asOf = /^As of \d\d:\d\d - the reload failed: request failed \(502 Bad Gateway\): down$/;
  let shown = await stale();
  assert.equal(shown.marked, true);
  assert.match(shown.note, asOf);
  assert.deepEqual([shown.rows, shown.greyed], [2, true]);
  await page.click('.nav-item[data-view="routes"]');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to load routes: request failed (502 Bad Gateway): down');
  assert.match((await stale()).note, asOf, 'under the error');
  // The next load that comes in whole takes the mark away, and the banner that said it failed.
  bridge.set('admin_list_routes', ROUTES);
  await advance(page, 5000);
  shown = await stale();
  assert.deepEqual(shown, { marked: false, note: null, rows: 2, greyed: false });
  assert.equal(await visible(page, 'bannerMessage'), false);
  // A banner about something else stays.
  await page.click('.nav-item[data-view="routes"]');
  await settle(page);
  await page.evaluate(async () => (await import('./js/shell.js')).showBanner('Failed to delete route: busy', 'err'));
  await advance(page, 5000);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to delete route: busy');
  await page.context().close();
});

test('DNS lists: records, nameservers, groups as every device, buttons per role; a failed reload marks them old', async () => {
  const { bridge, page } = await openPage('dns');
  const records = await page.$$eval('#dnsRecordsBody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText.trim())));
  assert.deepEqual(records, [['nas.home.lan', '192.168.0.10', 'the NAS', 'Edit Delete']]);
  const nameservers = await page.$$eval('#dnsNameserversBody tr', (trs) => trs.map((tr) => [...tr.cells].slice(0, 4).map((c) => c.innerText.trim())));
  assert.deepEqual(nameservers, [
    ['Office DNS\ncorp resolver', 'corp.internal, office.lan', '10.0.0.53, 10.0.0.54', 'Every device'],
    ['Lab', 'lab', '10.9.0.1', 'eng, ops'],
  ]);
  assert.equal(await page.getByRole('switch', { name: 'Active: Office DNS' }).getAttribute('aria-checked'), 'true');
  assert.equal(await page.getByRole('switch', { name: 'Active: Lab' }).getAttribute('aria-checked'), 'false');
  assert.equal(await page.getByRole('button', { name: 'Edit record nas.home.lan' }).count(), 1);
  assert.equal(await page.getByRole('button', { name: 'Delete nameserver Lab' }).count(), 1);
  assert.equal(await visible(page, 'addDnsRecordBtn'), true);
  assert.equal(await visible(page, 'dnsOldServer'), false);
  assert.equal(await page.locator('#dnsContent > .stale-note').count(), 0);
  // The admin server stopped: the lists stay, greyed under the time they are from.
  const down = fail('could not reach the server at 127.0.0.1:8787: nothing answers there');
  bridge.set('admin_list_dns_records', down);
  bridge.set('admin_list_dns_nameservers', down);
  await advance(page, 5000);
  assert.match(await page.locator('#dnsContent > .stale-note').textContent(),
    /^As of \d\d:\d\d - the reload failed: could not reach the server at 127\.0\.0\.1:8787: nothing answers there$/);
  assert.equal(await page.locator('#dnsRecordsBody tr').count(), 1);
  assert.ok(await page.evaluate(() => Number(getComputedStyle(document.getElementById('dnsLists')).opacity) < 1));
  await page.context().close();

  const reader = await openPage('dns', { admin_list_dns_records: [], admin_list_dns_nameservers: [] }, 'user');
  assert.equal(await visible(reader.page, 'addDnsRecordBtn'), false);
  assert.equal(await visible(reader.page, 'addDnsNameserverBtn'), false);
  assert.equal(await reader.page.innerHTML('#dnsRecordsEmpty'), 'No records yet - e.g. <code>nas.home.lan</code> → <code>192.168.0.10</code>.');
  assert.equal(await visible(reader.page, 'dnsNameserversEmpty'), true);
  await reader.page.context().close();
});

test('record dialog: required fields, the body, a lower-case banner, failures', async () => {
  const { bridge, page } = await openPage('dns', { admin_save_dns: null });
  await page.click('#addDnsRecordBtn');
  assert.equal(await text(page, 'dnsRecordTitle'), 'Add record');
  await page.fill('#dnsRecordName', 'NAS.Home.lan ');
  await page.click('#dnsRecordSaveBtn');
  assert.equal(await text(page, 'dnsRecordStatus'), 'name and address are required');
  await page.fill('#dnsRecordAddress', ' 192.168.0.11');
  await page.click('#dnsRecordSaveBtn');
  await bridge.waitForCall('admin_save_dns');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_save_dns')[0].args, {
    ...ARGS, kind: 'records', id: null, body: { name: 'NAS.Home.lan', address: '192.168.0.11', description: null },
  });
  assert.equal(await text(page, 'bannerMessage'), 'Record nas.home.lan saved - devices resolve it within moments');
  assert.equal(await visible(page, 'dnsRecordModal'), false);
  await page.click('#bannerCloseBtn');

  bridge.set('admin_save_dns', fail('request failed (400 Bad Request): {"error":"name taken"}'));
  await page.getByRole('button', { name: 'Edit record nas.home.lan' }).click();
  assert.equal(await text(page, 'dnsRecordTitle'), 'Edit record');
  assert.equal(await page.inputValue('#dnsRecordDescription'), 'the NAS');
  await page.fill('#dnsRecordAddress', '192.168.0.12');
  await page.click('#dnsRecordSaveBtn');
  await bridge.waitForCall('admin_save_dns', 2);
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_save_dns')[1].args.id, 4);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to save the record: request failed (400 Bad Request): {"error":"name taken"}');
  assert.equal(await text(page, 'dnsRecordStatus'), '');
  assert.equal(await visible(page, 'dnsRecordModal'), true);
  await page.context().close();
});

test('nameserver dialog and switch: lists split, required fields, failure keeps the dialog', async () => {
  const { bridge, page } = await openPage('dns', { admin_save_dns: null });
  await page.click('#addDnsNameserverBtn');
  assert.equal(await text(page, 'dnsNameserverTitle'), 'Add nameserver');
  assert.equal(await page.isChecked('#dnsNameserverEnabled'), true);
  await page.fill('#dnsNameserverName', 'Corp');
  await page.fill('#dnsNameserverDomains', ' , ');
  await page.fill('#dnsNameserverServers', '10.0.0.53');
  await page.click('#dnsNameserverSaveBtn');
  assert.equal(await text(page, 'dnsNameserverStatus'), 'name, match domains and servers are required');
  await page.fill('#dnsNameserverDomains', 'corp.internal,office.lan  extra.lan');
  await page.fill('#dnsNameserverServers', '10.0.0.53, 10.0.0.54');
  await page.click('#dnsNameserverSaveBtn');
  await bridge.waitForCall('admin_save_dns');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_save_dns')[0].args, {
    ...ARGS, kind: 'nameservers', id: null,
    body: { name: 'Corp', description: null, match_domains: ['corp.internal', 'office.lan', 'extra.lan'], servers: ['10.0.0.53', '10.0.0.54'], groups: [], enabled: true },
  });
  assert.equal(await text(page, 'bannerMessage'), "Nameserver 'Corp' saved");
  assert.equal(await visible(page, 'dnsNameserverModal'), false);
  await page.click('#bannerCloseBtn');

  // The switch saves the whole entry with enabled flipped and is disabled meanwhile.
  const release = bridge.hold('admin_save_dns');
  const sw = page.getByRole('switch', { name: 'Active: Lab' });
  await sw.click();
  await bridge.waitForCall('admin_save_dns', 2);
  assert.equal(await sw.isDisabled(), true);
  release(null);
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_save_dns')[1].args, {
    ...ARGS, kind: 'nameservers', id: 8,
    body: { name: 'Lab', description: null, match_domains: ['lab'], servers: ['10.9.0.1'], groups: ['eng', 'ops'], enabled: true },
  });
  assert.equal(await text(page, 'bannerMessage'), "Nameserver 'Lab' saved");
  await page.click('#bannerCloseBtn');

  bridge.set('admin_save_dns', fail('request failed (400 Bad Request): bad server'));
  await page.getByRole('button', { name: 'Edit nameserver Office DNS' }).click();
  assert.equal(await page.inputValue('#dnsNameserverDomains'), 'corp.internal, office.lan');
  assert.equal(await page.inputValue('#dnsNameserverDescription'), 'corp resolver');
  await page.uncheck('#dnsNameserverEnabled');
  await page.click('#dnsNameserverSaveBtn');
  await bridge.waitForCall('admin_save_dns', 3);
  await settle(page);
  assert.equal(bridge.callsOf('admin_save_dns')[2].args.body.enabled, false);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to save the nameserver: request failed (400 Bad Request): bad server');
  assert.equal(await visible(page, 'dnsNameserverModal'), true);
  assert.equal(await text(page, 'dnsNameserverStatus'), '');
  await page.context().close();
});

test('DNS deletes ask, report and redraw either way', async () => {
  const { bridge, page } = await openPage('dns', { admin_delete_dns: null });
  await page.getByRole('button', { name: 'Delete record nas.home.lan' }).click();
  assert.equal(await text(page, 'confirmMessage'), 'Delete record nas.home.lan? Devices stop resolving it within moments.');
  await page.click('#confirmOkBtn');
  await bridge.waitForCall('admin_delete_dns');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_delete_dns')[0].args, { ...ARGS, kind: 'records', id: 4 });
  assert.equal(await text(page, 'bannerMessage'), 'Deleted record nas.home.lan');
  await page.click('#bannerCloseBtn');

  bridge.set('admin_delete_dns', fail('request failed (500 Internal Server Error): x'));
  const loads = bridge.callsOf('admin_list_dns_records').length;
  await page.getByRole('button', { name: 'Delete nameserver Lab' }).click();
  assert.equal(await text(page, 'confirmMessage'), "Delete nameserver 'Lab'? Devices stop resolving it within moments.");
  await page.click('#confirmOkBtn');
  await bridge.waitForCall('admin_delete_dns', 2);
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), "Failed to delete nameserver 'Lab': request failed (500 Internal Server Error): x");
  assert.equal(bridge.callsOf('admin_list_dns_records').length, loads + 1);
  await page.context().close();
});

test('a server without custom DNS shows the predates card on every refresh, never a banner', async () => {
  const notFound = fail('request failed (404 Not Found): not found');
  const { bridge, page } = await openPage('dns', { admin_list_dns_records: notFound, admin_list_dns_nameservers: notFound });
  assert.equal(await visible(page, 'dnsOldServer'), true);
  assert.equal(await text(page, 'dnsOldServer'), 'This coordination server predates custom DNS - update it to add records and nameservers.');
  assert.equal(await visible(page, 'dnsLists'), false);
  assert.equal(await visible(page, 'bannerMessage'), false);
  await advance(page, 5000);
  await page.click('.nav-item[data-view="dns"]');
  await settle(page);
  assert.equal(await visible(page, 'dnsOldServer'), true);
  assert.equal(await visible(page, 'bannerMessage'), false);

  bridge.set('admin_list_dns_records', fail('request failed (500 Internal Server Error): x'));
  await page.click('.nav-item[data-view="dns"]');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to load DNS settings: request failed (500 Internal Server Error): x');
  assert.match(await page.locator('#dnsContent > .stale-note').textContent(),
    /^As of \d\d:\d\d - the reload failed: request failed \(500 Internal Server Error\): x$/);

  // Signed out, neither the lists nor the card shows.
  await page.click('#adminSignOutBtn');
  await settle(page);
  assert.equal(await visible(page, 'dnsOldServer'), false);
  assert.equal(await visible(page, 'dnsLoginPrompt'), true);
  await page.context().close();
});
