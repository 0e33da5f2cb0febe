// The Services page under Reverse Proxy: services and hosts, the add dialogs with the slug
// rules, host assignment, IP rules and who may open a service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageLab, Bridge, ENROLLED_CONFIG, fail, settle, text, visible, T0, signInOn } from './harness.mjs';

const lab = new PageLab();
before(() => lab.start());
after(() => lab.stop());

const NOW = T0 / 1000;
const SERVER = { serverUrl: 'http://mesh.example.com:8787', token: 'tok' };

const service = (id, name, extra = {}) => ({
  id, name, slug: name.toLowerCase(), mode: 'http', resource_id: 10, resource_name: 'wiki-vm', resource_address: '10.0.5.20/32',
  target_port: 8080, host_device_id: null, host_device_name: null, public_port: null, has_password: false, auth_mode: 'none',
  access_groups: [], enabled: true, created_at: NOW, ...extra,
});
const SERVICES = [
  service(1, 'Wiki', { host_device_id: 'dev-edge', host_device_name: 'edge', auth_mode: 'signin', access_groups: ['ops', 'dev'] }),
  service(2, 'Minecraft', { mode: 'tcp', slug: 'mc', public_port: 25565, host_device_id: 'dev-edge', host_device_name: 'edge', target_port: 25565 }),
  service(3, 'Voice', { mode: 'udp', slug: 'voice', public_port: 9987 }),
  service(4, 'Legacy', { has_password: true, mode: 'tls_passthrough', host_device_id: 'dev-gone', host_device_name: 'gone' }),
  service(5, 'Grafana', { auth_mode: 'signin', access_groups: ['*'] }),
  service(6, 'Closed', { auth_mode: 'signin', access_groups: [] }),
  service(7, 'Odd', { mode: 'quic', public_port: 1 }),
];
const HOSTS = [
  { id: 1, device_id: 'dev-edge', device_name: 'edge', public_address: '203.0.113.7', http_port: 19080, l4_port: 19443, enabled: true, created_at: NOW },
  { id: 2, device_id: 'dev-spare', device_name: 'spare', public_address: 'spare.example.net', http_port: 80, l4_port: 443, enabled: false, created_at: NOW },
];

async function openServices(extra = {}, role = 'admin') {
  const bridge = new Bridge({
    wg_load_config: { ...ENROLLED_CONFIG, server_url: 'http://mesh.example.com:8787', auto_connect: false },
    admin_login: { token: 'tok', role },
    admin_list_services: SERVICES,
    admin_list_reverse_proxy_hosts: HOSTS,
    admin_list_devices: [{ id: 'dev-edge', device_name: 'edge', tunnel_ip: '100.64.0.3' }],
    admin_list_resources: [
      { id: 10, network_id: 1, network_name: 'HomeLab', name: 'wiki-vm', address: '10.0.5.20', created_at: NOW, is_domain: false, resolved_addresses: [] },
      { id: 11, network_id: 1, network_name: 'HomeLab', name: 'mc', address: '10.0.5.21', created_at: NOW, is_domain: false, resolved_addresses: [] },
    ],
    admin_list_user_group_names: [{ group_name: 'ops', user_count: 1 }, { group_name: 'qa', user_count: 1 }],
    ...extra,
  });
  const page = await lab.open(bridge);
  // Tall enough that the row menu of the last of seven services opens inside the window.
  await page.setViewportSize({ width: 820, height: 1000 });
  await signInOn(page, 'reverse-proxy', 'reverseProxy');
  await settle(page);
  return { bridge, page };
}

const tableText = (page, body) => page.$$eval(`#${body} tr`, (trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText.trim())));
const rowOf = (page, name) => page.locator('#servicesTableBody tr').filter({ has: page.locator('td:first-child', { hasText: new RegExp(`^${name}$`) }) });

async function pick(page, name, label) {
  await page.getByRole('button', { name: 'More actions for ' + name, exact: true }).click();
  await page.click(`#rowMenuPanel .row-menu-item:text-is("${label}")`);
}

