// Every dialog that saves, driven from the keyboard in one page: it opens with the cursor in
// its first field, Escape cancels it from inside a field and gives the focus back to what
// opened it, and Enter in a field does what its main button does. Each field refuses what can
// never be valid (an empty required field, a host name with a space, a network with host bits
// set, a port out of range...) before anything is sent: nothing is saved, the field is marked,
// the status line says why, and changing the field takes both away. With every field good,
// Enter saves. One page for the whole table: a browser per case would cost minutes of CI.
// The refusals are made in a window 620 px wide, and each message is whole inside its dialog:
// a value it quotes longer than 48 characters is cut with an ellipsis, and the rest wraps. A
// refusal of one line moves none of the dialog's fields and buttons.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageLab, Bridge, ENROLLED_CONFIG, settle, text, T0, signInOn } from './harness.mjs';

const lab = new PageLab();
before(() => lab.start());
after(() => lab.stop());

const NOW = T0 / 1000;
const DEVICES = [{
  id: 'd1', device_name: 'edge', public_key_b64: 'E'.repeat(43) + '=', tunnel_ip: '100.64.0.3', last_seen_at: null,
  group_name: 'default', platform: 'linux', revoked: false, approved: true, owner_username: null, login_expires_at: null,
}];
const RESOURCES = [
  { id: 10, network_id: 1, network_name: 'HomeLab', name: 'wiki-vm', address: '10.0.5.20', description: null, created_at: NOW,
    health_check_address: null, health_check_port: null, is_domain: false, resolved_addresses: [] },
];
const SERVICE = {
  id: 1, name: 'Wiki', slug: 'wiki', mode: 'http', resource_id: 10, resource_name: 'wiki-vm', resource_address: '10.0.5.20/32',
  target_port: 8080, host_device_id: null, host_device_name: null, public_port: null, has_password: false, auth_mode: 'none',
  access_groups: [], enabled: true, created_at: NOW,
};
const USER = {
  id: 'u1', username: 'bob', role: 'user', created_at: NOW, last_login_at: null, mfa_enabled: false, deactivated: false,
  is_service: false, groups: [],
};

const HANDLERS = {
  wg_load_config: { ...ENROLLED_CONFIG, auto_connect: false },
  wg_enroll: { ...ENROLLED_CONFIG, auto_connect: false },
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
  admin_list_users: [USER],
  admin_list_api_tokens: [],
  admin_list_ldap_user_group_map: [],
  admin_list_setup_keys: [],
  admin_create_reverse_proxy_host: 1,
  admin_create_service_ip_rule: 1,
  admin_set_service_auth: null,
  admin_create_service: 2,
  admin_create_network: null,
  admin_create_resource: null,
  admin_create_workload_service: 3,
  admin_create_access_policy: 4,
  admin_create_posture_check: 7,
  admin_create_route: 5,
  admin_save_dns: 6,
  admin_create_user: null,
  admin_update_user: null,
  admin_create_api_token: { token: 'tw_secret' },
  admin_create_setup_key: { key: 'sk-1', group_name: 'default' },
  admin_update_device: null,
  admin_create_service_account: { id: 'sa1', name: 'terraform' },
  admin_list_service_tokens: [],
  admin_create_resource_routing_peer: null,
  admin_assign_service_host: null,
  admin_mfa_status: { available: true, enabled: true, recovery_codes_left: 5 },
  admin_mfa_disable: null,
  web_page_open: null,
  tarn_device_login_expires_at: NOW + 86400,
  wg_device_sign_in: NOW + 30 * 86400,
  tarn_create_profile: { id: 'p-0123456789abcdef', name: 'Work', active: false, enrolled: false, server_url: null, tunnel_address: null },
};

const IP = (t) => `'${t}' is not an IP address - four numbers from 0 to 255, e.g. 192.168.0.10`;
const HOST_BITS = (t, net) => `'${t}' has address bits set past its prefix length - the network is ${net}`;
const PORT_RANGE = 'enter each port, or a range from low to high (1-65535)';
// A long value as a refusal quotes it.
const CUT = (t) => `'${t.slice(0, 47)}…'`;
const LABEL_70 = 'a'.repeat(70);
const PASTED_NETWORKS = '203.0.113.0/24,198.51.100.0/24,192.0.2.0/24,10.0.0.0/8';
const LONG_IPV6 = '2001:0db8:0000:0000:0000:0000:0000:0001:0000:0000';
const LONG_VERSION = '0.18.0.' + '1234567890'.repeat(6);
const PART_TOO_LONG = ' - a part between dots is at most 63 characters';

