// The Access Control, Routes, DNS and Workload Services pages against the real command
// dispatcher (the loopback endpoint) and the admin API double, which keeps the policies,
// routes and DNS entries it is sent: what a page creates must come back in its next listing,
// and the server's refusals reach the page as the real commands word them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, loopbackSuite, text, visible } from './harness.mjs';

const { skip, admin, openSignedIn } = loopbackSuite();

const sent = async (method, target) =>
  (await admin.requests()).filter((r) => r.method === method && r.target === target).map((r) => JSON.parse(r.body));

test('a policy made in the dialog is listed, switched off and refused a bad save', { skip }, async () => {
  const { page } = await openSignedIn('access', 'admin_list_posture_checks');
  const names = () => page.$$eval('#accessPoliciesBody .policy-name', (n) => n.map((x) => x.textContent));
  await eventually(async () => (await names()).join() === 'Default', 'the double\'s Default policy');

  await page.click('#addAccessPolicyBtn');
  await eventually(async () => !(await page.isDisabled('#accessPolicyResourcePicker')), 'the Resources of the double');
  await page.fill('#accessPolicyName', 'ssh to db');
  await page.fill('#accessPolicySourcesInput', 'eng');
  await page.press('#accessPolicySourcesInput', 'Enter');
  await page.selectOption('#accessPolicyResourcePicker', { label: 'db (10.0.5.20)' });
  await page.selectOption('#accessPolicyProtocol', 'tcp');
  await page.locator('#accessPolicyPortRows .port-first').fill('22');
  await page.selectOption('#accessPolicyPosturePicker', { index: 1 });
  await page.click('#accessPolicySubmitBtn');
  await eventually(async () => (await names()).length === 2, 'the new policy listed');
  assert.equal(await text(page, 'bannerMessage'), "Policy 'ssh to db' created");
  assert.deepEqual(await sent('POST', '/admin/access-policies'), [{
    name: 'ssh to db', description: null, enabled: true, direction: 'one', protocol: 'tcp', ports: [{ start: 22, end: 22 }],
    sources: ['eng'], destination_groups: [], destination_resource_ids: [1], posture_check_ids: [1],
  }]);
  const row = page.locator('#accessPoliciesBody tr', { hasText: 'ssh to db' });
  assert.deepEqual(await row.locator('td').nth(4).locator('.chip').allTextContents(), ['office / db']);
  assert.equal(await row.locator('td').nth(6).innerText(), '22');
  assert.equal(await row.locator('.chip', { hasText: '✓ current client' }).count(), 1);

  await page.getByRole('switch', { name: 'Active: ssh to db' }).click();
  await eventually(async () => (await row.getAttribute('class')) === 'row-dimmed', 'the policy drawn off');
  assert.equal(await text(page, 'bannerMessage'), "Policy 'ssh to db' switched off");

  await page.click('#bannerCloseBtn');
  await admin.script('PUT', '/admin/access-policies/100', { status: 400, json: { error: 'bad request: name taken' } });
  await page.getByRole('button', { name: 'More actions for ssh to db' }).click();
  await page.click('#rowMenuPanel .row-menu-item:text-is("Edit Policy")');
  await page.click('#accessPolicySubmitBtn');
  await eventually(async () => (await text(page, 'bannerMessage')) === 'Failed to save the policy', 'the refusal');
  assert.equal(await text(page, 'bannerDetail'), 'bad request: name taken');
  assert.equal(await visible(page, 'accessPolicyModal'), true);
  await page.context().close();
});

test('a route and an exit node made in the dialog are listed; an old server cannot edit', { skip }, async () => {
  const { page } = await openSignedIn('routes', 'admin_list_routes');
  const cidrs = () => page.$$eval('#routesTableBody tr', (rows) => rows.map((r) => r.cells[1].innerText));
  await eventually(async () => (await cidrs()).join() === '0.0.0.0/0', 'the double\'s exit node');

  await page.click('#addRouteBtn');
  await eventually(async () => (await page.inputValue('#routeDevice')) === 'd1', 'the device picker');
  await page.fill('#routeCidr', '10.20.0.0/16');
  await page.fill('#routeDescription', 'Lab LAN');
  await page.click('#routeSubmitBtn');
  await eventually(async () => (await cidrs()).length === 2, 'the new route listed');
  assert.equal(await text(page, 'bannerMessage'), 'Route to 10.20.0.0/16 created');
  assert.deepEqual(await sent('POST', '/admin/routes'), [{ device_id: 'd1', cidr: '10.20.0.0/16', is_exit_node: false, description: 'Lab LAN' }]);
  const row = page.locator('#routesTableBody tr', { hasText: '10.20.0.0/16' });
  assert.deepEqual((await row.locator('td').allInnerTexts()).slice(0, 4), ['laptop', '10.20.0.0/16', 'Subnet route', 'Lab LAN']);

  await admin.script('PATCH', '/admin/routes/100', { status: 405, body: 'method not allowed' });
  await page.getByRole('button', { name: 'More actions for 10.20.0.0/16 on laptop' }).click();
  await page.click('#rowMenuPanel .row-menu-item:text-is("Edit Route")');
  await eventually(async () => (await page.inputValue('#routeDevice')) === 'd1', 'the route\'s device');
  await page.click('#routeSubmitBtn');
  await eventually(async () => (await text(page, 'bannerMessage')).startsWith('Failed'), 'the refusal');
  assert.equal(await text(page, 'bannerMessage'), "Failed to update route: this coordination server can't edit routes - update it to a newer version");
  await page.click('#routeCloseBtn');

  await page.getByRole('button', { name: 'More actions for 10.20.0.0/16 on laptop' }).click();
  await page.click('#rowMenuPanel .row-menu-item:text-is("Delete Route")');
  await page.click('#confirmOkBtn');
  await eventually(async () => (await cidrs()).length === 1, 'the route gone');
  await page.context().close();
});