test('the services tab: modes, addresses, targets, hosts and access', async () => {
  const { bridge, page } = await openServices();
  assert.deepEqual(bridge.callsOf('admin_list_services')[0].args, SERVER);
  const rows = await tableText(page, 'servicesTableBody');
  assert.deepEqual(rows.map((r) => r.slice(0, 5)), [
    ['Wiki', 'HTTP', 'wiki.mesh.example.com', 'wiki-vm (10.0.5.20:8080)', 'edge'],
    ['Minecraft', 'Raw TCP', '203.0.113.7:25565', 'wiki-vm (10.0.5.20:25565)', 'edge'],
    ['Voice', 'Raw UDP', '(unassigned):9987', 'wiki-vm (10.0.5.20:8080)', '(unassigned)'],
    ['Legacy', 'TLS passthrough', 'legacy.mesh.example.com', 'wiki-vm (10.0.5.20:8080)', 'gone'],
    ['Grafana', 'HTTP', 'grafana.mesh.example.com', 'wiki-vm (10.0.5.20:8080)', '(unassigned)'],
    ['Closed', 'HTTP', 'closed.mesh.example.com', 'wiki-vm (10.0.5.20:8080)', '(unassigned)'],
    ['Odd', 'quic', 'odd.mesh.example.com', 'wiki-vm (10.0.5.20:8080)', '(unassigned)'],
  ]);
  const access = async (name) => {
    const cell = rowOf(page, name).locator('td').nth(5);
    return [await cell.locator('.tag').textContent(), await cell.locator('select option').allTextContents()];
  };
  assert.deepEqual(await access('Wiki'), ['Sign-in', ['2 groups', 'ops', 'dev']]);
  assert.deepEqual(await access('Grafana'), ['Sign-in', ['any signed-in account']]);
  assert.deepEqual(await access('Closed'), ['Sign-in', ['no groups - closed']]);
  assert.deepEqual(await access('Legacy'), ['Password', []]);
  assert.deepEqual(await access('Voice'), ['Open', []]);
  assert.equal(await rowOf(page, 'Wiki').locator('select').getAttribute('aria-label'), 'Groups allowed to open Wiki');
  await rowOf(page, 'Wiki').locator('select').selectOption('dev');
  assert.equal(await rowOf(page, 'Wiki').locator('select').inputValue(), '');
  assert.equal(bridge.callsOf('admin_update_service_enabled').length, 0);

  // A tcp service whose host is not in the host list.
  bridge.set('admin_list_reverse_proxy_hosts', HOSTS.slice(1));
  await page.click('.nav-item[data-view="reverse-proxy"]');
  await settle(page);
  assert.equal((await tableText(page, 'servicesTableBody'))[1][2], '(unknown host):25565');

  await page.fill('#servicesSearch', 'MC');
  assert.deepEqual((await tableText(page, 'servicesTableBody')).map((r) => r[0]), ['Minecraft']);
  await page.fill('#servicesSearch', '');
  const menu = async (name) => {
    await page.getByRole('button', { name: 'More actions for ' + name, exact: true }).click();
    const labels = await page.$$eval('#rowMenuPanel .row-menu-item', (items) => items.map((i) => i.textContent));
    await page.mouse.click(400, 10);
    return labels;
  };
  assert.deepEqual(await menu('Wiki'), ['Reassign Host', 'Unassign Host', 'Manage IP Rules', 'Who Can Open It', 'Delete Service']);
  assert.deepEqual(await menu('Voice'), ['Assign Host', 'Manage IP Rules', 'Who Can Open It', 'Delete Service']);
  await page.context().close();

  // An enrolled address that is no URL leaves the slug alone; a read-only session edits nothing.
  const reader = await openServices({ wg_load_config: { ...ENROLLED_CONFIG, server_url: 'not a url', auto_connect: false }, admin_list_services: SERVICES.slice(0, 1) }, 'user');
  assert.equal((await tableText(reader.page, 'servicesTableBody'))[0][2], 'wiki');
  assert.equal(await reader.page.locator('#servicesTableBody input[type=checkbox]').isDisabled(), true);
  assert.equal(await reader.page.locator('#servicesTableBody .row-menu-btn').count(), 0);
  assert.equal(await visible(reader.page, 'addServiceBtn'), false);
  await reader.page.context().close();
});

