// The Access Control page: the policies table and its switches, the policy dialog, the posture
// checks tab and its dialog, and a server that predates posture checks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageLab, Bridge, ENROLLED_CONFIG, fail, advance, settle, text, visible, T0, signInOn, screenshot } from './harness.mjs';

const lab = new PageLab();
before(() => lab.start());
after(() => lab.stop());

const NOW = T0 / 1000;

function policy(id, name, extra = {}) {
  return {
    id, name, description: null, enabled: true, is_default: false, direction: 'both', protocol: 'all', ports: [],
    sources: ['eng'], destination_groups: ['eng'], destination_resources: [], created_at: NOW, updated_at: null,
    unenforced_devices: [], posture_checks: [], ...extra,
  };
}

const DB = { id: 5, name: 'db', address: '10.0.5.20', network_id: 1, network_name: 'office' };
const POLICIES = [
  policy(2, 'web', {
    enabled: false, direction: 'one', protocol: 'tcp', ports: [{ start: 443, end: 443 }, { start: 8000, end: 8080 }],
    destination_groups: ['web'], unenforced_devices: [{ id: 'd9', device_name: 'old-mac' }, { id: 'd8', device_name: 'old-pc' }],
    posture_checks: [{ id: 1, name: 'current client' }],
  }),
  policy(1, 'Default', { is_default: true, sources: ['default'], destination_groups: ['default'] }),
  policy(3, 'db access', {
    description: 'Reach the database', protocol: 'icmp', ports: [{ start: 1, end: 2 }], sources: ['eng', 'ops'],
    destination_groups: [], destination_resources: [DB],
  }),
  policy(4, 'both', { protocol: 'udp', sources: ['ops'], destination_groups: ['eng'] }),
];

function check(id, name, extra = {}) {
  return {
    id, name, description: null, min_client_version: null, network_action: null, ranges: [], os_rules: [],
    processes: [], policies: [], failing_devices: [], created_at: NOW, updated_at: null, ...extra,
  };
}

const CHECKS = [
  check(1, 'current client', {
    description: 'Up to date', min_client_version: '0.18.0', network_action: 'block', ranges: ['10.0.0.0/8', '192.168.0.0/16'],
    os_rules: [{ os: 'windows', allowed: false, min_version: null }, { os: 'macos', allowed: true, min_version: '14.0' },
      { os: 'linux', allowed: true, min_version: null }, { os: 'haiku', allowed: true, min_version: null }],
    processes: [{ windows_path: null, macos_path: '/Applications/Guard.app/Contents/MacOS/guard', linux_path: '/usr/bin/guardd' },
      { windows_path: 'C:\\Program Files\\Av\\av.exe', macos_path: null, linux_path: null }],
    policies: [{ id: 2, name: 'web' }],
    failing_devices: [{ id: 'd9', device_name: 'old-mac', reason: 'client 0.17.1' }, { id: 'd3', device_name: 'kiosk', reason: 'on a blocked range' }],
  }),
  check(2, 'office only', { network_action: 'allow', ranges: ['10.1.0.0/16'], policies: [{ id: 4, name: 'both' }] }),
  check(3, 'unused', { min_client_version: '0.17.0' }),
];

const RESOURCES = [
  { ...DB, description: null, created_at: NOW, health_check_address: null, health_check_port: null, is_domain: false, resolved_addresses: [] },
  { id: 6, name: 'wiki', address: 'wiki.lan', network_id: 2, network_name: 'branch', description: null, created_at: NOW, health_check_address: null, health_check_port: null, is_domain: true, resolved_addresses: [] },
  { id: 7, name: 'nas', address: '10.0.5.30', network_id: 1, network_name: 'office', description: null, created_at: NOW, health_check_address: null, health_check_port: null, is_domain: false, resolved_addresses: [] },
];

async function openAccess(extra = {}, role = 'admin') {
  const bridge = new Bridge({
    wg_load_config: { ...ENROLLED_CONFIG, auto_connect: false },
    admin_login: { token: 'tok', role },
    admin_list_access_policies: POLICIES,
    admin_list_posture_checks: CHECKS,
    admin_list_groups: [{ group_name: 'default', device_count: 4 }, { group_name: 'qa', device_count: 1 }],
    admin_list_resources: RESOURCES,
    ...extra,
  });
  const page = await lab.open(bridge);
  await signInOn(page, 'access');
  await bridge.waitForCall('admin_list_access_policies');
  await settle(page);
  return { bridge, page };
}

const rows = (page) => page.locator('#accessPoliciesBody tr');
const rowOf = (page, name) => page.locator('#accessPoliciesBody tr', { has: page.locator('.policy-name', { hasText: new RegExp('^' + name + '$') }) });
const ARGS = { serverUrl: 'http://127.0.0.1:8787', token: 'tok' };

