// The Networks page and a network's detail page: counts, dialogs and their checks, routing
// peers with failover, and a network deleted from elsewhere.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageLab, Bridge, ENROLLED_CONFIG, fail, settle, advance, text, visible, T0, signInOn } from './harness.mjs';

const lab = new PageLab();
before(() => lab.start());
after(() => lab.stop());

const NOW = T0 / 1000;
const SERVER = { serverUrl: 'http://127.0.0.1:8787', token: 'tok' };

const NETWORKS = [
  { id: 1, name: 'HomeLab', description: 'Home lab servers', created_at: NOW },
  { id: 2, name: 'Office', description: null, created_at: NOW },
];
const resource = (id, networkId, name, address, extra = {}) => ({
  id, network_id: networkId, network_name: networkId === 1 ? 'HomeLab' : 'Office', name, address, description: null,
  created_at: NOW, health_check_address: null, health_check_port: null, is_domain: false, resolved_addresses: [], ...extra,
});
const RESOURCES = [
  resource(10, 1, 'proxmox', '10.0.5.20', { description: 'hypervisor' }),
  resource(11, 1, 'nas', 'nas.home.lan', { is_domain: true, resolved_addresses: ['10.0.5.30', '10.0.5.31'] }),
  resource(12, 2, 'printer', 'printer.office', { is_domain: true }),
];
const routingPeer = (id, resourceId, deviceName, extra = {}) => ({
  id, resource_id: resourceId, resource_name: resourceId === 10 ? 'proxmox' : resourceId === 11 ? 'nas' : 'printer',
  device_id: 'dev-' + deviceName, device_name: deviceName, is_active: false, created_at: NOW,
  priority: null, pinned: null, online: null, reachable: null, ...extra,
});
const ROUTING_PEERS = [
  routingPeer(100, 10, 'gw-a', { is_active: true }),
  routingPeer(101, 10, 'gw-b'),
  routingPeer(102, 11, 'gw-a', { is_active: true }),
];
const policy = (id, name, destinationResources) => ({
  id, name, description: null, enabled: true, is_default: false, direction: 'both', protocol: 'all', ports: [],
  sources: ['eng'], destination_groups: [], destination_resources: destinationResources, created_at: NOW,
  updated_at: null, unenforced_devices: [], posture_checks: [],
});
const POLICIES = [
  policy(1, 'eng to nas', [{ id: 11, name: 'nas', address: 'nas.home.lan', network_id: 1, network_name: 'HomeLab' }]),
  policy(2, 'ops to printer', [{ id: 12, name: 'printer', address: 'printer.office', network_id: 2, network_name: 'Office' }]),
];
const DEVICES = [
  { id: 'dev-gw-a', device_name: 'gw-a', tunnel_ip: '100.64.0.2' },
  { id: 'dev-gw-c', device_name: 'gw-c', tunnel_ip: '100.64.0.4' },
];

async function openNetworks(extra = {}, role = 'admin') {
  const bridge = new Bridge({
    wg_load_config: { ...ENROLLED_CONFIG, auto_connect: false },
    admin_login: { token: 'tok', role },
    admin_list_networks: NETWORKS,
    admin_list_resources: RESOURCES,
    admin_list_resource_routing_peers: ROUTING_PEERS,
    admin_list_access_policies: POLICIES,
    admin_list_devices: DEVICES,
    ...extra,
  });
  const page = await lab.open(bridge);
  await signInOn(page, 'networks');
  await settle(page);
  return { bridge, page };
}

const tableText = (page, body) => page.$$eval(`#${body} tr`, (trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText.trim())));

async function menuItems(page, name) {
  await page.getByRole('button', { name: 'More actions for ' + name, exact: true }).click();
  const labels = await page.$$eval('#rowMenuPanel .row-menu-item', (rows) => rows.map((r) => r.textContent));
  return labels;
}