test('enabling and disabling services and hosts; the hosts tab', async () => {
  const { bridge, page } = await openServices({
    admin_update_service_enabled: fail('request failed (500 Internal Server Error): boom'),
    admin_update_reverse_proxy_host_enabled: null,
    admin_delete_reverse_proxy_host: null,
  });
  const box = rowOf(page, 'Voice').locator('input[type=checkbox]');
  await box.click();
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_update_service_enabled')[0].args, { ...SERVER, id: 3, enabled: false });
  assert.equal(await text(page, 'bannerMessage'), 'Failed to update service: request failed (500 Internal Server Error): boom');
  assert.equal(await box.isChecked(), true);
  bridge.set('admin_update_service_enabled', null);
  // (counted from here: a focus of the window may refresh the page as well)
  const lists = ['admin_list_services', 'admin_list_reverse_proxy_hosts'].map((cmd) => bridge.callsOf(cmd).length);
  await box.uncheck();
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), "Service 'Voice' disabled");
  assert.ok(bridge.callsOf('admin_list_services').length > lists[0], 'both lists fetched again');
  assert.ok(bridge.callsOf('admin_list_reverse_proxy_hosts').length > lists[1]);

  await page.click('#reverseProxyTabs [data-tab="rp-hosts"]');
  assert.equal(await visible(page, 'rpServicesTab'), false);
  assert.deepEqual(await tableText(page, 'hostsTableBody'), [
    ['edge', '203.0.113.7', '19080', '19443', '', '⋮'], ['spare', 'spare.example.net', '80', '443', '', '⋮'],
  ]);
  await page.locator('#hostsTableBody tr').nth(1).locator('input[type=checkbox]').check();
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_update_reverse_proxy_host_enabled')[0].args, { ...SERVER, id: 2, enabled: true });
  assert.equal(await text(page, 'bannerMessage'), "Host 'spare' enabled");
  await pick(page, 'spare', 'Delete Host');
  assert.equal(await text(page, 'confirmMessage'), "Delete reverse proxy host 'spare'? Any Services assigned to it will become unassigned.");
  await page.click('#confirmOkBtn');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_delete_reverse_proxy_host')[0].args, { ...SERVER, id: 2 });
  assert.equal(await text(page, 'bannerMessage'), "Host 'spare' deleted");
  await page.context().close();

  const empty = await openServices({ admin_list_services: [], admin_list_reverse_proxy_hosts: [] });
  assert.equal(await text(empty.page, 'servicesEmpty'), 'No Services yet - click "Add Service" to expose a Network Resource publicly.');
  await empty.page.click('#reverseProxyTabs [data-tab="rp-hosts"]');
  assert.equal(await text(empty.page, 'hostsEmpty'), 'No Reverse Proxy Hosts yet - designate an enrolled device to host public ingress for your Services.');
  await empty.page.context().close();
});

test('the add host dialog', async () => {
  const { bridge, page } = await openServices({ admin_create_reverse_proxy_host: null });
  await page.click('#reverseProxyTabs [data-tab="rp-hosts"]');
  await page.click('#addHostBtn');
  await settle(page);
  assert.equal(await page.inputValue('#hostHttpPort'), '19080');
  assert.equal(await page.inputValue('#hostL4Port'), '19443');
  await page.click('#hostAddBtn');
  assert.equal(await text(page, 'hostStatus'), 'public address is required');
  await page.fill('#hostPublicAddress', ' 198.51.100.9 ');
  await page.fill('#hostHttpPort', '8080');
  await page.click('#hostAddBtn');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_create_reverse_proxy_host')[0].args, { ...SERVER, deviceId: 'dev-edge', publicAddress: '198.51.100.9', httpPort: 8080, l4Port: 19443 });
  assert.equal(await text(page, 'bannerMessage'), 'Reverse Proxy Host added');
  assert.equal(await visible(page, 'reverseProxyHostModal'), false);

  bridge.set('admin_list_devices', []);
  await page.click('#addHostBtn');
  await settle(page);
  await page.click('#hostAddBtn');
  assert.equal(await text(page, 'hostStatus'), 'select a device');
  await page.context().close();
});