async function go(page, view) {
  await page.click(`.nav-item[data-view="${view}"]`);
  await settle(page);
}

async function openNetwork(page) {
  await go(page, 'networks');
  await page.locator('#networksTableBody tr', { hasText: 'HomeLab' }).locator('td').first().click();
  await settle(page);
}

async function rowMenu(page, what, item) {
  await page.getByRole('button', { name: `More actions for ${what}`, exact: true }).click();
  await page.click(`#rowMenuPanel .row-menu-item:text-is("${item}")`);
}

// One dialog: how to reach and open it (`open` clicks `opener`), the field that must have the
// cursor on opening, how to fill it with good values, the bad values with their messages and
// the good value each field gets back ([field, bad, message, good, enterIn]), the text field
// Enter is pressed in, its status line and the command that saves. `closes`: whether saving
// closes the dialog. A dialog with no text field (only pickers) saves by its `submit` button;
// `saves` false: nothing it offers can be saved (a bad value null leaves the field as it is).
const DIALOGS = [
  {
    name: 'Add Reverse Proxy Host', modal: 'reverseProxyHostModal', status: 'hostStatus',
    command: 'admin_create_reverse_proxy_host',
    reach: async (page) => {
      await go(page, 'reverse-proxy');
      await page.click('#reverseProxyTabs [data-tab="rp-hosts"]');
    },
    opener: '#addHostBtn', first: '#hostDevice',
    fill: async (page) => {
      await page.selectOption('#hostDevice', 'd1');
      await page.fill('#hostPublicAddress', 'edge.example.net');
    },
    enterIn: '#hostPublicAddress',
    bad: [
      ['#hostPublicAddress', '', 'public address is required', 'edge.example.net'],
      ['#hostPublicAddress', 'bad host name!',
        "'bad host name!' is not a host name - only letters, digits, hyphens and dots, e.g. edge.example.net", 'edge.example.net'],
      ['#hostPublicAddress', 'edge..example.net',
        "'edge..example.net' is not a host name - it has an empty part between dots", 'edge.example.net'],
      ['#hostPublicAddress', '300.1.1.1', IP('300.1.1.1'), '203.0.113.7'],
      ['#hostPublicAddress', '203.0.113.0/24', "'203.0.113.0/24' is an address or a host name, not a network", '203.0.113.7'],
      ['#hostPublicAddress', LABEL_70 + '.example.net', CUT(LABEL_70) + ' is not a host name' + PART_TOO_LONG, 'edge.example.net'],
      ['#hostHttpPort', '70000', 'HTTP port must be 1-65535', '8080'],
      ['#hostL4Port', '', 'TLS-passthrough port is required', '8443'],
    ],
  },
  {
    name: 'Add Service', modal: 'serviceModal', status: 'serviceStatus', command: 'admin_create_service',
    reach: async (page) => {
      await go(page, 'reverse-proxy');
      await page.click('#reverseProxyTabs [data-tab="rp-services"]');
    },
    opener: '#addServiceBtn', first: '#serviceName',
    fill: async (page) => {
      await page.fill('#serviceName', 'Game');
      await page.selectOption('#serviceMode', 'tcp');
      await page.selectOption('#serviceResource', '10');
      await page.fill('#serviceTargetPort', '25565');
      await page.fill('#servicePublicPort', '25565');
    },
    enterIn: '#serviceName',
    bad: [
      ['#serviceName', '', 'name is required', 'Game'],
      ['#serviceSlug', '-game', 'a slug may not start or end with a hyphen', 'game'],
      ['#serviceTargetPort', '', 'target port is required', '25565'],
      ['#serviceTargetPort', '99999', 'target port must be 1-65535', '25565'],
      ['#servicePublicPort', '65536', 'public port must be 1-65535', '25565'],
    ],
  },
  {
    name: 'IP rules', modal: 'ipRulesModal', status: 'ipRulesStatus', command: 'admin_create_service_ip_rule', closes: false,
    reach: async (page) => {
      await go(page, 'reverse-proxy');
      await page.click('#reverseProxyTabs [data-tab="rp-services"]');
    },
    open: (page) => rowMenu(page, 'Wiki', 'Manage IP Rules'),
    opener: '[aria-label="More actions for Wiki"]', first: '#ipRuleType',
    fill: (page) => page.fill('#ipRuleCidr', '203.0.113.0/24'),
    enterIn: '#ipRuleCidr',
    bad: [
      ['#ipRuleCidr', '', 'CIDR is required', '203.0.113.0/24'],
      ['#ipRuleCidr', '300.0.113.0/33', "'300.0.113.0/33' is not a network - '300.0.113.0' is not an IP address (e.g. 192.168.1.0/24)",
        '203.0.113.0/24'],
      ['#ipRuleCidr', '10.0.0.1/8', HOST_BITS('10.0.0.1/8', '10.0.0.0/8'), '10.0.0.0/8'],
      ['#ipRuleCidr', 'fd00::/8', "'fd00::/8' is not an IPv4 network - e.g. 203.0.113.0/24", '10.0.0.0/8'],
      ['#ipRuleCidr', PASTED_NETWORKS, CUT(PASTED_NETWORKS) + ' is not a network - an IPv4 prefix length is 0 to 32', '10.0.0.0/8'],
    ],
  },
  {
    name: 'Who can open this Service', modal: 'serviceAccessModal', status: 'serviceAccessStatus',
    command: 'admin_set_service_auth',
    reach: async (page) => {
      await go(page, 'reverse-proxy');
      await page.click('#reverseProxyTabs [data-tab="rp-services"]');
    },
    open: (page) => rowMenu(page, 'Wiki', 'Who Can Open It'),
    opener: '[aria-label="More actions for Wiki"]', first: '#serviceAccessMode',
    fill: async (page) => {
      await page.selectOption('#serviceAccessMode', 'password');
      await page.fill('#serviceAccessPassword', 'long-enough');
    },
    enterIn: '#serviceAccessPassword',
    bad: [
      ['#serviceAccessPassword', '', 'a password is required', 'long-enough'],
      ['#serviceAccessPassword', 'short', 'at least 8 characters', 'long-enough'],
    ],
  },
  {
    name: 'Add route', modal: 'routeModal', status: 'routeStatus', command: 'admin_create_route',
    reach: (page) => go(page, 'routes'),
    opener: '#addRouteBtn', first: '#routeDevice',
    fill: async (page) => {
      await page.selectOption('#routeDevice', 'd1');
      await page.fill('#routeCidr', '192.168.1.0/24');
    },
    enterIn: '#routeDescription',
    bad: [
      ['#routeCidr', '', 'CIDR is required', '192.168.1.0/24'],
      ['#routeCidr', '10.0.0.5/24', HOST_BITS('10.0.0.5/24', '10.0.0.0/24'), '10.0.0.0/24'],
      ['#routeCidr', 'fd00::1/64', HOST_BITS('fd00::1/64', 'fd00::/64'), 'fd00::/64'],
      ['#routeCidr', '192.168.1.0/33', "'192.168.1.0/33' is not a network - an IPv4 prefix length is 0 to 32", '192.168.1.0/24'],
      ['#routeCidr', '192.168.1.0', "'192.168.1.0' has no prefix length - write the network as e.g. 192.168.1.0/24", '192.168.1.0/24'],
      ['#routeCidr', LONG_IPV6 + '/64',
        `${CUT(LONG_IPV6 + '/64')} is not a network - ${CUT(LONG_IPV6)} is not an IP address (e.g. 192.168.1.0/24)`, 'fd00::/64'],
    ],
  },
  {
    name: 'Add record', modal: 'dnsRecordModal', status: 'dnsRecordStatus', command: 'admin_save_dns',
    reach: (page) => go(page, 'dns'),
    opener: '#addDnsRecordBtn', first: '#dnsRecordName',
    fill: async (page) => {
      await page.fill('#dnsRecordName', 'nas.home.lan');
      await page.fill('#dnsRecordAddress', '192.168.0.10');
    },
    enterIn: '#dnsRecordDescription',
    bad: [
      ['#dnsRecordName', '', 'name and address are required', 'nas.home.lan'],
      ['#dnsRecordName', 'nas home.lan', "'nas home.lan' is not a name - only letters, digits, hyphens and dots, e.g. nas.home.lan",
        'nas.home.lan'],
      ['#dnsRecordName', LABEL_70, CUT(LABEL_70) + ' is not a name' + PART_TOO_LONG, 'nas.home.lan'],
      ['#dnsRecordAddress', '256.1.1.1', IP('256.1.1.1'), '192.168.0.10'],
      ['#dnsRecordAddress', 'fd00::10', "'fd00::10' is an IPv6 address - this takes IPv4, e.g. 192.168.0.10", '192.168.0.10'],
    ],
  },
  {
    name: 'Add nameserver', modal: 'dnsNameserverModal', status: 'dnsNameserverStatus', command: 'admin_save_dns',
    reach: (page) => go(page, 'dns'),
    opener: '#addDnsNameserverBtn', first: '#dnsNameserverName',
    fill: async (page) => {
      await page.fill('#dnsNameserverName', 'Office DNS');
      await page.fill('#dnsNameserverDomains', 'corp.internal, office.lan');
      await page.fill('#dnsNameserverServers', '10.0.0.53 10.0.0.54');
    },
    enterIn: '#dnsNameserverDescription',
    bad: [
      // A list field splits at white space and commas, and still refuses each bad entry.
      ['#dnsNameserverDomains', 'bad domain..lan', "'domain..lan' is not a domain - it has an empty part between dots",
        'corp.internal'],
      ['#dnsNameserverDomains', '', 'name, match domains and servers are required', 'corp.internal'],
      ['#dnsNameserverDomains', 'corp.' + LABEL_70, CUT('corp.' + LABEL_70) + ' is not a domain' + PART_TOO_LONG, 'corp.internal'],
      ['#dnsNameserverServers', '10.0.0.53, 10.0.0.256', IP('10.0.0.256'), '10.0.0.53'],
      ['#dnsNameserverServers', 'fd00::53', "'fd00::53' is an IPv6 address - this takes IPv4, e.g. 192.168.0.10", '10.0.0.53'],
    ],
  },
  {
    name: 'Add network', modal: 'networkModal', status: 'networkStatus', command: 'admin_create_network',
    reach: (page) => go(page, 'networks'),
    opener: '#addNetworkBtn', first: '#networkName',
    fill: (page) => page.fill('#networkName', 'Office'),
    enterIn: '#networkDescription',
    bad: [['#networkName', '  ', 'name is required', 'Office']],
  },
  {
    name: 'Add resource', modal: 'resourceModal', status: 'resourceStatus', command: 'admin_create_resource',
    reach: openNetwork,
    opener: '#addResourceBtn', first: '#resourceName',
    fill: async (page) => {
      await page.fill('#resourceName', 'db');
      await page.fill('#resourceAddress', '10.0.5.9');
      await page.fill('#resourceHealthAddress', '10.0.5.9');
    },
    enterIn: '#resourceDescription',
    bad: [
      ['#resourceName', '', 'name is required', 'db'],
      ['#resourceAddress', '', 'address is required', '10.0.5.9'],
      ['#resourceAddress', '10.0.5.300', IP('10.0.5.300'), '10.0.5.30'],
      ['#resourceAddress', '10.0.5.1/24', HOST_BITS('10.0.5.1/24', '10.0.5.0/24'), '10.0.5.0/24'],
      ['#resourceAddress', 'nas_1.lan', "'nas_1.lan' is not a name - only letters, digits, hyphens and dots, e.g. nas.home.lan",
        'nas.home.lan'],
      ['#resourceAddress', LABEL_70 + '.lan', CUT(LABEL_70) + ' is not a name' + PART_TOO_LONG, 'nas.home.lan'],
      ['#resourceHealthAddress', 'nas.home.lan', "'nas.home.lan' is not an IP address - four numbers from 0 to 255, e.g. 192.168.0.10",
        '10.0.5.9'],
      ['#resourceHealthPort', '70000', 'health-check port must be 1-65535', '5432'],
    ],
  },
  {
    name: 'Add policy', modal: 'accessPolicyModal', status: 'accessPolicyStatus', command: 'admin_create_access_policy',
    reach: (page) => go(page, 'access'),
    opener: '#addAccessPolicyBtn', first: '#accessPolicyName',
    fill: async (page) => {
      await page.fill('#accessPolicyName', 'db');
      await page.fill('#accessPolicyDestGroupsInput', 'eng');
      await page.press('#accessPolicyDestGroupsInput', 'Enter');
      await page.selectOption('#accessPolicyProtocol', 'tcp');
      await page.fill('#accessPolicyPortRows .port-first', '5432');
    },
    enterIn: '#accessPolicyName',
    bad: [
      // Typing a group into the field takes the message away; Create then adds it.
      ['#accessPolicySourcesInput', '', 'add at least one source group', 'eng', '#accessPolicyName'],
      ['#accessPolicyName', ' ', 'a name is required', 'db'],
      ['#accessPolicyPortRows .port-first', '70000', PORT_RANGE, '5432'],
      ['#accessPolicyPortRows .port-last', '22', PORT_RANGE, '5440'],
    ],
  },
  {
    name: 'Add posture check', modal: 'postureCheckModal', status: 'postureCheckStatus', command: 'admin_create_posture_check',
    reach: async (page) => {
      await go(page, 'access');
      await page.click('[data-access-tab="ac-posture"]');
    },
    opener: '#addPostureCheckBtn', first: '#postureCheckName',
    fill: async (page) => {
      await page.fill('#postureCheckName', 'office');
      await page.fill('#postureCheckMinVersion', '0.18.0');
      await page.selectOption('#postureCheckNetworkAction', 'allow');
      await page.fill('#postureCheckRanges', '10.0.0.0/8, 203.0.113.7');
    },
    enterIn: '#postureCheckName',
    bad: [
      ['#postureCheckMinVersion', 'v0.18', "'v0.18' is not a version - numbers separated by dots, e.g. 0.18.0", '0.18.0'],
      ['#postureCheckMinVersion', LONG_VERSION, CUT(LONG_VERSION) + ' is not a version - numbers separated by dots, e.g. 0.18.0', '0.18.0'],
      // Enter in the ranges' text area starts a new line, so it is pressed in the name.
      ['#postureCheckRanges', '10.0.0.0/8\n10.1.0.1/16', HOST_BITS('10.1.0.1/16', '10.1.0.0/16'), '10.0.0.0/8', '#postureCheckName'],
      ['#postureCheckRanges', '', 'add at least one network range', '10.0.0.0/8', '#postureCheckName'],
    ],
  },
  {
    name: 'Add admin user', modal: 'addUserModal', status: 'addUserStatus', command: 'admin_create_user',
    reach: (page) => go(page, 'users'),
    opener: '#addUserBtn', first: '#addUserName',
    fill: async (page) => {
      await page.fill('#addUserName', 'carol');
      await page.fill('#addUserPassword', 'long-enough');
    },
    enterIn: '#addUserPassword',
    bad: [
      ['#addUserName', '', 'username + 8-char password required', 'carol'],
      ['#addUserPassword', 'short', 'username + 8-char password required', 'long-enough'],
    ],
  },
  {
    name: 'Edit user', modal: 'editUserModal', status: 'editUserStatus', command: 'admin_update_user',
    reach: (page) => go(page, 'users'),
    open: (page) => rowMenu(page, 'bob', 'Edit User'),
    opener: '[aria-label="More actions for bob"]', first: '#editUserName',
    fill: () => {},
    enterIn: '#editUserName',
    bad: [
      ['#editUserName', '', 'username is required', 'bob'],
      ['#editUserPassword', 'short', 'password must be at least 8 characters', ''],
    ],
  },
  {
    name: 'Create API token', modal: 'createTokenModal', status: 'createTokenStatus', command: 'admin_create_api_token',
    reach: (page) => go(page, 'users'),
    opener: '#createApiTokenBtn', first: '#createTokenName',
    fill: (page) => page.fill('#createTokenName', 'terraform'),
    enterIn: '#createTokenName',
    bad: [['#createTokenName', '', 'give it a name - what will use it?', 'terraform']],
  },
  {
    name: 'Create setup key', modal: 'setupKeyModal', status: 'setupKeyStatus', command: 'admin_create_setup_key', closes: false,
    reach: (page) => go(page, 'peers'),
    opener: '#createSetupKeyBtn', first: '#setupKeyGroup',
    fill: () => {},
    // Not the group: Escape there first closes its suggestions.
    enterIn: '#setupKeyMaxUses',
    bad: [
      ['#setupKeyMaxUses', '0', 'max uses must be a positive number', '5'],
      ['#setupKeyTtlHours', '0.0001', 'expiry must be a positive number of hours', '1.5'],
    ],
  },
  {
    name: 'Assign Reverse Proxy Host', modal: 'assignHostModal', status: 'assignHostStatus', command: 'admin_assign_service_host',
    reach: async (page) => {
      await go(page, 'reverse-proxy');
      await page.click('#reverseProxyTabs [data-tab="rp-services"]');
    },
    open: (page) => rowMenu(page, 'Wiki', 'Assign Host'),
    opener: '[aria-label="More actions for Wiki"]', first: '#assignHostSelect',
    // No enabled host to pick, and no text field for Enter: the button refuses.
    fill: () => {}, submit: '#assignHostBtn', saves: false,
    bad: [['#assignHostSelect', null, 'select a host']],
  },
  {
    name: 'Add routing peer', modal: 'routingPeerModal', status: 'routingPeerStatus',
    command: 'admin_create_resource_routing_peer',
    reach: async (page) => {
      await openNetwork(page);
      await page.click('[data-tab="routing-peers"]');
    },
    opener: '#addRoutingPeerBtn', first: '#routingPeerResource',
    fill: (page) => page.selectOption('#routingPeerDevice', 'd1'), submit: '#routingPeerAddBtn',
    bad: [],
  },
  {
    // Saves the choice for the address on this machine.
    name: 'Open Address', modal: 'webPageModal', status: 'webPageStatus', command: 'web_page_open',
    reach: openNetwork,
    open: (page) => rowMenu(page, 'wiki-vm', 'Open Address…'),
    opener: '[aria-label="More actions for wiki-vm"]', first: '#webPageKind',
    fill: async (page) => {
      await page.selectOption('#webPageKind', 'other');
      await page.fill('#webPagePort', '8080');
    },
    enterIn: '#webPagePort',
    // "Open" waits, disabled, for a port: one that can never be is marked as it is typed.
    bad: [['#webPagePort', '70000', 'port must be 1-65535', '8080']],
  },
  {
    name: 'Edit peer', modal: 'editPeerModal', status: 'editPeerStatus', command: 'admin_update_device',
    reach: (page) => go(page, 'peers'),
    open: (page) => rowMenu(page, 'edge', 'Edit Peer'),
    opener: '[aria-label="More actions for edge"]', first: '#editPeerName',
    fill: () => {},
    // Not the group: Escape there first closes its suggestions.
    enterIn: '#editPeerName',
    bad: [
      ['#editPeerName', '', 'name and group required', 'edge'],
      ['#editPeerGroup', ' ', 'name and group required', 'default', '#editPeerName'],
    ],
  },
  {
    name: 'Add a service account', modal: 'serviceAccountModal', status: 'serviceAccountStatus',
    command: 'admin_create_service_account',
    reach: (page) => go(page, 'users'),
    opener: '#addServiceAccountBtn', first: '#serviceAccountName',
    fill: (page) => page.fill('#serviceAccountName', 'terraform'),
    enterIn: '#serviceAccountName',
    bad: [['#serviceAccountName', ' ', 'give it a name - what is it for?', 'terraform']],
  },
  {
    name: 'Turn off 2FA sign-in', modal: 'mfaConfirmModal', status: 'mfaConfirmStatus', command: 'admin_mfa_disable',
    reach: (page) => go(page, 'users'),
    opener: '#mfaTurnOffBtn', first: '#mfaConfirmPassword',
    fill: async (page) => {
      await page.fill('#mfaConfirmPassword', 'pw');
      await page.fill('#mfaConfirmCode', '123456');
    },
    enterIn: '#mfaConfirmCode',
    bad: [
      ['#mfaConfirmCode', ' ', 'your password and a code are both needed', '123456'],
      ['#mfaConfirmPassword', '', 'your password and a code are both needed', 'pw', '#mfaConfirmCode'],
    ],
  },
  {
    name: 'Sign in again', modal: 'deviceSignInModal', status: 'deviceSignInStatus', command: 'wg_device_sign_in',
    reach: (page) => go(page, 'overview'),
    // Signed in as root: the name is filled and the cursor waits in the password.
    opener: '#deviceLoginBtn', first: '#deviceSignInPassword',
    fill: (page) => page.fill('#deviceSignInPassword', 'pw'),
    enterIn: '#deviceSignInPassword',
    bad: [
      ['#deviceSignInPassword', '', 'username and password required', 'pw'],
      ['#deviceSignInUsername', ' ', 'username and password required', 'root', '#deviceSignInPassword'],
    ],
  },
  {
    name: 'Join tunnel', modal: 'addResourceModal', status: 'enrollStatus', command: 'wg_enroll',
    reach: (page) => go(page, 'overview'),
    opener: '#joinTunnelBtn', first: '#enrollServerUrl',
    fill: async (page) => {
      await page.fill('#enrollServerUrl', 'http://127.0.0.1:8787');
      await page.fill('#enrollSetupKey', 'sk-1');
      await page.fill('#enrollDeviceName', 'laptop');
    },
    enterIn: '#enrollDeviceName',
    bad: [
      ['#enrollSetupKey', '', 'all fields required', 'sk-1'],
      ['#enrollDeviceName', ' ', 'all fields required', 'laptop'],
    ],
  },
  {
    name: 'Add a profile', modal: 'newProfileModal', status: 'newProfileStatus', command: 'tarn_create_profile',
    reach: async (page) => {
      await go(page, 'settings');
      await page.click('.settings-nav-item[data-settings-panel="account"]');
    },
    opener: '#profileAddBtn', first: '#newProfileName',
    fill: (page) => page.fill('#newProfileName', 'Work'),
    enterIn: '#newProfileName',
    bad: [['#newProfileName', '  ', 'give it a name', 'Work']],
  },
];