async function pick(page, name, label) {
  await page.getByRole('button', { name: 'More actions for ' + name, exact: true }).click();
  await page.click(`#rowMenuPanel .row-menu-item:text-is("${label}")`);
}

async function openDetail(page, name) {
  await page.locator('#networksTableBody tr', { hasText: name }).locator('td').first().click();
  await settle(page);
}

test('the list: counts per network, filter, menu, and a read-only session', async () => {
  const { bridge, page } = await openNetworks();
  assert.deepEqual(await tableText(page, 'networksTableBody'), [
    ['HomeLab', '2', '1', '3', 'Open', '⋮'],
    ['Office', '1', '1', '0', 'Open', '⋮'],
  ]);
  for (const cmd of ['admin_list_networks', 'admin_list_resources', 'admin_list_resource_routing_peers', 'admin_list_access_policies']) {
    assert.deepEqual(bridge.callsOf(cmd)[0].args, SERVER);
  }
  assert.equal(await page.getAttribute('#networksTableBody tr:first-child button.btn', 'title'), 'Open HomeLab');
  await page.fill('#networksSearch', 'OFF');
  assert.deepEqual((await tableText(page, 'networksTableBody')).map((r) => r[0]), ['Office']);
  await page.fill('#networksSearch', '');
  assert.deepEqual(await menuItems(page, 'HomeLab'), ['Edit Network', 'Delete Network']);
  await page.mouse.click(400, 10);
  assert.equal(await visible(page, 'addNetworkBtn'), true);

  // The live refresh redraws the counts.
  bridge.set('admin_list_resource_routing_peers', ROUTING_PEERS.slice(0, 1));
  await advance(page, 5000);
  assert.equal((await tableText(page, 'networksTableBody'))[0][3], '1');
  await page.context().close();

  const reader = await openNetworks({}, 'user');
  assert.equal(await visible(reader.page, 'addNetworkBtn'), false);
  assert.equal(await reader.page.locator('#networksTableBody .row-menu-btn').count(), 0);
  await reader.page.context().close();

  const empty = await openNetworks({ admin_list_networks: [] });
  assert.equal(await text(empty.page, 'networksEmpty'), 'No networks yet - click "Add Network" to create one, then add resources, routing peers, and policies to it.');
  assert.equal(await visible(empty.page, 'networksTableCard'), false);
  await empty.page.context().close();
});

test('add, edit and delete a network', async () => {
  const { bridge, page } = await openNetworks({ admin_create_network: null, admin_update_network: fail('this coordination server can\'t edit networks - update it to a newer version'), admin_delete_network: null });
  await page.click('#addNetworkBtn');
  assert.equal(await text(page, 'networkModalTitle'), 'Add network');
  assert.equal(await text(page, 'networkSaveBtn'), 'Create');
  await page.fill('#networkName', '   ');
  await page.click('#networkSaveBtn');
  assert.equal(await text(page, 'networkStatus'), 'name is required');
  await page.fill('#networkName', ' Lab 2 ');
  await page.click('#networkSaveBtn');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_create_network')[0].args, { ...SERVER, name: 'Lab 2', description: null });
  assert.equal(await text(page, 'bannerMessage'), "Network 'Lab 2' created");
  assert.equal(await visible(page, 'networkModal'), false);

  await pick(page, 'HomeLab', 'Edit Network');
  assert.equal(await text(page, 'networkModalTitle'), 'Edit network');
  assert.equal(await page.inputValue('#networkDescription'), 'Home lab servers');
  await page.click('#networkSaveBtn');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_update_network')[0].args, { ...SERVER, networkId: 1, name: 'HomeLab', description: 'Home lab servers' });
  assert.equal(await text(page, 'bannerMessage'), "Failed to update network: this coordination server can't edit networks - update it to a newer version");
  assert.equal(await visible(page, 'networkModal'), true);
  await page.click('#networkCloseBtn');

  await pick(page, 'Office', 'Delete Network');
  assert.equal(await text(page, 'confirmMessage'), "Delete network 'Office'? This deletes all its resources, routing peers, and policies. This cannot be undone.");
  await page.click('#confirmOkBtn');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_delete_network')[0].args, { ...SERVER, networkId: 2 });
  assert.equal(await text(page, 'bannerMessage'), "Network 'Office' deleted");
  await page.context().close();
});

