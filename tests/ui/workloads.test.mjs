// The Workload Services page: the catalogue with its grants, the two inline forms, deletes
// without a confirmation, and the page staying out of the live refresh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageLab, Bridge, ENROLLED_CONFIG, fail, advance, settle, text, visible, T0, signInOn } from './harness.mjs';

const lab = new PageLab();
before(() => lab.start());
after(() => lab.stop());

const NOW = T0 / 1000;
const ARGS = { serverUrl: 'http://127.0.0.1:8787', token: 'tok' };

const SERVICES = [
  {
    id: 3, name: 'payroll-db', host_device_id: 'd1', host_device_name: 'db-host', port: 5432, created_at: NOW,
    grants: [
      { id: 10, service_id: 3, source_group: 'billing', source_workload: 'billing-agent', tools: null },
      { id: 11, service_id: 3, source_group: 'ops', source_workload: null, tools: ['a', 'b'] },
    ],
  },
  { id: 1, name: 'forecast', host_device_id: null, host_device_name: null, port: 8080, created_at: NOW, grants: [] },
];
const DEVICES = [
  { id: 'd1', device_name: 'db-host', tunnel_ip: '100.64.0.2', revoked: false },
  { id: 'd2', device_name: 'old', tunnel_ip: '100.64.0.3', revoked: true },
  { id: 'd3', device_name: 'mcp-host', tunnel_ip: '100.64.0.4', revoked: false },
];
const GROUPS = [{ group_name: 'billing', device_count: 2 }, { group_name: 'ops', device_count: 1 }];

async function openWorkloads(extra = {}, role = 'admin') {
  const bridge = new Bridge({
    wg_load_config: { ...ENROLLED_CONFIG, auto_connect: false },
    admin_login: { token: 'tok', role },
    admin_list_workload_services: SERVICES,
    admin_list_devices: DEVICES,
    admin_list_groups: GROUPS,
    ...extra,
  });
  const page = await lab.open(bridge);
  await signInOn(page, 'workloads');
  await bridge.waitForCall('admin_list_workload_services');
  await settle(page);
  return { bridge, page };
}

const options = (page, id) => page.$$eval(`#${id} option`, (o) => o.map((x) => [x.textContent, x.value]));

test('catalogue: hosts, grants with their scope, the three selects, read-only role', async () => {
  const { page } = await openWorkloads();
  const table = await page.$$eval('#workloadsTableBody tr', (trs) => trs.map((tr) => [...tr.cells].slice(0, 3).map((c) => c.innerText.trim())));
  assert.deepEqual(table, [['payroll-db', 'db-host', '5432'], ['forecast', '(unassigned - resolves to nothing)', '8080']]);
  assert.equal(await page.locator('#workloadsTableBody tr').nth(1).locator('td').nth(3).innerText(), 'none - reachable by nobody');
  assert.equal(await page.locator('#workloadsTableBody tr').nth(1).locator('td').nth(1).locator('.muted').count(), 1);
  const grantTexts = await page.$$eval('#workloadsTableBody .grant-badge', (b) => b.map((x) => x.firstChild.textContent));
  assert.deepEqual(grantTexts, ['billing / billing-agent', 'ops / any workload · tools: a,b']);
  assert.equal(await page.getByRole('button', { name: 'Revoke this grant' }).count(), 2);
  const del = page.getByRole('button', { name: 'Delete service forecast' });
  assert.equal(await del.textContent(), '✕');
  assert.equal(await del.getAttribute('title'), 'Delete service (its grants go with it)');
  assert.deepEqual(await options(page, 'workloadServiceHost'), [['db-host (100.64.0.2)', 'd1'], ['mcp-host (100.64.0.4)', 'd3']]);
  assert.deepEqual(await options(page, 'workloadGrantService'), [['forecast', '1'], ['payroll-db', '3']]);
  assert.deepEqual(await options(page, 'workloadGrantGroup'), [['billing (2 devices)', 'billing'], ['ops (1 devices)', 'ops']]);
  assert.equal(await visible(page, 'workloadAddServiceCard'), true);
  assert.equal(await visible(page, 'workloadsEmpty'), false);
  await page.context().close();

  const reader = await openWorkloads({ admin_list_workload_services: [] }, 'user');
  assert.equal(await visible(reader.page, 'workloadAddServiceCard'), false);
  assert.equal(await visible(reader.page, 'workloadAddGrantCard'), false);
  assert.equal(await visible(reader.page, 'workloadsEmpty'), true);
  assert.equal(await reader.page.innerHTML('#workloadsEmpty'),
    'No workload services yet. A service names something workloads reach by name (e.g. <b>payroll-db</b> on a host device\'s port 5432); grants then decide who may.');
  await reader.page.context().close();
});