async function menuItems(page, name) {
  await page.getByRole('button', { name: 'More actions for ' + name, exact: true }).click();
  return page.$$eval('#rowMenuPanel .row-menu-item', (items) => items.map((i) => i.textContent));
}

async function pickMenu(page, name, item) {
  await page.getByRole('button', { name: 'More actions for ' + name, exact: true }).click();
  await page.click(`#rowMenuPanel .row-menu-item:text-is("${item}")`);
}

test('policies table: order, summaries, badges, ports, filters and menus', async () => {
  const { page } = await openAccess();
  const cells = await page.$$eval('#accessPoliciesBody tr', (trs) => trs.map((tr) => [...tr.cells].slice(2, 7)
    .map((c) => [...c.querySelectorAll('.chip')].map((x) => x.textContent).join('|') || c.innerText.trim())));
  assert.deepEqual(cells, [
    ['default', '⟷ Both ways', 'default', 'ALL', 'All'],
    ['ops', '⟷ Both ways', 'eng', 'UDP', 'All'],
    ['eng|ops', '⟷ Both ways', 'office / db', 'ICMP', '-'],
    ['eng', '→ One way', 'web', 'TCP', '443, 8000-8080'],
  ]);
  const subs = await page.$$eval('#accessPoliciesBody .sub-line', (nodes) => nodes.map((n) => n.textContent));
  assert.deepEqual(subs, ['Devices in default can reach each other', 'ops and eng can reach each other', 'Reach the database', 'eng can start connections to web']);
  const web = rowOf(page, 'web');
  assert.equal(await web.getAttribute('class'), 'row-dimmed');
  assert.equal(await web.locator('.badge.warn').textContent(), '⚠ 2');
  assert.equal(await web.locator('.badge.warn').getAttribute('title'),
    "2 device(s) run a Tarnwick version that can't enforce this policy yet, and treat it as open both ways until they update: old-mac, old-pc");
  assert.equal(await web.locator('.chip', { hasText: '✓ current client' }).getAttribute('title'), 'Posture check: devices in the source groups must pass it');
  assert.equal(await web.locator('td').nth(3).locator('span').getAttribute('title'), 'Only the sources may start connections; the destinations can only answer');
  assert.equal(await rowOf(page, 'db access').locator('.resource-chip').getAttribute('title'), '10.0.5.20');
  assert.equal(await page.getByRole('switch', { name: 'Active: web' }).getAttribute('aria-checked'), 'false');
  assert.equal(await page.getByRole('switch', { name: 'Active: Default' }).getAttribute('aria-checked'), 'true');

  const names = () => page.$$eval('#accessPoliciesBody .policy-name', (n) => n.map((x) => x.textContent));
  await page.fill('#accessSearch', '  OFFICE / D ');
  assert.deepEqual(await names(), ['db access']);
  await page.fill('#accessSearch', 'database');
  assert.deepEqual(await names(), ['db access']);
  await page.fill('#accessSearch', 'ops');
  assert.deepEqual(await names(), ['both', 'db access']);
  await page.fill('#accessSearch', '');
  await page.selectOption('#accessStateFilter', 'inactive');
  assert.deepEqual(await names(), ['web']);
  await page.selectOption('#accessStateFilter', 'active');
  assert.deepEqual(await names(), ['Default', 'both', 'db access']);
  await page.selectOption('#accessStateFilter', 'all');

  assert.deepEqual(await menuItems(page, 'web'), ['Edit Policy', 'Switch On', 'Delete Policy']);
  await page.mouse.click(400, 10);
  assert.deepEqual(await menuItems(page, 'Default'), ['Edit Policy', 'Switch Off', 'Delete Policy']);
  assert.equal(await page.locator('#rowMenuPanel .row-menu-item.danger').textContent(), 'Delete Policy');
  await page.mouse.click(400, 10);
  assert.equal(await visible(page, 'addAccessPolicyBtn'), true);
  assert.equal(await visible(page, 'addPostureCheckBtn'), false);
  assert.equal(await visible(page, 'accessPoliciesEmpty'), false);
  await page.context().close();
});

test('a read-only session sees the tables without a control that changes them; no policies reads as such', async () => {
  const { page } = await openAccess({ admin_list_access_policies: [] }, 'user');
  assert.equal(await text(page, 'accessPoliciesEmpty'), 'No access policies - no device can reach another. Click "Add Policy" to let groups reach each other.');
  assert.equal(await visible(page, 'accessPoliciesEmpty'), true);
  assert.equal(await visible(page, 'addAccessPolicyBtn'), false);
  await page.click('#accessTabPosture');
  assert.equal(await visible(page, 'addPostureCheckBtn'), false);
  assert.equal(await page.locator('#postureChecksBody .row-menu-btn').count(), 0);
  await page.click('#accessTabPolicies');
  await page.context().close();

  const second = await openAccess({}, 'user');
  assert.equal(await second.page.locator('#accessPoliciesBody .row-menu-btn').count(), 0);
  assert.equal(await second.page.getByRole('switch', { name: 'Active: Default' }).isDisabled(), true);
  await second.page.context().close();
});