test('the detail page: heading, resources with resolved names, tabs and the way back', async () => {
  const { page } = await openNetworks();
  await openDetail(page, 'HomeLab');
  assert.equal(await visible(page, 'view-network-detail'), true);
  assert.equal(await page.getAttribute('.nav-item[data-view="networks"]', 'class'), 'nav-item active');
  assert.equal(await text(page, 'networkDetailTitle'), 'HomeLab');
  assert.equal(await text(page, 'networkDetailDescription'), 'Home lab servers');
  assert.deepEqual(await tableText(page, 'networkResourcesBody'), [
    ['proxmox', '10.0.5.20', 'hypervisor', '⋮'],
    ['nas', 'nas.home.lan\n→ 10.0.5.30, 10.0.5.31', '', '⋮'],
  ]);
  assert.deepEqual(await menuItems(page, 'proxmox'), ['Open Address…', 'Copy address', 'Edit Resource', 'Delete Resource']);
  await page.mouse.click(400, 10);
  assert.deepEqual(await menuItems(page, 'nas'), ['Edit Resource', 'Delete Resource']);
  await page.mouse.click(400, 10);
  for (const id of ['addResourceBtn', 'addRoutingPeerBtn']) assert.equal(await visible(page, id), true);

  await page.click('#networkDetailTabs [data-tab="policies"]');
  assert.equal(await visible(page, 'networkTabResources'), false);
  assert.equal(await visible(page, 'networkTabPolicies'), true);
  assert.deepEqual(await page.$$eval('#networkPoliciesBody tr', (trs) => trs.map((tr) => tr.cells[0].innerText.split('\n')[0])), ['eng to nas']);
  assert.equal(await visible(page, 'networkPoliciesEmpty'), false);

  await page.click('#networkDetailBack');
  await settle(page);
  assert.equal(await visible(page, 'view-networks'), true);

  await openDetail(page, 'Office');
  assert.equal(await visible(page, 'networkTabResources'), true, 'opening selects the Resources tab');
  const printer = await page.locator('#networkResourcesBody tr').first().locator('td').nth(1);
  assert.equal(await printer.innerText(), 'printer.office\nnot resolved yet');
  assert.equal(await printer.locator('.amber-text').getAttribute('title'), 'No routing peer has resolved this name. Until one does, nothing routes to it.');
  await page.click('#networkDetailTabs [data-tab="routing-peers"]');
  assert.equal(await text(page, 'networkRoutingPeersEmpty'), 'No routing peers yet.');
  assert.equal(await visible(page, 'networkRoutingPeersEmpty'), true);
  await page.context().close();
});