test('the add service dialog: slug from the name, slug problems, mode rows, checks and request', async () => {
  const { bridge, page } = await openServices({ admin_create_service: null });
  await page.click('#addServiceBtn');
  await settle(page);
  assert.deepEqual(await page.$$eval('#serviceResource option', (os) => os.map((o) => o.textContent)), ['HomeLab / wiki-vm (10.0.5.20)', 'HomeLab / mc (10.0.5.21)']);
  await page.fill('#serviceName', 'Internal Wiki_2');
  assert.equal(await page.inputValue('#serviceSlug'), 'internal-wiki-2');
  await page.fill('#serviceName', '  --Ünïcode  & Co.__ ');
  assert.equal(await page.inputValue('#serviceSlug'), 'ncode-co');
  await page.fill('#serviceName', 'a'.repeat(80));
  assert.equal((await page.inputValue('#serviceSlug')).length, 63);

  for (const [slug, problem] of [
    ['-wiki', 'a slug may not start or end with a hyphen'],
    ['Wiki', 'only lowercase letters, digits and hyphens - it becomes part of the hostname'],
    ['w'.repeat(64), 'a slug must be 63 characters or fewer - it is part of the hostname'],
    ['wiki', ''],
    ['', ''],
  ]) {
    await page.fill('#serviceSlug', slug);
    assert.equal(await text(page, 'serviceStatus'), problem, slug);
  }
  // Typed by hand: the name no longer sets it.
  await page.fill('#serviceSlug', 'wiki');
  await page.fill('#serviceName', 'Other Name');
  assert.equal(await page.inputValue('#serviceSlug'), 'wiki');

  // Mode rows.
  assert.equal(await visible(page, 'servicePasswordRow'), true);
  assert.equal(await visible(page, 'servicePublicPortRow'), false);
  await page.fill('#servicePassword', 'secret-pass');
  await page.selectOption('#serviceMode', 'tcp');
  assert.equal(await visible(page, 'servicePasswordRow'), false);
  assert.equal(await visible(page, 'servicePublicPortRow'), true);
  assert.equal(await visible(page, 'serviceSlugHint'), false);
  await page.fill('#servicePublicPort', '25565');
  await page.selectOption('#serviceMode', 'http');
  assert.equal(await page.inputValue('#servicePassword'), '', 'leaving http clears the password');
  await page.selectOption('#serviceMode', 'udp');
  assert.equal(await page.inputValue('#servicePublicPort'), '', 'leaving tcp/udp clears the public port');

  const checks = [
    [{ serviceName: ' ' }, 'name is required'],
    [{ serviceName: 'Voice', serviceSlug: 'Voice' }, 'only lowercase letters, digits and hyphens - it becomes part of the hostname'],
    [{ serviceSlug: 'voice', serviceTargetPort: '0' }, 'target port is required'],
    [{ serviceTargetPort: '9987', servicePublicPort: '' }, 'public port is required for tcp/udp services'],
  ];
  for (const [fields, error] of checks) {
    for (const [id, value] of Object.entries(fields)) await page.fill('#' + id, value);
    await page.click('#serviceCreateBtn');
    assert.equal(await text(page, 'serviceStatus'), error);
  }
  await page.fill('#servicePublicPort', '9987');
  await page.selectOption('#serviceResource', '11');
  await page.uncheck('#serviceEnabled');
  await page.click('#serviceCreateBtn');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_create_service')[0].args, {
    ...SERVER, name: 'Voice', slug: 'voice', mode: 'udp', resourceId: 11, targetPort: 9987, publicPort: 9987, password: null, enabled: false,
  });
  assert.equal(await text(page, 'bannerMessage'), "Service 'Voice' created");

  // Opening again resets the dialog; http sends the typed password and no public port.
  await page.click('#addServiceBtn');
  await settle(page);
  assert.equal(await page.inputValue('#serviceMode'), 'http');
  assert.equal(await page.isChecked('#serviceEnabled'), true);
  await page.fill('#serviceName', 'Docs');
  assert.equal(await page.inputValue('#serviceSlug'), 'docs');
  await page.fill('#serviceTargetPort', '80');
  await page.fill('#servicePassword', ' pw with spaces ');
  await page.click('#serviceCreateBtn');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_create_service')[1].args, {
    ...SERVER, name: 'Docs', slug: 'docs', mode: 'http', resourceId: 10, targetPort: 80, publicPort: null, password: ' pw with spaces ', enabled: true,
  });

  bridge.set('admin_list_resources', []);
  await page.click('#addServiceBtn');
  await settle(page);
  assert.deepEqual(await page.$$eval('#serviceResource option', (os) => os.map((o) => o.textContent)), ['No resources yet - add one under Networks first']);
  await page.fill('#serviceName', 'X');
  await page.click('#serviceCreateBtn');
  assert.equal(await text(page, 'serviceStatus'), 'select a resource');
  await page.context().close();
});