test('switching a policy: the Default asks first, the switch pulses, a failure moves it back', async () => {
  const { bridge, page } = await openAccess();
  const sw = page.getByRole('switch', { name: 'Active: Default' });
  await sw.click();
  assert.equal(await text(page, 'confirmMessage'), 'Switch off the Default policy? Devices in the default group will stop reaching each other until it is switched back on.');
  assert.equal(await text(page, 'confirmOkBtn'), 'Switch off');
  await page.click('#confirmCancelBtn');
  await settle(page);
  assert.equal(bridge.callsOf('admin_set_access_policy_enabled').length, 0);
  assert.equal(await sw.getAttribute('aria-checked'), 'true');

  const release = bridge.hold('admin_set_access_policy_enabled');
  await sw.click();
  await page.click('#confirmOkBtn');
  await bridge.waitForCall('admin_set_access_policy_enabled');
  assert.deepEqual(bridge.callsOf('admin_set_access_policy_enabled')[0].args, { ...ARGS, policyId: 1, enabled: false });
  assert.equal(await sw.getAttribute('aria-checked'), 'false');
  assert.match(await sw.getAttribute('class'), /pending/);
  assert.equal(await sw.isDisabled(), true);
  release(fail('request failed (500 Internal Server Error): boom'));
  await settle(page);
  assert.equal(await sw.getAttribute('aria-checked'), 'true');
  assert.doesNotMatch(await sw.getAttribute('class'), /pending/);
  assert.equal(await sw.isDisabled(), false);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to change the policy: request failed (500 Internal Server Error): boom');

  bridge.set('admin_set_access_policy_enabled', null);
  const loads = bridge.callsOf('admin_list_access_policies').length;
  await pickMenu(page, 'web', 'Switch On');
  await bridge.waitForCall('admin_set_access_policy_enabled', 2);
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_set_access_policy_enabled')[1].args, { ...ARGS, policyId: 2, enabled: true });
  assert.equal(await text(page, 'bannerMessage'), "Policy 'web' switched on");
  assert.equal(bridge.callsOf('admin_list_access_policies').length, loads + 1);

  bridge.set('admin_set_access_policy_enabled', fail('UNAUTHORIZED: session expired or invalid, please log in again'));
  await page.getByRole('switch', { name: 'Active: both' }).click();
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to change the policy: UNAUTHORIZED: session expired or invalid, please log in again');
  assert.equal(await visible(page, 'accessLoginPrompt'), true);
  assert.equal(await visible(page, 'accessContent'), false);
  await page.context().close();
});

test('deleting policies asks with the right words and reports the result', async () => {
  const { bridge, page } = await openAccess({ admin_delete_access_policy: null });
  await pickMenu(page, 'Default', 'Delete Policy');
  assert.equal(await text(page, 'confirmMessage'), 'Delete the Default policy? Devices in the default group will stop reaching each other.');
  await page.keyboard.press('Escape');
  await settle(page);
  assert.equal(bridge.callsOf('admin_delete_access_policy').length, 0);

  await pickMenu(page, 'web', 'Delete Policy');
  assert.equal(await text(page, 'confirmMessage'), "Delete policy 'web'? Its devices stop reaching each other unless another policy allows it.");
  assert.equal(await text(page, 'confirmOkBtn'), 'Delete');
  await page.click('#confirmOkBtn');
  await bridge.waitForCall('admin_delete_access_policy');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_delete_access_policy')[0].args, { ...ARGS, policyId: 2 });
  assert.equal(await text(page, 'bannerMessage'), "Policy 'web' deleted");

  bridge.set('admin_delete_access_policy', fail('request failed (409 Conflict): {"error":"in use"}'));
  await pickMenu(page, 'both', 'Delete Policy');
  await page.click('#confirmOkBtn');
  await bridge.waitForCall('admin_delete_access_policy', 2);
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to delete the policy: request failed (409 Conflict): {"error":"in use"}');
  await page.context().close();
});