test('add service: name and port checks, what is sent, the form cleared, failures', async () => {
  const { bridge, page } = await openWorkloads({ admin_create_workload_service: null });
  const add = async (status) => {
    await page.click('#workloadAddServiceBtn');
    assert.equal(await text(page, 'workloadServiceStatus'), status);
  };
  await add('name required');
  await page.fill('#workloadServiceName', ' payments ');
  for (const port of ['', '0', '65536', '12.5', '0x50', '-1']) {
    await page.fill('#workloadServicePort', port);
    await add('port must be 1-65535');
  }
  assert.equal(bridge.callsOf('admin_create_workload_service').length, 0);
  await page.fill('#workloadServicePort', ' 0443 ');
  await page.selectOption('#workloadServiceHost', 'd3');
  await page.click('#workloadAddServiceBtn');
  await bridge.waitForCall('admin_create_workload_service');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_create_workload_service')[0].args, { ...ARGS, name: 'payments', hostDeviceId: 'd3', port: 443 });
  assert.equal(await page.inputValue('#workloadServiceName'), '');
  assert.equal(await page.inputValue('#workloadServicePort'), '');
  assert.equal(await text(page, 'workloadServiceStatus'), '');
  assert.equal(bridge.callsOf('admin_list_workload_services').length, 2);

  // No device to host it: the service is created unassigned.
  bridge.set('admin_list_devices', []);
  bridge.set('admin_create_workload_service', fail('request failed (409 Conflict): {"error":"name taken"}'));
  await page.click('.nav-item[data-view="workloads"]');
  await settle(page);
  await page.fill('#workloadServiceName', 'payments');
  await page.fill('#workloadServicePort', '80');
  await page.click('#workloadAddServiceBtn');
  await bridge.waitForCall('admin_create_workload_service', 2);
  await settle(page);
  assert.equal(bridge.callsOf('admin_create_workload_service')[1].args.hostDeviceId, null);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to add service: request failed (409 Conflict): {"error":"name taken"}');
  assert.equal(await text(page, 'workloadServiceStatus'), '');
  assert.equal(await page.inputValue('#workloadServiceName'), 'payments');
  await page.context().close();
});

test('add grant: its checks, workload and tools as sent, failures', async () => {
  const { bridge, page } = await openWorkloads({ admin_create_workload_grant: null });
  await page.selectOption('#workloadGrantService', '3');
  await page.selectOption('#workloadGrantGroup', 'ops');
  await page.fill('#workloadGrantWorkload', '  ');
  await page.fill('#workloadGrantTools', ' get_forecast, , summarize ,');
  await page.click('#workloadAddGrantBtn');
  await bridge.waitForCall('admin_create_workload_grant');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_create_workload_grant')[0].args, {
    ...ARGS, serviceId: 3, sourceGroup: 'ops', sourceWorkload: null, tools: ['get_forecast', 'summarize'],
  });
  assert.equal(await page.inputValue('#workloadGrantTools'), '');
  assert.equal(await text(page, 'workloadGrantStatus'), '');

  bridge.set('admin_create_workload_grant', fail('request failed (404 Not Found): no such service'));
  await page.fill('#workloadGrantWorkload', ' billing-agent ');
  await page.click('#workloadAddGrantBtn');
  await bridge.waitForCall('admin_create_workload_grant', 2);
  await settle(page);
  const second = bridge.callsOf('admin_create_workload_grant')[1].args;
  assert.equal(second.sourceWorkload, 'billing-agent');
  assert.deepEqual(second.tools, []);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to add grant: request failed (404 Not Found): no such service');
  await page.context().close();

  const bare = await openWorkloads({ admin_list_workload_services: [], admin_list_groups: [] });
  await bare.page.click('#workloadAddGrantBtn');
  assert.equal(await text(bare.page, 'workloadGrantStatus'), 'create a service first');
  await bare.page.context().close();

  const noGroups = await openWorkloads({ admin_list_groups: [] });
  await noGroups.page.click('#workloadAddGrantBtn');
  assert.equal(await text(noGroups.page, 'workloadGrantStatus'), 'group required');
  await noGroups.page.context().close();
});

test('revoking a grant and deleting a service happen at once, without a confirmation', async () => {
  const { bridge, page } = await openWorkloads({ admin_delete_workload_grant: null, admin_delete_workload_service: null });
  await page.getByRole('button', { name: 'Revoke this grant' }).nth(1).click();
  await bridge.waitForCall('admin_delete_workload_grant');
  await settle(page);
  assert.equal(await visible(page, 'confirmModal'), false);
  assert.deepEqual(bridge.callsOf('admin_delete_workload_grant')[0].args, { ...ARGS, grantId: 11 });
  assert.equal(bridge.callsOf('admin_list_workload_services').length, 2);

  await page.getByRole('button', { name: 'Delete service payroll-db' }).click();
  await bridge.waitForCall('admin_delete_workload_service');
  await settle(page);
  assert.equal(await visible(page, 'confirmModal'), false);
  assert.deepEqual(bridge.callsOf('admin_delete_workload_service')[0].args, { ...ARGS, id: 3 });

  bridge.set('admin_delete_workload_grant', fail('request failed (404 Not Found): gone'));
  bridge.set('admin_delete_workload_service', fail('request failed (500 Internal Server Error): x'));
  await page.getByRole('button', { name: 'Revoke this grant' }).first().click();
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to revoke grant: request failed (404 Not Found): gone');
  await page.getByRole('button', { name: 'Delete service forecast' }).click();
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to delete service: request failed (500 Internal Server Error): x');
  await page.context().close();
});

test('no live refresh of this page; load failures and an ended session', async () => {
  const { bridge, page } = await openWorkloads();
  await page.fill('#workloadServiceName', 'half typed');
  await advance(page, 16000);
  assert.equal(bridge.callsOf('admin_list_workload_services').length, 1);
  assert.equal(await page.inputValue('#workloadServiceName'), 'half typed');

  bridge.set('admin_list_groups', fail('request failed (503 Service Unavailable): busy'));
  await page.click('.nav-item[data-view="workloads"]');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to load workload services: request failed (503 Service Unavailable): busy');

  bridge.set('admin_list_workload_services', fail('UNAUTHORIZED: session expired or invalid, please log in again'));
  await page.click('#bannerCloseBtn');
  await page.click('.nav-item[data-view="workloads"]');
  await settle(page);
  assert.equal(await visible(page, 'workloadsLoginPrompt'), true);
  assert.equal(await visible(page, 'workloadsContent'), false);
  assert.equal(await visible(page, 'bannerMessage'), false);
  await page.context().close();
});
