// Every admin dialog that takes an address, a network or a port refuses a value that can never
// be valid before anything is sent: the field is marked, the status line says why, and typing
// takes the mark away; a good value then goes to the server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageLab, Bridge, ENROLLED_CONFIG, settle, text, T0, signInOn } from './harness.mjs';

const lab = new PageLab();
before(() => lab.start());
after(() => lab.stop());

const NOW = T0 / 1000;
const DEVICES = [{ id: 'd1', device_name: 'edge', tunnel_ip: '100.64.0.3', revoked: false }];
const RESOURCES = [
  { id: 10, network_id: 1, network_name: 'HomeLab', name: 'wiki-vm', address: '10.0.5.20', description: null, created_at: NOW,
    health_check_address: null, health_check_port: null, is_domain: false, resolved_addresses: [] },
];
const SERVICE = {
  id: 1, name: 'Wiki', slug: 'wiki', mode: 'http', resource_id: 10, resource_name: 'wiki-vm', resource_address: '10.0.5.20/32',
  target_port: 8080, host_device_id: null, host_device_name: null, public_port: null, has_password: false, auth_mode: 'none',
  access_groups: [], enabled: true, created_at: NOW,
};

const HANDLERS = {
  wg_load_config: { ...ENROLLED_CONFIG, auto_connect: false },
  admin_login: { token: 'tok', role: 'admin' },
  admin_list_devices: DEVICES,
  admin_list_resources: RESOURCES,
  admin_list_services: [SERVICE],
  admin_list_reverse_proxy_hosts: [],
  admin_list_service_ip_rules: [],
  admin_list_user_group_names: [],
  admin_list_networks: [{ id: 1, name: 'HomeLab', description: null, created_at: NOW }],
  admin_list_resource_routing_peers: [],
  admin_list_access_policies: [],
  admin_list_posture_checks: [],
  admin_list_groups: [{ group_name: 'eng', device_count: 1 }],
  admin_list_workload_services: [],
  admin_list_routes: [],
  admin_list_dns_records: [],
  admin_list_dns_nameservers: [],
  admin_create_reverse_proxy_host: 1,
  admin_create_service_ip_rule: 1,
  admin_create_service: 2,
  admin_create_resource: null,
  admin_create_workload_service: 3,
  admin_create_access_policy: 4,
  admin_create_route: 5,
  admin_save_dns: 6,
};

async function signedIn(view, prefix = view) {
  const bridge = new Bridge(HANDLERS);
  const page = await lab.open(bridge);
  await signInOn(page, view, prefix);
  await settle(page);
  return { bridge, page };
}

async function addHost(page) {
  await page.click('#reverseProxyTabs [data-tab="rp-hosts"]');
  await page.click('#addHostBtn');
  await settle(page);
  await page.selectOption('#hostDevice', 'd1');
  await page.fill('#hostPublicAddress', '203.0.113.7');
}

async function addService(page, mode) {
  await page.click('#addServiceBtn');
  await settle(page);
  await page.fill('#serviceName', 'Game');
  await page.selectOption('#serviceMode', mode);
  await page.selectOption('#serviceResource', '10');
  await page.fill('#serviceTargetPort', '25565');
  if (mode === 'tcp') await page.fill('#servicePublicPort', '25565');
}

async function openIpRules(page) {
  await page.getByRole('button', { name: 'More actions for Wiki', exact: true }).click();
  await page.click('#rowMenuPanel .row-menu-item:text-is("Manage IP Rules")');
  await settle(page);
}

async function addResource(page) {
  await page.locator('#networksTableBody tr', { hasText: 'HomeLab' }).locator('td').first().click();
  await settle(page);
  await page.click('#addResourceBtn');
  await page.fill('#resourceName', 'db');
  await page.fill('#resourceAddress', '10.0.5.9');
  await page.fill('#resourceHealthAddress', '10.0.5.9');
}

async function addPolicyWithPorts(page) {
  await page.click('#addAccessPolicyBtn');
  await settle(page);
  await page.fill('#accessPolicyName', 'db');
  await page.fill('#accessPolicySourcesInput', 'eng');
  await page.press('#accessPolicySourcesInput', 'Enter');
  await page.fill('#accessPolicyDestGroupsInput', 'eng');
  await page.press('#accessPolicyDestGroupsInput', 'Enter');
  await page.selectOption('#accessPolicyProtocol', 'tcp');
  await page.click('#accessPolicyAddPortBtn');
}