test('the resource dialog: checks in order, what is sent, the health check', async () => {
  const { bridge, page } = await openNetworks({ admin_create_resource: null, admin_update_resource: null });
  await openDetail(page, 'HomeLab');
  await page.click('#addResourceBtn');
  assert.equal(await text(page, 'resourceModalTitle'), 'Add resource');
  const cases = [
    [['', '', '', ''], 'name is required'],
    [['db', '', '', ''], 'address is required'],
    [['db', '10.0.5.9', '', '0'], 'health-check port must be 1-65535'],
    [['db', '10.0.5.9', '10.0.5.9', '65536'], 'health-check port must be 1-65535'],
    [['db', '10.0.5.9', '', '5432'], 'a health-check port needs an address'],
  ];
  for (const [[name, address, hcAddress, hcPort], error] of cases) {
    await page.fill('#resourceName', name);
    await page.fill('#resourceAddress', address);
    await page.fill('#resourceHealthAddress', hcAddress);
    await page.fill('#resourceHealthPort', hcPort);
    await page.click('#resourceSaveBtn');
    assert.equal(await text(page, 'resourceStatus'), error, JSON.stringify([name, address, hcAddress, hcPort]));
  }
  assert.equal(bridge.callsOf('admin_create_resource').length, 0);
  // An address without a port is checked by ping.
  await page.fill('#resourceHealthAddress', ' 10.0.5.1 ');
  await page.fill('#resourceHealthPort', '');
  await page.click('#resourceSaveBtn');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_create_resource')[0].args, {
    ...SERVER, networkId: 1, name: 'db', address: '10.0.5.9', description: null, healthCheckAddress: '10.0.5.1', healthCheckPort: null,
  });
  assert.equal(await text(page, 'bannerMessage'), "Resource 'db' created");

  await pick(page, 'proxmox', 'Edit Resource');
  assert.equal(await text(page, 'resourceModalTitle'), 'Edit resource');
  assert.equal(await text(page, 'resourceSaveBtn'), 'Save');
  await page.fill('#resourceHealthAddress', '10.0.5.20');
  await page.fill('#resourceHealthPort', '8006');
  await page.click('#resourceSaveBtn');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_update_resource')[0].args, {
    ...SERVER, resourceId: 10, name: 'proxmox', address: '10.0.5.20', description: 'hypervisor', healthCheckAddress: '10.0.5.20', healthCheckPort: 8006,
  });
  assert.equal(await text(page, 'bannerMessage'), "Resource 'proxmox' updated");
  await page.context().close();
});