test('assigning, unassigning and deleting a service', async () => {
  const { bridge, page } = await openServices({ admin_assign_service_host: null, admin_delete_service: fail('request failed (404 Not Found): gone') });
  await pick(page, 'Voice', 'Assign Host');
  assert.deepEqual(await page.$$eval('#assignHostSelect option', (os) => os.map((o) => [o.value, o.textContent])), [['dev-edge', 'edge (203.0.113.7)']]);
  await page.click('#assignHostBtn');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_assign_service_host')[0].args, { ...SERVER, serviceId: 3, hostDeviceId: 'dev-edge' });
  assert.equal(await text(page, 'bannerMessage'), 'Host assigned');

  await pick(page, 'Wiki', 'Unassign Host');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_assign_service_host')[1].args, { ...SERVER, serviceId: 1, hostDeviceId: null });
  assert.equal(await text(page, 'bannerMessage'), "Host unassigned from 'Wiki'");

  await pick(page, 'Odd', 'Delete Service');
  assert.equal(await text(page, 'confirmMessage'), "Delete service 'Odd'? This cannot be undone.");
  await page.click('#confirmOkBtn');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to delete service: request failed (404 Not Found): gone');

  bridge.set('admin_list_reverse_proxy_hosts', HOSTS.map((h) => ({ ...h, enabled: false })));
  await page.click('.nav-item[data-view="reverse-proxy"]');
  await settle(page);
  await pick(page, 'Voice', 'Assign Host');
  assert.deepEqual(await page.$$eval('#assignHostSelect option', (os) => os.map((o) => o.textContent)), ['No enabled hosts - add one on the Hosts tab first']);
  await page.click('#assignHostBtn');
  assert.equal(await text(page, 'assignHostStatus'), 'select a host');
  await page.context().close();
});