test('policy dialog: checks in order, chips by Enter, pick and Create, ports and the object sent', async () => {
  const { bridge, page } = await openAccess({ admin_create_access_policy: 9 });
  await page.click('#addAccessPolicyBtn');
  await bridge.waitForCall('admin_list_resources');
  await settle(page);
  assert.equal(await text(page, 'accessPolicyTitle'), 'Add policy');
  assert.equal(await text(page, 'accessPolicySubmitBtn'), 'Create');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'accessPolicyName');
  assert.equal(await page.isChecked('#accessPolicyEnabled'), true);
  assert.equal(await visible(page, 'accessPolicyPortsBlock'), false);
  assert.deepEqual(await page.$$eval('#meshGroupOptions option', (o) => o.map((x) => x.value)), ['default', 'eng', 'ops', 'qa', 'web']);
  assert.equal(await text(page, 'accessPolicyDirectionHint'), 'Devices on either side may start connections to the other.');

  const submit = async (status) => {
    await page.click('#accessPolicySubmitBtn');
    assert.equal(await text(page, 'accessPolicyStatus'), status);
  };
  await page.fill('#accessPolicyName', '   ');
  await submit('a name is required');
  await page.fill('#accessPolicyName', ' ssh ');
  await submit('add at least one source group');

  // A typed group joins on Enter; a repeated or empty one is dropped.
  await page.fill('#accessPolicySourcesInput', ' eng ');
  await page.press('#accessPolicySourcesInput', 'Enter');
  await page.fill('#accessPolicySourcesInput', 'eng');
  await page.press('#accessPolicySourcesInput', 'Enter');
  assert.equal(await page.inputValue('#accessPolicySourcesInput'), '');
  // A suggestion picked with the mouse joins at once.
  await page.fill('#accessPolicySourcesInput', 'q');
  await page.locator('.sugg-panel .sugg-item', { hasText: 'qa' }).dispatchEvent('mousedown');
  assert.deepEqual(await page.$$eval('#accessPolicySourcesChips .chip', (c) => c.map((x) => x.firstChild.textContent)), ['eng', 'qa']);
  // Enter on a highlighted suggestion adds that one only, not the text typed so far.
  await page.fill('#accessPolicySourcesInput', 'o');
  await page.press('#accessPolicySourcesInput', 'ArrowDown');
  await page.press('#accessPolicySourcesInput', 'Enter');
  assert.deepEqual(await page.$$eval('#accessPolicySourcesChips .chip', (c) => c.map((x) => x.firstChild.textContent)), ['eng', 'qa', 'ops']);
  await page.click('#accessPolicySourcesChips .chip-remove >> nth=2');
  assert.equal(await page.locator('#accessPolicySourcesChips .chip-remove').first().getAttribute('aria-label'), 'Remove source eng');
  await submit('add a destination group or Resource');

  // Resources only: one way, forced, with its hint.
  await page.selectOption('#accessPolicyResourcePicker', '7');
  assert.deepEqual(await page.$$eval('#accessPolicyResourcesChips .chip', (c) => c.map((x) => x.firstChild.textContent)), ['office / nas']);
  assert.equal(await page.inputValue('#accessPolicyDirection'), 'one');
  assert.equal(await page.isDisabled('#accessPolicyDirection'), true);
  assert.equal(await text(page, 'accessPolicyDirectionHint'),
    "A Resource never starts connections back, so a policy to Resources only is one way. Reaching a Resource does not open the routing peer's own services - that needs a policy to its group.");
  const pickerGroups = await page.$$eval('#accessPolicyResourcePicker optgroup', (g) => g.map((x) => [x.label, [...x.children].map((o) => o.textContent)]));
  assert.deepEqual(pickerGroups, [['branch', ['wiki (wiki.lan)']], ['office', ['db (10.0.5.20)']]]);

  // A group typed but not entered still counts; the direction comes back to the choice.
  await page.fill('#accessPolicyDestGroupsInput', 'web');
  await page.selectOption('#accessPolicyProtocol', 'tcp');
  assert.equal(await page.locator('#accessPolicyPortRows .port-row').count(), 1);
  assert.equal(await visible(page, 'accessPolicyPortsBlock'), true);
  const rowsOf = page.locator('#accessPolicyPortRows .port-row');
  await rowsOf.nth(0).locator('.port-first').fill('80');
  await rowsOf.nth(0).locator('.port-last').fill('22');
  await page.click('#accessPolicyAddPortBtn');
  await submit('enter each port, or a range from low to high (1-65535)');
  assert.equal(bridge.callsOf('admin_create_access_policy').length, 0);
  await rowsOf.nth(0).locator('.port-first').fill('22');
  await rowsOf.nth(0).locator('.port-last').fill('');
  await page.click('#accessPolicyAddPortBtn');
  await rowsOf.nth(2).locator('.port-first').fill('8000');
  await rowsOf.nth(2).locator('.port-last').fill('8080');
  await page.selectOption('#accessPolicyPosturePicker', '2');
  await page.click('#accessPolicySubmitBtn');
  await bridge.waitForCall('admin_create_access_policy');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_create_access_policy')[0].args, {
    ...ARGS,
    policy: {
      name: 'ssh', description: null, enabled: true, direction: 'both', protocol: 'tcp',
      ports: [{ start: 22, end: 22 }, { start: 8000, end: 8080 }], sources: ['eng', 'qa'], destination_groups: ['web'],
      destination_resource_ids: [7], posture_check_ids: [2],
    },
  });
  assert.equal(await visible(page, 'accessPolicyModal'), false);
  assert.equal(await text(page, 'bannerMessage'), "Policy 'ssh' created");
  await page.context().close();
});