test('a DNS record and a nameserver made in their dialogs are listed; a server without DNS says so', { skip }, async () => {
  const { page } = await openSignedIn('dns', 'admin_list_dns_nameservers');
  const records = () => page.$$eval('#dnsRecordsBody tr', (rows) => rows.map((r) => r.cells[0].innerText));
  await eventually(async () => (await records()).join() === 'db.corp', 'the double\'s record');

  await page.click('#addDnsRecordBtn');
  await page.fill('#dnsRecordName', 'nas.home.lan');
  await page.fill('#dnsRecordAddress', '192.168.0.10');
  await page.click('#dnsRecordSaveBtn');
  await eventually(async () => (await records()).length === 2, 'the new record listed');
  assert.equal(await text(page, 'bannerMessage'), 'Record nas.home.lan saved - devices resolve it within moments');

  await page.click('#addDnsNameserverBtn');
  await page.fill('#dnsNameserverName', 'Office DNS');
  await page.fill('#dnsNameserverDomains', 'corp.internal office.lan');
  await page.fill('#dnsNameserverServers', '10.0.0.53');
  await page.fill('#dnsNameserverGroups', 'eng');
  await page.click('#dnsNameserverSaveBtn');
  const row = page.locator('#dnsNameserversBody tr', { hasText: 'Office DNS' });
  await eventually(async () => (await row.count()) === 1, 'the new nameserver listed');
  assert.deepEqual((await row.locator('td').allInnerTexts()).slice(1, 4), ['corp.internal, office.lan', '10.0.0.53', 'eng']);
  await page.getByRole('switch', { name: 'Active: Office DNS' }).click();
  await eventually(async () => (await page.getByRole('switch', { name: 'Active: Office DNS' }).getAttribute('aria-checked')) === 'false', 'switched off');

  await admin.script('GET', '/admin/dns/records', { status: 404, body: 'not found' });
  await admin.script('GET', '/admin/dns/nameservers', { status: 404, body: 'not found' });
  await page.click('.nav-item[data-view="dns"]');
  await eventually(() => visible(page, 'dnsOldServer'), 'the predates card');
  assert.equal(await visible(page, 'dnsLists'), false);
  await page.context().close();
});

test('workload services: a service and a grant through the real commands', { skip }, async () => {
  const { page } = await openSignedIn('workloads', 'admin_list_workload_services');
  await eventually(async () => (await page.locator('#workloadsTableBody tr').count()) === 1, 'the double\'s service');
  assert.deepEqual(await page.$$eval('#workloadsTableBody .grant-badge', (b) => b.map((x) => x.firstChild.textContent)), ['ci / any workload']);
  await page.fill('#workloadServiceName', 'payroll-db');
  await page.fill('#workloadServicePort', '5432');
  await page.click('#workloadAddServiceBtn');
  await eventually(async () => (await sent('POST', '/admin/workload-services')).length === 1, 'the create');
  assert.deepEqual(await sent('POST', '/admin/workload-services'), [{ host_device_id: 'd1', name: 'payroll-db', port: 5432 }]);
  await page.fill('#workloadGrantTools', 'get_forecast, summarize');
  await page.click('#workloadAddGrantBtn');
  await eventually(async () => (await sent('POST', '/admin/workload-services/1/grants')).length === 1, 'the grant');
  assert.deepEqual(await sent('POST', '/admin/workload-services/1/grants'), [{ source_group: 'eng', source_workload: null, tools: ['get_forecast', 'summarize'] }]);
  await page.context().close();
});