test('IP rules of a service', async () => {
  let rules = [{ id: 1, rule_type: 'allow', cidr: '203.0.113.0/24', created_at: NOW }, { id: 2, rule_type: 'deny', cidr: '0.0.0.0/0', created_at: NOW }];
  const { bridge, page } = await openServices({
    admin_list_service_ip_rules: () => rules,
    admin_create_service_ip_rule: (a) => { rules = [...rules, { id: 3, rule_type: a.ruleType, cidr: a.cidr, created_at: NOW }]; return null; },
    admin_delete_service_ip_rule: fail('request failed (500 Internal Server Error): nope'),
  });
  await pick(page, 'Wiki', 'Manage IP Rules');
  await settle(page);
  assert.equal(await text(page, 'ipRulesTitle'), 'IP rules - Wiki');
  assert.deepEqual(bridge.callsOf('admin_list_service_ip_rules')[0].args, { ...SERVER, serviceId: 1 });
  assert.deepEqual(await tableText(page, 'ipRulesBody'), [['Allow', '203.0.113.0/24', 'Remove'], ['Deny', '0.0.0.0/0', 'Remove']]);
  await page.click('#ipRuleAddBtn');
  assert.equal(await text(page, 'ipRulesStatus'), 'CIDR is required');
  await page.selectOption('#ipRuleType', 'deny');
  await page.fill('#ipRuleCidr', ' 198.51.100.0/24 ');
  await page.click('#ipRuleAddBtn');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_create_service_ip_rule')[0].args, { ...SERVER, serviceId: 1, ruleType: 'deny', cidr: '198.51.100.0/24' });
  assert.equal(await page.inputValue('#ipRuleCidr'), '');
  assert.equal(await text(page, 'ipRulesStatus'), '');
  assert.equal((await tableText(page, 'ipRulesBody')).length, 3);
  await page.locator('#ipRulesBody tr').first().getByRole('button', { name: 'Remove' }).click();
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_delete_service_ip_rule')[0].args, { ...SERVER, serviceId: 1, ruleId: 1 });
  assert.equal(await text(page, 'bannerMessage'), 'Failed to remove rule: request failed (500 Internal Server Error): nope');
  await page.click('#ipRulesCloseBtn');

  rules = [];
  await pick(page, 'Voice', 'Manage IP Rules');
  await settle(page);
  assert.equal(await page.inputValue('#ipRuleType'), 'allow', 'reset to Allow on opening');
  assert.equal(await text(page, 'ipRulesEmpty'), 'No IP rules yet - this service is reachable from any address.');
  await page.click('#ipRulesCloseBtn');
  bridge.set('admin_list_service_ip_rules', fail('UNAUTHORIZED: session expired or invalid, please log in again'));
  await pick(page, 'Voice', 'Manage IP Rules');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to load IP rules: UNAUTHORIZED: session expired or invalid, please log in again');
  assert.equal(await visible(page, 'reverseProxyLoginPrompt'), true);
  await page.context().close();
});