// Whether the element is seen whole: inside the window and inside its dialog's scrolled part.
function inSight(page, selector) {
  return page.$eval(selector, (node) => {
    const box = node.getBoundingClientRect();
    const port = node.closest('.modal').getBoundingClientRect();
    return box.height > 0 && box.top >= Math.max(0, port.top) && box.bottom <= Math.min(window.innerHeight, port.bottom);
  });
}

test('a refusal in a dialog taller than the window shows with its field, at the top or the bottom', async () => {
  const { page } = await openAccess();
  await page.click('#addAccessPolicyBtn');
  await settle(page);
  await page.selectOption('#accessPolicyProtocol', 'tcp');
  await page.click('#accessPolicyAddPortBtn');
  assert.ok(await page.$eval('#accessPolicyModal .modal', (m) => m.scrollHeight > m.clientHeight + 100), 'the dialog scrolls');
  await page.click('#accessPolicySubmitBtn');
  assert.equal(await text(page, 'accessPolicyStatus'), 'a name is required');
  await screenshot(page, 'page-policy-refused.png');
  assert.deepEqual(
    [await inSight(page, 'label[for=accessPolicyName]'), await inSight(page, '#accessPolicyName'), await inSight(page, '#accessPolicyStatus')],
    [true, true, true]);
  // A port at the bottom: the dialog scrolls down to it, the message stays in sight.
  await page.fill('#accessPolicyName', 'ssh');
  for (const id of ['#accessPolicySourcesInput', '#accessPolicyDestGroupsInput']) {
    await page.fill(id, 'eng');
    await page.press(id, 'Enter');
  }
  await page.selectOption('#accessPolicyProtocol', 'tcp');
  await page.fill('#accessPolicyPortRows .port-first', '70000');
  await page.$eval('#accessPolicyModal .modal', (m) => { m.scrollTop = 0; });
  await page.click('#accessPolicySubmitBtn');
  assert.match(await text(page, 'accessPolicyStatus'), /1-65535/);
  assert.deepEqual([await inSight(page, '#accessPolicyPortRows .port-first'), await inSight(page, '#accessPolicyStatus')], [true, true]);
  await page.context().close();
});

test('policy dialog: Resources only sends one way; a failure names the server words', async () => {
  const { bridge, page } = await openAccess({
    admin_create_access_policy: fail('request failed (400 Bad Request): {"error":"bad request: name taken"}'),
  });
  await page.click('#addAccessPolicyBtn');
  await bridge.waitForCall('admin_list_resources');
  await settle(page);
  await page.fill('#accessPolicyName', 'dbs');
  await page.fill('#accessPolicySourcesInput', 'eng');
  await page.press('#accessPolicySourcesInput', 'Enter');
  await page.selectOption('#accessPolicyDirection', 'both');
  await page.selectOption('#accessPolicyResourcePicker', '5');
  await page.selectOption('#accessPolicyProtocol', 'icmp');
  await page.click('#accessPolicySubmitBtn');
  await bridge.waitForCall('admin_create_access_policy');
  await settle(page);
  const sent = bridge.callsOf('admin_create_access_policy')[0].args.policy;
  assert.equal(sent.direction, 'one');
  assert.deepEqual(sent.ports, []);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to create the policy');
  assert.equal(await text(page, 'bannerDetail'), 'bad request: name taken');
  assert.equal(await text(page, 'accessPolicyStatus'), '');
  assert.equal(await visible(page, 'accessPolicyModal'), true);
  await page.context().close();
});