// name, page (view and sign-in card), how the dialog is opened and filled, the field, a value
// that can never be valid with its message, a good value, the submit button, the status line
// and the command.
const CASES = [
  { name: 'reverse proxy host: public address', view: 'reverse-proxy', prefix: 'reverseProxy', open: addHost,
    field: '#hostPublicAddress', bad: '300.1.1.1', message: "'300.1.1.1' is not an IP address - four numbers from 0 to 255, e.g. 192.168.0.10",
    good: 'edge.example.net', submit: '#hostAddBtn', status: 'hostStatus', command: 'admin_create_reverse_proxy_host' },
  { name: 'reverse proxy host: HTTP port', view: 'reverse-proxy', prefix: 'reverseProxy', open: addHost,
    field: '#hostHttpPort', bad: '70000', message: 'HTTP port must be 1-65535',
    good: '8080', submit: '#hostAddBtn', status: 'hostStatus', command: 'admin_create_reverse_proxy_host' },
  { name: 'reverse proxy host: TLS-passthrough port', view: 'reverse-proxy', prefix: 'reverseProxy', open: addHost,
    field: '#hostL4Port', bad: '', message: 'TLS-passthrough port is required',
    good: '8443', submit: '#hostAddBtn', status: 'hostStatus', command: 'admin_create_reverse_proxy_host' },
  { name: 'IP rule: an impossible network', view: 'reverse-proxy', prefix: 'reverseProxy',
    open: openIpRules,
    field: '#ipRuleCidr', bad: '300.0.113.0/33', message: "'300.0.113.0/33' is not a network - '300.0.113.0' is not an IP address (e.g. 192.168.1.0/24)",
    good: '203.0.113.0/24', submit: '#ipRuleAddBtn', status: 'ipRulesStatus', command: 'admin_create_service_ip_rule' },
  { name: 'IP rule: address bits past the prefix', view: 'reverse-proxy', prefix: 'reverseProxy',
    open: openIpRules,
    field: '#ipRuleCidr', bad: '10.0.0.1/8', message: "'10.0.0.1/8' has address bits set past its prefix length - the network is 10.0.0.0/8",
    good: '10.0.0.0/8', submit: '#ipRuleAddBtn', status: 'ipRulesStatus', command: 'admin_create_service_ip_rule' },
  { name: 'service: target port', view: 'reverse-proxy', prefix: 'reverseProxy', open: (page) => addService(page, 'http'),
    field: '#serviceTargetPort', bad: '99999', message: 'target port must be 1-65535',
    good: '8080', submit: '#serviceCreateBtn', status: 'serviceStatus', command: 'admin_create_service' },
  { name: 'service: public port', view: 'reverse-proxy', prefix: 'reverseProxy', open: (page) => addService(page, 'tcp'),
    field: '#servicePublicPort', bad: '65536', message: 'public port must be 1-65535',
    good: '25565', submit: '#serviceCreateBtn', status: 'serviceStatus', command: 'admin_create_service' },
  { name: 'resource: address', view: 'networks', open: addResource,
    field: '#resourceAddress', bad: '10.0.5.300', message: "'10.0.5.300' is not an IP address - four numbers from 0 to 255, e.g. 192.168.0.10",
    good: '10.0.5.30', submit: '#resourceSaveBtn', status: 'resourceStatus', command: 'admin_create_resource' },
  { name: 'resource: health-check port', view: 'networks', open: addResource,
    field: '#resourceHealthPort', bad: '70000', message: 'health-check port must be 1-65535',
    good: '5432', submit: '#resourceSaveBtn', status: 'resourceStatus', command: 'admin_create_resource' },
  { name: 'workload service: port', view: 'workloads',
    open: (page) => page.fill('#workloadServiceName', 'payments'),
    field: '#workloadServicePort', bad: '70000', message: 'port must be 1-65535',
    good: '443', submit: '#workloadAddServiceBtn', status: 'workloadServiceStatus', command: 'admin_create_workload_service' },
  { name: 'access policy: a port range', view: 'access', open: addPolicyWithPorts,
    field: '#accessPolicyPortRows .port-first', bad: '70000', message: 'enter each port, or a range from low to high (1-65535)',
    good: '5432', submit: '#accessPolicySubmitBtn', status: 'accessPolicyStatus', command: 'admin_create_access_policy' },
  { name: 'route: network', view: 'routes',
    open: async (page) => {
      await page.click('#addRouteBtn');
      await settle(page);
      await page.selectOption('#routeDevice', 'd1');
    },
    field: '#routeCidr', bad: '192.168.1.0/33', message: "'192.168.1.0/33' is not a network - an IPv4 prefix length is 0 to 32",
    good: '192.168.1.0/24', submit: '#routeSubmitBtn', status: 'routeStatus', command: 'admin_create_route' },
  { name: 'DNS record: address', view: 'dns',
    open: async (page) => {
      await page.click('#addDnsRecordBtn');
      await page.fill('#dnsRecordName', 'nas.home.lan');
    },
    field: '#dnsRecordAddress', bad: '256.1.1.1', message: "'256.1.1.1' is not an IP address - four numbers from 0 to 255, e.g. 192.168.0.10",
    good: '192.168.0.10', submit: '#dnsRecordSaveBtn', status: 'dnsRecordStatus', command: 'admin_save_dns' },
];

for (const c of CASES) {
  test(`refused before sending: ${c.name}`, async () => {
    const { bridge, page } = await signedIn(c.view, c.prefix);
    await c.open(page);
    const field = page.locator(c.field).first();
    await field.fill(c.bad);
    await page.click(c.submit);
    await settle(page);
    assert.equal(bridge.callsOf(c.command).length, 0, `${c.bad} is not sent`);
    assert.equal(await text(page, c.status), c.message);
    assert.equal(await field.getAttribute('aria-invalid'), 'true');
    assert.match(await field.getAttribute('class'), /\binvalid\b/);
    assert.equal(await field.evaluate((input) => input === document.activeElement), true, 'the cursor is in the field');
    await field.fill(c.good);
    assert.equal(await field.getAttribute('aria-invalid'), null, 'typing takes the mark away');
    await page.click(c.submit);
    await bridge.waitForCall(c.command);
    await settle(page);
    assert.deepEqual(bridge.pageErrors ?? [], []);
    await page.context().close();
  });
}