test('routing peers: failover columns, priority and pin edits, activate and remove', async () => {
  const failover = [
    routingPeer(100, 10, 'gw-a', { is_active: true, priority: 10, pinned: false, online: true, reachable: true }),
    routingPeer(101, 10, 'gw-b', { priority: null, pinned: false, online: false, reachable: false }),
  ];
  const { bridge, page } = await openNetworks({
    admin_list_resource_routing_peers: ROUTING_PEERS,
    admin_update_resource_routing_peer: null,
    admin_activate_resource_routing_peer: null,
    admin_delete_resource_routing_peer: fail('request failed (409 Conflict): {"error":"last router"}'),
  });
  await openDetail(page, 'HomeLab');
  await page.click('#networkDetailTabs [data-tab="routing-peers"]');
  // Without failover: no hint, no Priority or Pinned column.
  assert.equal(await visible(page, 'routingPeersFailoverHint'), false);
  assert.deepEqual(await page.$$eval('#networkRoutingPeersTable th', (ths) => ths.filter((th) => th.checkVisibility()).map((th) => th.textContent)), ['Resource', 'Device', 'Active', '']);
  assert.deepEqual(await tableText(page, 'networkRoutingPeersBody'), [
    ['proxmox', 'gw-a', 'Active', '⋮'], ['proxmox', 'gw-b', 'Standby', '⋮'], ['nas', 'gw-a', 'Active', '⋮'],
  ]);

  bridge.set('admin_list_resource_routing_peers', failover);
  await advance(page, 5000);
  assert.equal(await visible(page, 'routingPeersFailoverHint'), true);
  const [a, b] = await page.$$('#networkRoutingPeersBody tr');
  assert.equal(await (await a.$('.peer-dot')).getAttribute('title'), 'Online');
  assert.equal(await (await b.$('.peer-dot')).getAttribute('title'), 'Offline');
  assert.equal(await (await a.$('td:nth-child(3)')).getAttribute('title'), 'Health check: reaching proxmox');
  assert.equal(await (await b.$('.tag.danger')).getAttribute('title'), "This router's health check cannot reach proxmox");
  assert.equal(await (await b.$('input[type=number]')).inputValue(), '100');

  const priority = page.locator('#networkRoutingPeersBody tr').first().locator('input[type=number]');
  for (const bad of ['1001', '-1', '2.5', '']) {
    await priority.fill(bad);
    await priority.press('Enter');
    await settle(page);
    assert.equal(await text(page, 'bannerMessage'), 'Priority must be a whole number from 0 to 1000 - lower is preferred', bad);
    assert.equal(await priority.inputValue(), '10', bad);
  }
  assert.equal(bridge.callsOf('admin_update_resource_routing_peer').length, 0);
  await priority.fill('10');
  await priority.press('Enter');
  await settle(page);
  assert.equal(bridge.callsOf('admin_update_resource_routing_peer').length, 0, 'an unchanged value sends nothing');
  await priority.fill('55');
  await priority.press('Escape');
  assert.equal(await priority.inputValue(), '10');
  await priority.fill('1000');
  await priority.press('Enter');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_update_resource_routing_peer')[0].args, { ...SERVER, routingPeerId: 100, priority: 1000, pinned: null });
  assert.equal(await text(page, 'bannerMessage'), 'gw-a now has priority 1000 for proxmox');

  // A refresh never overwrites a priority being typed.
  await priority.focus();
  await priority.fill('7');
  bridge.set('admin_list_resource_routing_peers', failover.map((p) => ({ ...p, priority: 20 })));
  await advance(page, 5000);
  assert.equal(await priority.inputValue(), '7');
  await priority.press('Escape');

  await page.locator('#networkRoutingPeersBody tr').nth(1).locator('.switch').click();
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_update_resource_routing_peer')[1].args, { ...SERVER, routingPeerId: 101, priority: null, pinned: true });
  assert.equal(await text(page, 'bannerMessage'), 'proxmox is pinned to gw-b - it moves there within a few seconds and stays, even while it is offline');
  bridge.set('admin_update_resource_routing_peer', fail("this coordination server can't edit routing-peer failover settings - update it to a newer version"));
  await page.locator('#networkRoutingPeersBody tr').nth(1).locator('.switch').click();
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), "Failed to update routing peer: this coordination server can't edit routing-peer failover settings - update it to a newer version");
  assert.equal(await page.locator('#networkRoutingPeersBody tr').nth(1).locator('.switch').isEnabled(), true);

  assert.deepEqual(await menuItems(page, 'gw-a for proxmox'), ['Remove Routing Peer']);
  await page.mouse.click(400, 10);
  assert.deepEqual(await menuItems(page, 'gw-b for proxmox'), ['Activate Routing Peer', 'Remove Routing Peer']);
  await page.click('#rowMenuPanel .row-menu-item:text-is("Activate Routing Peer")');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_activate_resource_routing_peer')[0].args, { ...SERVER, routingPeerId: 101, resourceId: 10 });
  assert.equal(await text(page, 'bannerMessage'), 'gw-b is now the active routing peer for proxmox');
  await pick(page, 'gw-b for proxmox', 'Remove Routing Peer');
  assert.equal(await text(page, 'confirmMessage'), 'Remove gw-b as a routing peer for proxmox?');
  await page.click('#confirmOkBtn');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to remove routing peer: request failed (409 Conflict): {"error":"last router"}');
  await page.context().close();
});