test('editing a policy fills the dialog, labels what the client no longer knows, and saves', async () => {
  const gone = { id: 99, name: 'old-db', address: '10.9.9.9', network_id: 3, network_name: 'closed' };
  const edited = policy(8, 'legacy', {
    description: 'old rules', direction: 'one', protocol: 'udp', ports: [{ start: 53, end: 53 }, { start: 60000, end: 61000 }],
    destination_groups: ['web'], destination_resources: [gone], posture_checks: [{ id: 42, name: 'retired check' }],
  });
  const { bridge, page } = await openAccess({
    admin_list_access_policies: [...POLICIES, edited], admin_update_access_policy: null,
  });
  await pickMenu(page, 'legacy', 'Edit Policy');
  await bridge.waitForCall('admin_list_resources');
  await settle(page);
  assert.equal(await text(page, 'accessPolicyTitle'), 'Edit policy');
  assert.equal(await text(page, 'accessPolicySubmitBtn'), 'Save');
  assert.equal(await page.inputValue('#accessPolicyName'), 'legacy');
  assert.equal(await page.inputValue('#accessPolicyDescription'), 'old rules');
  assert.equal(await page.inputValue('#accessPolicyDirection'), 'one');
  assert.equal(await text(page, 'accessPolicyDirectionHint'),
    "Only the sources may start connections; the destinations can answer but not start their own. Devices on an older Tarnwick version treat it as both ways until they update. Reaching a Resource does not open the routing peer's own services - that needs a policy to its group.");
  const ports = await page.$$eval('#accessPolicyPortRows .port-row', (r) => r.map((x) => [x.querySelector('.port-first').value, x.querySelector('.port-last').value]));
  assert.deepEqual(ports, [['53', ''], ['60000', '61000']]);
  assert.deepEqual(await page.$$eval('#accessPolicyResourcesChips .chip', (c) => c.map((x) => x.firstChild.textContent)), ['closed / old-db']);
  assert.deepEqual(await page.$$eval('#accessPolicyPostureChips .chip', (c) => c.map((x) => x.firstChild.textContent)), ['retired check']);
  assert.deepEqual(await page.$$eval('#accessPolicyPosturePicker option', (o) => o.map((x) => x.textContent)), [
    'Add a posture check…',
    'current client (Tarnwick ≥ 0.18.0; Not on 10.0.0.0/8, 192.168.0.0/16; No Windows; macOS ≥ 14.0; Linux any version; haiku any version; Runs guard; Runs av.exe)',
    'office only (Only on 10.1.0.0/16)',
    'unused (Tarnwick ≥ 0.17.0)',
  ]);
  await page.click('#accessPolicyResourcesChips .chip-remove');
  await page.click('#accessPolicySubmitBtn');
  await bridge.waitForCall('admin_update_access_policy');
  await settle(page);
  const call = bridge.callsOf('admin_update_access_policy')[0].args;
  assert.equal(call.policyId, 8);
  assert.deepEqual(call.policy, {
    name: 'legacy', description: 'old rules', enabled: true, direction: 'one', protocol: 'udp',
    ports: [{ start: 53, end: 53 }, { start: 60000, end: 61000 }], sources: ['eng'], destination_groups: ['web'],
    destination_resource_ids: [], posture_check_ids: [42],
  });
  assert.equal(await text(page, 'bannerMessage'), "Policy 'legacy' saved");
  await page.context().close();
});

test('posture checks table: conditions, who requires them, who fails them now', async () => {
  const { page } = await openAccess();
  await page.click('#accessTabPosture');
  assert.equal(await visible(page, 'addPostureCheckBtn'), true);
  assert.equal(await visible(page, 'addAccessPolicyBtn'), false);
  assert.equal(await visible(page, 'ac-policies'), false);
  const table = await page.$$eval('#postureChecksBody tr', (trs) => trs.map((tr) => [...tr.cells].slice(1, 4).map((c) => [...c.querySelectorAll('.chip')].map((x) => x.textContent).join('|') || c.innerText.trim())));
  assert.deepEqual(table, [
    ['Tarnwick ≥ 0.18.0|Not on 10.0.0.0/8, 192.168.0.0/16|No Windows|macOS ≥ 14.0|Linux any version|haiku any version|Runs guard|Runs av.exe', 'web', '⚠ 2 old-mac, kiosk'],
    ['Only on 10.1.0.0/16', 'both', 'None'],
    ['Tarnwick ≥ 0.17.0', 'No policy yet', '-'],
  ]);
  assert.equal(await page.locator('#postureChecksBody tr').first().locator('.badge.warn').getAttribute('title'), 'old-mac client 0.17.1\nkiosk on a blocked range');
  assert.equal(await page.locator('#postureChecksBody tr').first().locator('.sub-line').textContent(), 'Up to date');
  assert.deepEqual(await menuItems(page, 'unused'), ['Edit Posture Check', 'Delete Posture Check']);
  await page.context().close();
});