test('who can open a service: modes, groups, the any-account box and what is sent', async () => {
  const { bridge, page } = await openServices({ admin_set_service_auth: null });
  const saveArgs = async () => {
    await page.click('#serviceAccessSaveBtn');
    await settle(page);
    const { serverUrl, token, ...rest } = bridge.callsOf('admin_set_service_auth').at(-1).args;
    return rest;
  };
  const chips = () => page.$$eval('#serviceAccessChips .chip', (cs) => cs.map((c) => c.firstChild.textContent));

  await pick(page, 'Wiki', 'Who Can Open It');
  await settle(page);
  assert.equal(await page.inputValue('#serviceAccessMode'), 'signin');
  assert.deepEqual(await chips(), ['ops', 'dev']);
  await page.fill('#serviceAccessGroupInput', ' qa ');
  await page.press('#serviceAccessGroupInput', 'Enter');
  await page.fill('#serviceAccessGroupInput', 'ops');
  await page.click('#serviceAccessGroupAddBtn');
  await page.fill('#serviceAccessGroupInput', '*');
  await page.click('#serviceAccessGroupAddBtn');
  assert.deepEqual(await chips(), ['ops', 'dev', 'qa']);
  await page.getByRole('button', { name: 'Remove group dev' }).click();
  // Ticking sets the groups aside; unticking brings them back.
  await page.check('#serviceAccessAnyone');
  assert.deepEqual(await chips(), []);
  assert.equal(await page.isDisabled('#serviceAccessGroupInput'), true);
  await page.uncheck('#serviceAccessAnyone');
  assert.deepEqual(await chips(), ['ops', 'qa']);
  // A group still in the field joins on Save.
  await page.fill('#serviceAccessGroupInput', 'eng');
  assert.deepEqual(await saveArgs(), { id: 1, authMode: 'signin', password: null, groups: ['ops', 'qa', 'eng'] });
  assert.equal(await text(page, 'bannerMessage'), "Access for 'Wiki' updated");

  // A picked suggestion joins at once.
  await pick(page, 'Closed', 'Who Can Open It');
  await settle(page);
  await page.focus('#serviceAccessGroupInput');
  await page.keyboard.type('q');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.deepEqual(await chips(), ['qa']);
  await page.getByRole('button', { name: 'Remove group qa' }).click();
  await page.click('#serviceAccessSaveBtn');
  assert.equal(await text(page, 'serviceAccessStatus'), "name at least one group, or tick 'any signed-in account'");
  await page.check('#serviceAccessAnyone');
  assert.deepEqual(await saveArgs(), { id: 6, authMode: 'signin', password: null, groups: ['*'] });

  // Password mode: required without a stored one, at least 8 characters, kept when blank.
  await pick(page, 'Voice', 'Who Can Open It');
  await settle(page);
  assert.equal(await page.isDisabled('#serviceAccessMode'), true);
  assert.equal(await text(page, 'serviceAccessModeHint'), 'Only http-mode Services can ask for a password or a sign-in.');
  assert.equal(await visible(page, 'serviceAccessPasswordRow'), false);
  await page.click('#serviceAccessCloseBtn');

  await pick(page, 'Grafana', 'Who Can Open It');
  await settle(page);
  assert.equal(await page.isChecked('#serviceAccessAnyone'), true);
  await page.selectOption('#serviceAccessMode', 'password');
  assert.equal(await text(page, 'serviceAccessPasswordHint'), 'At least 8 characters. Everyone uses the same one.');
  await page.click('#serviceAccessSaveBtn');
  assert.equal(await text(page, 'serviceAccessStatus'), 'a password is required');
  await page.fill('#serviceAccessPassword', 'short');
  await page.click('#serviceAccessSaveBtn');
  assert.equal(await text(page, 'serviceAccessStatus'), 'at least 8 characters');
  await page.fill('#serviceAccessPassword', 'long enough');
  assert.deepEqual(await saveArgs(), { id: 5, authMode: 'password', password: 'long enough', groups: [] });

  // A service with auth mode none and a stored password opens as password; blank keeps it.
  bridge.set('admin_list_services', SERVICES.map((s) => (s.id === 4 ? { ...s, mode: 'http' } : s)));
  await page.click('.nav-item[data-view="reverse-proxy"]');
  await settle(page);
  await pick(page, 'Legacy', 'Who Can Open It');
  await settle(page);
  assert.equal(await page.inputValue('#serviceAccessMode'), 'password');
  assert.equal(await text(page, 'serviceAccessPasswordHint'), 'Leave blank to keep the current password.');
  await page.selectOption('#serviceAccessMode', 'signin');
  await page.selectOption('#serviceAccessMode', 'password');
  assert.deepEqual(await saveArgs(), { id: 4, authMode: 'password', password: null, groups: [] });

  bridge.set('admin_set_service_auth', fail('request failed (400 Bad Request): {"error":"group \\"x\\" unknown"}'));
  await pick(page, 'Legacy', 'Who Can Open It');
  await settle(page);
  await page.selectOption('#serviceAccessMode', 'none');
  await page.click('#serviceAccessSaveBtn');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to update access: request failed (400 Bad Request): {"error":"group \\"x\\" unknown"}');
  assert.equal(await text(page, 'bannerDetail'), 'group "x" unknown');
  assert.equal(await text(page, 'serviceAccessStatus'), '');
  assert.equal(await visible(page, 'serviceAccessModal'), true);
  await page.context().close();
});