test('adding a routing peer: the network\'s resources and the device picker', async () => {
  const { bridge, page } = await openNetworks({ admin_create_resource_routing_peer: null });
  await openDetail(page, 'HomeLab');
  const releaseDevices = bridge.hold('admin_list_devices');
  await page.click('#addRoutingPeerBtn');
  assert.deepEqual(await page.$$eval('#routingPeerDevice option', (os) => os.map((o) => o.textContent)), ['Loading devices…']);
  await page.click('#routingPeerAddBtn');
  assert.equal(await text(page, 'routingPeerStatus'), 'select a device');
  releaseDevices(DEVICES);
  await settle(page);
  assert.deepEqual(await page.$$eval('#routingPeerResource option', (os) => os.map((o) => [o.value, o.textContent])), [['10', 'proxmox (10.0.5.20)'], ['11', 'nas (nas.home.lan)']]);
  assert.deepEqual(await page.$$eval('#routingPeerDevice option', (os) => os.map((o) => [o.value, o.textContent])), [['dev-gw-a', 'gw-a (100.64.0.2)'], ['dev-gw-c', 'gw-c (100.64.0.4)']]);
  await page.selectOption('#routingPeerResource', '11');
  await page.selectOption('#routingPeerDevice', 'dev-gw-c');
  await page.click('#routingPeerAddBtn');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_create_resource_routing_peer')[0].args, { ...SERVER, resourceId: 11, deviceId: 'dev-gw-c' });
  assert.equal(await text(page, 'bannerMessage'), 'Routing peer added');
  assert.equal(await visible(page, 'routingPeerModal'), false);
  await page.click('#networkDetailBack');
  await settle(page);

  // A network without resources, a server without devices.
  await openDetail(page, 'Office');
  bridge.set('admin_list_resources', RESOURCES.filter((r) => r.network_id !== 2));
  bridge.set('admin_list_devices', []);
  await advance(page, 5000);
  await page.click('#addRoutingPeerBtn');
  await settle(page);
  assert.deepEqual(await page.$$eval('#routingPeerResource option', (os) => os.map((o) => o.textContent)), ['No resources yet - add one first']);
  assert.deepEqual(await page.$$eval('#routingPeerDevice option', (os) => os.map((o) => o.textContent)), ['No devices enrolled yet']);
  await page.click('#routingPeerAddBtn');
  assert.equal(await text(page, 'routingPeerStatus'), 'select a resource');
  bridge.set('admin_list_devices', fail('SERVICE_UNAVAILABLE: busy'));
  await page.click('#routingPeerCloseBtn');
  await page.click('#addRoutingPeerBtn');
  await settle(page);
  assert.deepEqual(await page.$$eval('#routingPeerDevice option', (os) => os.map((o) => o.textContent)), ['Failed to load devices']);
  await page.context().close();
});

test('a network deleted elsewhere sends the detail page back to the list; failures', async () => {
  const { bridge, page } = await openNetworks();
  await openDetail(page, 'Office');
  // A refresh that fails while quiet shows nothing and keeps the page.
  bridge.set('admin_list_access_policies', fail('SERVICE_UNAVAILABLE: busy'));
  await advance(page, 5000);
  assert.equal(await visible(page, 'view-network-detail'), true);
  assert.equal(await page.locator('#banner.err').count(), 0);
  bridge.set('admin_list_access_policies', POLICIES);
  bridge.set('admin_list_networks', NETWORKS.slice(0, 1));
  await advance(page, 5000);
  assert.equal(await visible(page, 'view-networks'), true);
  assert.deepEqual((await tableText(page, 'networksTableBody')).map((r) => r[0]), ['HomeLab']);

  bridge.set('admin_list_resources', fail('request failed (500 Internal Server Error): boom'));
  await page.click('.nav-item[data-view="networks"]');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to load networks: request failed (500 Internal Server Error): boom');

  bridge.set('admin_list_resources', RESOURCES);
  await openDetail(page, 'HomeLab');
  bridge.set('admin_list_networks', fail('UNAUTHORIZED: session expired or invalid, please log in again'));
  await advance(page, 5000);
  assert.equal(await visible(page, 'view-networks'), true);
  assert.equal(await visible(page, 'networksLoginPrompt'), true);
  await page.context().close();
});