const isFocused = (page, selector) => page.evaluate((s) => document.activeElement === document.querySelector(s), selector);
const isOpen = (page, id) => page.evaluate((i) => !document.getElementById(i).classList.contains('hidden'), id);

// What a check left on the page, read in one round trip. `inside`: every line of the status
// lies within the dialog's box.
function marks(page, field, status, modal) {
  return page.evaluate(([f, s, m]) => {
    const input = document.querySelector(f);
    const line = document.getElementById(s);
    const box = m && document.getElementById(m).querySelector('.modal').getBoundingClientRect();
    const text = document.createRange();
    text.selectNodeContents(line);
    return {
      open: m ? !document.getElementById(m).classList.contains('hidden') : true,
      status: line.textContent,
      inside: !box || [...text.getClientRects()].every((r) =>
        r.left >= box.left && r.right <= box.right && r.top >= box.top && r.bottom <= box.bottom),
      invalid: input.getAttribute('aria-invalid'),
      marked: input.classList.contains('invalid'),
      focused: input === document.activeElement,
    };
  }, [field, status, modal]);
}

// The workload page's inline form saves too: its fields are checked alike, from its button.
const FORMS = [
  {
    name: 'Add workload service', status: 'workloadServiceStatus', command: 'admin_create_workload_service',
    reach: (page) => go(page, 'workloads'),
    fill: async (page) => {
      await page.fill('#workloadServiceName', 'payments');
      await page.fill('#workloadServicePort', '443');
    },
    submit: '#workloadAddServiceBtn',
    bad: [
      ['#workloadServiceName', '', 'name required', 'payments'],
      ['#workloadServicePort', '70000', 'port must be 1-65535', '443'],
    ],
  },
];