test('load failures', async () => {
  const { bridge, page } = await openServices({ admin_list_reverse_proxy_hosts: fail('SERVICE_UNAVAILABLE: busy') });
  assert.equal(await text(page, 'bannerMessage'), 'Failed to load reverse proxy data: SERVICE_UNAVAILABLE: busy');
  bridge.set('admin_list_reverse_proxy_hosts', HOSTS);
  bridge.set('admin_list_services', fail('UNAUTHORIZED: session expired or invalid, please log in again'));
  await page.click('.nav-item[data-view="reverse-proxy"]');
  await settle(page);
  assert.equal(await visible(page, 'reverseProxyLoginPrompt'), true);
  await page.context().close();
});

test('the texts of the page and its dialogs', async () => {
  const { page } = await openServices();
  const texts = await page.evaluate(() => {
    const t = (css) => document.querySelector(css).textContent.trim();
    const ph = (id) => document.getElementById(id).placeholder;
    const options = (id) => [...document.getElementById(id).options].map((o) => [o.value, o.textContent]);
    return {
      heading: [t('#view-reverse-proxy h1'), t('#reverseProxyContent > .setting-desc')],
      tabs: [...document.querySelectorAll('#reverseProxyTabs button')].map((b) => b.textContent),
      head: [...document.querySelectorAll('#servicesTableCard th')].map((th) => th.textContent),
      hostsHead: [...document.querySelectorAll('#hostsTableCard th')].map((th) => th.textContent),
      host: [t('#reverseProxyHostTitle'), t('#reverseProxyHostModal .modal-hint'), t('#hostAddBtn'), t('label[for=hostL4Port]')],
      service: [t('#serviceModalTitle'), ph('serviceName'), ph('serviceSlug'), t('#serviceSlugHint'), ph('serviceTargetPort'), ph('servicePublicPort'),
        t('#servicePublicPortRow .modal-hint'), t('label[for=servicePassword]'), ph('servicePassword'), t('#serviceCreateBtn')],
      modes: options('serviceMode'),
      assign: [t('#assignHostTitle'), t('#assignHostBtn')],
      ipRules: [ph('ipRuleCidr'), t('#ipRuleAddBtn'), options('ipRuleType')],
      access: [t('#serviceAccessTitle'), ph('serviceAccessPassword'), t('label[for=serviceAccessGroupInput]'), t('#serviceAccessGroupsRow .option-title'),
        t('#serviceAccessGroupsRow > .modal-hint')],
      accessModes: options('serviceAccessMode'),
    };
  });
  assert.deepEqual(texts, {
    heading: ['Reverse Proxy', "Expose a Network Resource to the public internet through a designated device's own reachability."],
    tabs: ['Services', 'Hosts'],
    head: ['Name', 'Mode', 'Address', 'Target', 'Host', 'Access', 'Enabled', ''],
    hostsHead: ['Device', 'Public Address', 'HTTP Port', 'L4 Port', 'Enabled', ''],
    host: ['Add Reverse Proxy Host', 'This device must already be publicly reachable at this address on the ports below - Tarnwick cannot set that up for you.', 'Add', 'TLS-passthrough port'],
    service: ['Add Service', 'e.g. Internal Wiki', 'e.g. wiki', 'HTTP/TLS-passthrough services are reached at slug.your-domain - the domain your coordination server is already configured with.',
      'e.g. 8080', 'e.g. 25565', "Raw TCP/UDP has no hostname to route by, so it's reached directly at the assigned host's own address on this port, not slug.domain.",
      'Shared password (optional)', 'Leave blank for no password', 'Create'],
    modes: [['http', 'HTTP'], ['tls_passthrough', 'TLS passthrough'], ['tcp', 'Raw TCP'], ['udp', 'Raw UDP']],
    assign: ['Assign Reverse Proxy Host', 'Assign'],
    ipRules: ['e.g. 203.0.113.0/24', 'Add rule', [['allow', 'Allow'], ['deny', 'Deny']]],
    access: ['Who can open this Service', 'At least 8 characters', 'Groups allowed to sign in', 'Any signed-in account', 'Naming no group closes the Service to everyone.'],
    accessModes: [['none', 'Anyone who can reach it'], ['password', 'A shared password'], ['signin', 'Sign in with a Tarnwick account']],
  });
  await page.context().close();
});