test('the texts of the pages and dialogs', async () => {
  const { page } = await openNetworks();
  const texts = await page.evaluate(() => {
    const t = (css) => document.querySelector(css).textContent.trim();
    const ph = (id) => document.getElementById(id).placeholder;
    return {
      explanation: t('#networksContent > .setting-desc'),
      search: ph('networksSearch'),
      head: [...document.querySelectorAll('#networksTableCard th')].map((th) => th.textContent),
      networkFields: [ph('networkName'), ph('networkDescription')],
      resourceFields: [ph('resourceName'), ph('resourceAddress'), ph('resourceHealthAddress'), ph('resourceHealthPort')],
      resourceHints: [...document.querySelectorAll('#resourceModal .modal-hint')].map((p) => p.textContent),
      routingPeer: [t('#routingPeerTitle'), t('#routingPeerModal .modal-hint'), t('#routingPeerAddBtn')],
      hint: t('#routingPeersFailoverHint'),
      policies: [t('#networkTabPolicies .setting-desc'), t('#networkPoliciesEmpty')],
      priorityTitle: document.querySelector('#networkRoutingPeersTable th[title]').title,
    };
  });
  assert.deepEqual(texts, {
    explanation: 'A Network groups Resources (addresses reachable through a routing peer) and Policies (which groups may reach them) under one name.',
    search: 'Search by network name...',
    head: ['Network', 'Resources', 'Policies', 'Routing Peers', 'Action', ''],
    networkFields: ['e.g. HomeLab', 'e.g. Home lab servers'],
    resourceFields: ['e.g. Proxmox Server 1', 'IP, CIDR or name, e.g. 10.0.5.20, 10.0.5.0/24 or nas.home.lan', 'an address inside it, e.g. 10.0.5.1', 'TCP port - blank to ping'],
    resourceHints: [
      "A name is resolved by this Resource's routing peers, not here; devices that may reach it get the same answer.",
      'Every routing peer of this Resource checks the address every 15 seconds. One that cannot reach it hands the Resource to one that can. Leave blank for no check.',
    ],
    routingPeer: ['Add routing peer', 'The first routing peer added to a resource becomes active automatically. Later ones are added as standby - activate one from the table when you want to switch.', 'Add'],
    hint: 'If the active routing peer is offline for 20 seconds, its Resource moves to the online one with the lowest priority number. A lower number also takes the role back once it has been online for a minute; equal numbers never move a working router. A pinned router keeps the role, even while offline. With a health check on the Resource, a router that cannot reach it hands over the same way.',
    policies: ["The access policies that reach this network's Resources - the same policies as on the Access Control page.", "No policy reaches this network's Resources yet - without one, nothing can reach them."],
    priorityTitle: 'Lower is preferred',
  });
  await page.context().close();
});

test('signing out on the detail page goes back to the list and its sign-in card', async () => {
  const { page } = await openNetworks({ admin_logout: null });
  await openDetail(page, 'HomeLab');
  await page.click('#adminSignOutBtn');
  await settle(page);
  assert.equal(await visible(page, 'view-networks'), true);
  assert.equal(await visible(page, 'networksLoginPrompt'), true);
  await page.context().close();
});

test('the Policies tab: the shared table and dialog, changes redraw this page', async () => {
  const { bridge, page } = await openNetworks({ admin_list_posture_checks: [], admin_list_groups: [], admin_set_access_policy_enabled: null });
  await openDetail(page, 'Office');
  await page.click('#networkDetailTabs [data-tab="policies"]');
  assert.equal(await visible(page, 'addNetworkPolicyBtn'), true);
  await page.click('#addNetworkPolicyBtn');
  await settle(page);
  assert.equal(await visible(page, 'accessPolicyModal'), true);
  // This network first in the Resource picker.
  assert.deepEqual(await page.$$eval('#accessPolicyResourcePicker optgroup', (gs) => gs.map((g) => g.label)), ['Office', 'HomeLab']);
  await page.click('#accessPolicyCloseBtn');

  const lists = bridge.callsOf('admin_list_networks').length;
  await page.getByRole('button', { name: 'More actions for ops to printer', exact: true }).click();
  await page.click('#rowMenuPanel .row-menu-item:text-is("Switch Off")');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_set_access_policy_enabled')[0].args, { ...SERVER, policyId: 2, enabled: false });
  assert.ok(bridge.callsOf('admin_list_networks').length > lists, 'the detail page is drawn again');
  assert.equal(await visible(page, 'view-network-detail'), true);
  await page.context().close();
});