test('posture check dialog: every check, the object sent, editing and deleting', async () => {
  const { bridge, page } = await openAccess({ admin_create_posture_check: 4, admin_update_posture_check: null, admin_delete_posture_check: null });
  await page.click('#accessTabPosture');
  await page.click('#addPostureCheckBtn');
  assert.equal(await text(page, 'postureCheckTitle'), 'Add posture check');
  assert.equal(await visible(page, 'postureCheckRanges'), false);
  assert.equal(await visible(page, 'postureCheckOsGrid'), false);
  const submit = async (status) => {
    await page.click('#postureCheckSubmitBtn');
    assert.equal(await text(page, 'postureCheckStatus'), status);
  };
  await submit('a name is required');
  await page.fill('#postureCheckName', ' corp ');
  await submit('add at least one condition');
  await page.selectOption('#postureCheckNetworkAction', 'allow');
  assert.equal(await visible(page, 'postureCheckRanges'), true);
  await page.fill('#postureCheckRanges', ' , \n ');
  await submit('add at least one network range');
  await page.fill('#postureCheckRanges', '10.0.0.0/8,  172.16.0.0/12\n192.168.0.0/16');
  await page.check('#postureCheckOsBox');
  await page.selectOption('#postureCheckOs-macos', 'min');
  assert.equal(await visible(page, 'postureCheckOsMin-macos'), true);
  assert.equal(await visible(page, 'postureCheckOsMin-linux'), false);
  await submit('enter the minimum macOS version, or choose "Any version"');
  await page.fill('#postureCheckOsMin-macos', ' 14.2 ');
  await page.selectOption('#postureCheckOs-windows', 'block');
  await page.click('#postureCheckAddProgramBtn');
  await page.click('#postureCheckAddProgramBtn');
  await page.locator('#postureCheckPrograms .program-row').nth(1).locator('.program-linux_path').fill(' /usr/bin/edr ');
  await page.click('#postureCheckSubmitBtn');
  await bridge.waitForCall('admin_create_posture_check');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_create_posture_check')[0].args, {
    ...ARGS,
    check: {
      name: 'corp', description: null, min_client_version: null, network_action: 'allow',
      ranges: ['10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16'],
      os_rules: [{ os: 'windows', allowed: false, min_version: null }, { os: 'macos', allowed: true, min_version: '14.2' }, { os: 'linux', allowed: true, min_version: null }],
      processes: [{ windows_path: null, macos_path: null, linux_path: '/usr/bin/edr' }],
    },
  });
  assert.equal(await text(page, 'bannerMessage'), "Posture check 'corp' created");
  await page.click('#bannerCloseBtn');

  // Every OS blocked is refused.
  await page.click('#addPostureCheckBtn');
  await page.fill('#postureCheckName', 'none');
  await page.check('#postureCheckOsBox');
  for (const os of ['windows', 'macos', 'linux']) await page.selectOption('#postureCheckOs-' + os, 'block');
  await submit('allow at least one operating system');
  await page.click('#postureCheckCloseBtn');

  // Editing: OS choices from the rules (an OS without a rule is not allowed).
  await pickMenu(page, 'current client', 'Edit Posture Check');
  assert.equal(await text(page, 'postureCheckTitle'), 'Edit posture check');
  assert.equal(await text(page, 'postureCheckSubmitBtn'), 'Save');
  assert.equal(await page.isChecked('#postureCheckOsBox'), true);
  assert.deepEqual(await Promise.all(['windows', 'macos', 'linux'].map((os) => page.inputValue('#postureCheckOs-' + os))), ['block', 'min', 'any']);
  assert.equal(await page.inputValue('#postureCheckOsMin-macos'), '14.0');
  assert.equal(await page.locator('#postureCheckPrograms .program-row').count(), 2);
  await page.fill('#postureCheckDescription', '');
  await page.click('#postureCheckSubmitBtn');
  await bridge.waitForCall('admin_update_posture_check');
  await settle(page);
  const update = bridge.callsOf('admin_update_posture_check')[0].args;
  assert.equal(update.checkId, 1);
  assert.equal(update.check.description, null);
  assert.equal(update.check.min_client_version, '0.18.0');
  assert.equal(update.check.os_rules.length, 3);
  assert.equal(await text(page, 'bannerMessage'), "Posture check 'current client' saved");
  await page.click('#bannerCloseBtn');

  await pickMenu(page, 'office only', 'Edit Posture Check');
  assert.equal(await page.isChecked('#postureCheckOsBox'), false);
  assert.deepEqual(await Promise.all(['windows', 'macos', 'linux'].map((os) => page.inputValue('#postureCheckOs-' + os))), ['any', 'any', 'any']);
  await page.click('#postureCheckCloseBtn');

  await pickMenu(page, 'unused', 'Delete Posture Check');
  assert.equal(await text(page, 'confirmMessage'), "Delete posture check 'unused'?");
  await page.click('#confirmOkBtn');
  await bridge.waitForCall('admin_delete_posture_check');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_delete_posture_check')[0].args, { ...ARGS, checkId: 3 });
  assert.equal(await text(page, 'bannerMessage'), "Posture check 'unused' deleted");
  await page.click('#bannerCloseBtn');

  bridge.set('admin_delete_posture_check', fail('request failed (409 Conflict): {"error":"used by a policy"}'));
  await pickMenu(page, 'unused', 'Delete Posture Check');
  await page.click('#confirmOkBtn');
  await bridge.waitForCall('admin_delete_posture_check', 2);
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to delete the posture check');
  assert.equal(await text(page, 'bannerDetail'), 'used by a policy');
  await page.context().close();
});