// Where a dialog's fields and buttons are, the number of lines its status line takes, and how
// far the dialog is scrolled.
function places(page, modal, status) {
  return page.evaluate(([m, s]) => {
    const dialog = document.getElementById(m).querySelector('.modal');
    const boxes = [...dialog.querySelectorAll('input, select, textarea, button')].filter((n) => n.checkVisibility()).map((n) => {
      const r = n.getBoundingClientRect();
      return `${n.id || n.textContent.trim()} at ${Math.round(r.left)},${Math.round(r.top)}`;
    });
    const text = document.createRange();
    text.selectNodeContents(document.getElementById(s));
    const lines = new Set([...text.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
    return { boxes, lines, scrolled: dialog.scrollTop };
  }, [modal, status]);
}

async function refuseEach(page, bridge, c) {
  const before = bridge.callsOf(c.command).length;
  for (const [field, bad, message, good, enterIn = field] of c.bad) {
    const what = `${c.name}: ${field} = ${JSON.stringify(bad)}`;
    if (bad !== null) await page.fill(field, bad);
    const placed = c.modal && await places(page, c.modal, c.status);
    if (c.submit) {
      await page.click(c.submit);
    } else {
      await page.focus(enterIn);
      await page.keyboard.press('Enter');
    }
    await settle(page, 1);
    assert.equal(bridge.callsOf(c.command).length, before, `${what} is not sent`);
    assert.deepEqual(await marks(page, field, c.status, c.modal),
      { open: true, status: message, inside: true, invalid: 'true', marked: true, focused: true }, what);
    // A refusal of one line moves no field and no button: its line is kept for it. (A dialog
    // scrolled to bring the refused field into view moves as a whole, and one that took the
    // typed text as a chip has a new row.)
    const refused = c.modal && await places(page, c.modal, c.status);
    const name = (box) => box.replace(/ at .*/, '');
    if (refused && placed.lines <= 1 && refused.lines === 1 && refused.scrolled === placed.scrolled &&
        refused.boxes.map(name).join() === placed.boxes.map(name).join()) {
      assert.deepEqual(refused.boxes, placed.boxes, `${what}: the fields and buttons stay where they were`);
    }
    if (good === undefined) continue;
    await page.fill(field, good);
    assert.deepEqual(await marks(page, field, c.status, c.modal),
      { open: true, status: '', inside: true, invalid: null, marked: false, focused: true },
      `${what}: a change takes mark and message away`);
  }
}

test('every dialog that saves: Escape, Enter and each kind of bad input', async () => {
  const bridge = new Bridge(HANDLERS);
  const page = await lab.open(bridge);
  await signInOn(page, 'reverse-proxy', 'reverseProxy');
  await settle(page);
  const open = async (c) => {
    await (c.open ? c.open(page) : page.click(c.opener));
    await settle(page);
    assert.ok(await isOpen(page, c.modal), `${c.name} opens`);
  };
  // Enter in a chip field adds the chip and saves nothing; a question asked over the dialog
  // is answered by the first Escape, the dialog closed by the second.
  await go(page, 'access');
  await page.click('#addAccessPolicyBtn');
  await settle(page);
  await page.fill('#accessPolicyName', 'web');
  await page.fill('#accessPolicySourcesInput', 'ops');
  await page.press('#accessPolicySourcesInput', 'Enter');
  await settle(page, 1);
  assert.equal(bridge.callsOf('admin_create_access_policy').length, 0, 'Enter in a chip field does not save');
  assert.match(await text(page, 'accessPolicySourcesChips'), /ops/);
  await page.focus('#accessPolicyName');
  const answer = page.evaluate(async () => (await import('./js/shell.js')).confirmAction('Sure?'));
  await settle(page, 1);
  await page.keyboard.press('Escape');
  assert.equal(await answer, false);
  assert.ok(await isOpen(page, 'accessPolicyModal'));
  assert.ok(await isFocused(page, '#accessPolicyName'), 'the focus goes back into the dialog below');
  await page.keyboard.press('Escape');
  await settle(page, 1);
  assert.equal(await isOpen(page, 'accessPolicyModal'), false);
  assert.ok(await isFocused(page, '#addAccessPolicyBtn'));

  for (const c of DIALOGS) {
    await c.reach(page);
    const sent = () => bridge.callsOf(c.command).length;
    const before = sent();

    await open(c);
    assert.ok(await isFocused(page, c.first), `${c.name}: the cursor starts in its first field`);
    await c.fill(page);
    if (c.enterIn) await page.focus(c.enterIn);
    await page.keyboard.press('Escape');
    await settle(page, 1);
    assert.equal(await isOpen(page, c.modal), false, `${c.name}: Escape in a field closes it`);
    assert.equal(sent(), before, `${c.name}: Escape saves nothing`);
    assert.ok(await isFocused(page, c.opener), `${c.name}: the focus goes back to what opened it`);

    await open(c);
    await c.fill(page);
    await page.setViewportSize({ width: 620, height: 620 });
    await refuseEach(page, bridge, c);
    await page.setViewportSize({ width: 820, height: 620 });
    if (c.saves !== false) {
      if (c.submit) {
        await page.click(c.submit);
      } else {
        await page.focus(c.enterIn);
        await page.keyboard.press('Enter');
      }
      await bridge.waitForCall(c.command, before + 1);
      await settle(page);
      assert.equal(await isOpen(page, c.modal), c.closes === false, `${c.name}: saved from Enter`);
    }
    // What a save opens next (a new token, a setup key) closes with Escape too.
    for (let i = 0; i < 3 && await page.evaluate(() => !!document.querySelector('.modal-overlay:not(.hidden)')); i += 1) {
      await page.keyboard.press('Escape');
      await settle(page, 1);
    }
    assert.equal(await page.evaluate(() => document.querySelectorAll('.modal-overlay:not(.hidden)').length), 0);
  }
  for (const c of FORMS) {
    await c.reach(page);
    await c.fill(page);
    await refuseEach(page, bridge, c);
    await page.click(c.submit);
    await bridge.waitForCall(c.command);
  }

  assert.deepEqual(bridge.pageErrors ?? [], []);
  await page.context().close();
});