test('a server without posture checks: the predates card, no add button, no posture block', async () => {
  const { bridge, page } = await openAccess({
    admin_list_posture_checks: fail('this coordination server predates posture checks - update it to use them'),
    admin_create_access_policy: 3,
  });
  assert.equal(await visible(page, 'bannerMessage'), false);
  await page.click('#accessTabPosture');
  assert.equal(await visible(page, 'postureOldServer'), true);
  assert.equal(await text(page, 'postureOldServer'), 'This coordination server predates posture checks - update it to use them.');
  assert.equal(await visible(page, 'postureContent'), false);
  assert.equal(await visible(page, 'addPostureCheckBtn'), false);
  await page.click('#accessTabPolicies');
  await page.click('#addAccessPolicyBtn');
  await settle(page);
  assert.equal(await visible(page, 'accessPolicyPostureBlock'), false);
  await page.fill('#accessPolicyName', 'p');
  await page.fill('#accessPolicySourcesInput', 'eng');
  await page.fill('#accessPolicyDestGroupsInput', 'eng');
  await page.click('#accessPolicySubmitBtn');
  await bridge.waitForCall('admin_create_access_policy');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), "Policy 'p' created");
  await page.context().close();
});

test('loads: a failure names itself, a quiet refresh says nothing but marks the list old, an ended session locks the page', async () => {
  const { bridge, page } = await openAccess();
  bridge.set('admin_list_access_policies', fail('this coordination server predates access policies - update it to use the Access Control page'));
  await advance(page, 5000);
  assert.equal(await visible(page, 'bannerMessage'), false);
  assert.match(await page.locator('#accessContent > .stale-note').textContent(), /^As of \d\d:\d\d - the reload failed: this coordination server predates/);
  assert.equal(await page.evaluate(() => document.getElementById('accessContent').classList.contains('stale')), true);
  await page.click('.nav-item[data-view="access"]');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to load access policies: this coordination server predates access policies - update it to use the Access Control page');
  // Other posture failures are swallowed and leave an empty list.
  bridge.set('admin_list_access_policies', POLICIES);
  bridge.set('admin_list_posture_checks', fail('request failed (500 Internal Server Error): x'));
  await page.click('#bannerCloseBtn');
  await page.click('.nav-item[data-view="access"]');
  await settle(page);
  assert.equal(await visible(page, 'bannerMessage'), false);
  assert.equal(await page.locator('#postureChecksBody tr').count(), 0);
  assert.equal(await rows(page).count(), 4);
  assert.equal(await page.locator('#accessContent > .stale-note').count(), 0, 'current again');

  bridge.set('admin_list_posture_checks', fail('UNAUTHORIZED: session expired or invalid, please log in again'));
  await advance(page, 5000);
  assert.equal(await visible(page, 'accessLoginPrompt'), true);
  assert.equal(await visible(page, 'bannerMessage'), false);
  await page.context().close();
});

test('a 320-character name or description wraps and never pushes the row\'s menu out of view', async () => {
  const name = 'n'.repeat(320);
  const description = 'Reach-' + 'd'.repeat(400);
  const { page } = await openAccess({
    admin_list_access_policies: [policy(9, name, { description }), ...POLICIES], admin_set_access_policy_enabled: null,
  });
  const inView = (box, viewport) =>
    box && box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width && box.y + box.height <= viewport.height;
  const viewport = page.viewportSize();
  const button = page.getByRole('button', { name: 'More actions for ' + name, exact: true });
  await button.scrollIntoViewIfNeeded();
  assert.ok(inView(await button.boundingBox(), viewport), 'the menu button is in the window');
  // Nothing to scroll sideways for.
  assert.ok(await page.evaluate(() => [...document.querySelectorAll('#accessContent .table-card')]
    .every((card) => card.scrollWidth <= card.clientWidth)));
  const nameBox = rowOf(page, name).locator('.policy-name');
  assert.equal(await nameBox.getAttribute('title'), name, 'the whole name is the tooltip');
  assert.equal(await rowOf(page, name).locator('.sub-line').getAttribute('title'), description);
  await button.click();
  const panel = await page.locator('#rowMenuPanel').boundingBox();
  assert.ok(inView(panel, viewport), 'the opened menu is in the window');
  assert.deepEqual(await page.$$eval('#rowMenuPanel .row-menu-item', (items) => items.map((i) => i.textContent)),
    ['Edit Policy', 'Switch Off', 'Delete Policy']);
  // Its banner shortens it, the whole name in the tooltip.
  await page.click('#rowMenuPanel .row-menu-item:text-is("Switch Off")');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), `Policy '${'n'.repeat(47)}…' switched off`);
  assert.equal(await page.getAttribute('#bannerMessage', 'title'), `Policy '${name}' switched off`);
  assert.ok((await page.locator('#bannerMessage').boundingBox()).height < 60, 'two lines at most');
  await page.context().close();
});
