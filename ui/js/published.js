// The Services page under Reverse Proxy: Network Resources published to the public internet
// through a designated device (a reverse-proxy host), with who may open each, and the hosts.
import {
  state, el, invoke, showBanner, showModal, hideModal, clippedText, textCell, named,
} from './shell.js';
import {
  adminActionFailed, adminArgs, adminPageLoaders, confirmedAdminDelete, handleAdminError, isFullAdmin, listLoadFailed, listLoaded, runAdminAction,
  serverMessage, updateReverseProxyGateUi,
} from './admin.js';
import { rowMenuKinds, rowMenuButton } from './rowmenu.js';
import { fillDevicePicker } from './routes.js';
import { fillUserGroupOptions, serviceAccessGroups } from './users.js';
import { checkFields, hostProblem, ipv4NetworkProblem, portProblem, requiredProblem } from './checks.js';

const SLUG_MAX = 63;
const MIN_PASSWORD = 8;
const DEFAULT_HTTP_PORT = 19080;
const DEFAULT_L4_PORT = 19443;
const MODE_LABELS = { http: 'HTTP', tls_passthrough: 'TLS passthrough', tcp: 'Raw TCP', udp: 'Raw UDP' };
const ACCESS_LABELS = { none: 'Open', password: 'Password', signin: 'Sign-in' };

let lastServices = [];
let lastReverseProxyHosts = [];
let currentReverseProxyTab = 'rp-services';
let editedService = null; // the service of the open assign-host, IP-rules or access dialog
let slugTouched = false;
let accessGroups = []; // the named groups of the access dialog
let accessGroupsAside = [];

const isRaw = (mode) => mode === 'tcp' || mode === 'udp';

// A service made before sign-in existed may carry a password with auth mode none; the host
// enforces that password, so it shows as password protected.
export function serviceAccessMode(service) {
  if (service.auth_mode === 'signin' || service.auth_mode === 'password') return service.auth_mode;
  return service.has_password ? 'password' : 'none';
}

export function slugify(name) {
  return name.toLowerCase()
    .replace(/[\s_]+/g, '-')
    .replace(/[^a-z0-9-]/g, '')
    .replace(/-+/g, '-')
    .replace(/^-/, '')
    .replace(/-$/, '')
    .slice(0, SLUG_MAX);
}

export function slugProblem(slug) {
  if (!slug) return 'slug is required';
  if (slug.length > SLUG_MAX) return 'a slug must be 63 characters or fewer - it is part of the hostname';
  if (!/^[a-z0-9-]+$/.test(slug)) return 'only lowercase letters, digits and hyphens - it becomes part of the hostname';
  if (slug.startsWith('-') || slug.endsWith('-')) return 'a slug may not start or end with a hyphen';
  return null;
}

function enrolledDomain() {
  try {
    return new URL(state.enrolled?.server_url ?? '').hostname || null;
  } catch {
    return null;
  }
}

export function serviceAddress(service) {
  if (!isRaw(service.mode)) {
    const domain = enrolledDomain();
    return domain ? `${service.slug}.${domain}` : service.slug;
  }
  if (!service.host_device_id) return `(unassigned):${service.public_port}`;
  const host = lastReverseProxyHosts.find((h) => h.device_id === service.host_device_id);
  return host ? `${host.public_address}:${service.public_port}` : `(unknown host):${service.public_port}`;
}

function span(className, textContent, title) {
  const node = document.createElement('span');
  node.className = className;
  node.textContent = textContent;
  if (title) node.title = title;
  return node;
}

async function loadReverseProxy() {
  const [hosts, services] = await Promise.all([
    invoke('admin_list_reverse_proxy_hosts', adminArgs()),
    invoke('admin_list_services', adminArgs()),
  ]);
  lastReverseProxyHosts = hosts || [];
  lastServices = services || [];
}

export async function renderReverseProxyView(quiet = false) {
  if (!updateReverseProxyGateUi()) return;
  const full = isFullAdmin();
  el('addServiceBtn').classList.toggle('hidden', !full);
  el('addHostBtn').classList.toggle('hidden', !full);
  try {
    await loadReverseProxy();
  } catch (e) {
    if (handleAdminError(e)) return;
    listLoadFailed(el('reverseProxyContent'), e, !quiet && 'Failed to load reverse proxy data: ');
    return;
  }
  drawServices();
  drawHosts();
  listLoaded(el('reverseProxyContent'));
}

// Fetches both lists again after a change and redraws; a failure leaves what is shown.
async function reloadAfterChange() {
  try {
    await loadReverseProxy();
  } catch (e) {
    handleAdminError(e);
    return;
  }
  drawServices();
  drawHosts();
}

function selectTab(tab) {
  currentReverseProxyTab = tab;
  for (const button of document.querySelectorAll('#reverseProxyTabs .detail-tab-btn')) {
    const on = button.dataset.tab === tab;
    button.classList.toggle('active', on);
    button.setAttribute('aria-selected', on ? 'true' : 'false');
  }
  el('rpServicesTab').classList.toggle('hidden', tab !== 'rp-services');
  el('rpHostsTab').classList.toggle('hidden', tab !== 'rp-hosts');
}

// The services tab

export function groupsSummary(groups) {
  if (groups.includes('*')) return 'any signed-in account';
  if (groups.length === 0) return 'no groups - closed';
  if (groups.length === 1) return groups[0];
  return `${groups.length} groups`;
}

function accessCell(td, service) {
  const mode = serviceAccessMode(service);
  td.append(span('tag', ACCESS_LABELS[mode]));
  if (mode !== 'signin') return;
  const groups = service.access_groups || [];
  const named = groups.filter((g) => g !== '*');
  // Informational only: any choice snaps back to the summary.
  const select = document.createElement('select');
  select.className = 'input access-groups-select';
  select.setAttribute('aria-label', 'Groups allowed to open ' + service.name);
  select.append(new Option(groupsSummary(groups), ''));
  if (named.length > 1 && !groups.includes('*')) for (const g of named) select.append(new Option(g, g));
  select.addEventListener('change', () => { select.selectedIndex = 0; });
  td.append(select);
}

function enabledBox(item, label, onChange) {
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.checked = !!item.enabled;
  box.disabled = !isFullAdmin();
  box.setAttribute('aria-label', label);
  box.addEventListener('change', () => onChange(box));
  return box;
}

async function setServiceEnabled(service, box) {
  const enabled = box.checked;
  try {
    await invoke('admin_update_service_enabled', adminArgs({ id: service.id, enabled }));
  } catch (e) {
    box.checked = !enabled;
    adminActionFailed(e, 'Failed to update service: ');
    return;
  }
  showBanner(named`Service '${service.name}' ${enabled ? 'enabled' : 'disabled'}`, 'ok');
  await reloadAfterChange();
}

function drawServices() {
  const full = isFullAdmin();
  const needle = el('servicesSearch').value.trim().toLowerCase();
  const shown = lastServices.filter((s) => !needle || s.name.toLowerCase().includes(needle) || s.slug.toLowerCase().includes(needle));
  const rows = shown.map((service) => {
    const row = document.createElement('tr');
    row.insertCell().append(clippedText(service.name));
    row.insertCell().textContent = MODE_LABELS[service.mode] ?? service.mode;
    const address = row.insertCell();
    address.className = 'mono nowrap';
    address.textContent = serviceAddress(service);
    textCell(row, `${service.resource_name} (${String(service.resource_address).split('/')[0]}:${service.target_port})`);
    textCell(row, service.host_device_name ?? '(unassigned)');
    accessCell(row.insertCell(), service);
    row.insertCell().append(enabledBox(service, 'Enable ' + service.name, (box) => setServiceEnabled(service, box)));
    const menu = row.insertCell();
    if (full) menu.append(rowMenuButton(service.name, 'service', service));
    return row;
  });
  el('servicesTableBody').replaceChildren(...rows);
  const none = lastServices.length === 0;
  el('servicesEmpty').classList.toggle('hidden', !none);
  el('servicesTableCard').classList.toggle('hidden', none);
}

// The hosts tab

async function setHostEnabled(host, box) {
  const enabled = box.checked;
  try {
    await invoke('admin_update_reverse_proxy_host_enabled', adminArgs({ id: host.id, enabled }));
  } catch (e) {
    box.checked = !enabled;
    adminActionFailed(e, 'Failed to update host: ');
    return;
  }
  showBanner(named`Host '${host.device_name}' ${enabled ? 'enabled' : 'disabled'}`, 'ok');
  await reloadAfterChange();
}

function drawHosts() {
  const full = isFullAdmin();
  const rows = lastReverseProxyHosts.map((host) => {
    const row = document.createElement('tr');
    textCell(row, host.device_name);
    const address = row.insertCell();
    address.className = 'mono';
    address.textContent = host.public_address;
    row.insertCell().textContent = String(host.http_port);
    row.insertCell().textContent = String(host.l4_port);
    row.insertCell().append(enabledBox(host, 'Enable ' + host.device_name, (box) => setHostEnabled(host, box)));
    const menu = row.insertCell();
    if (full) menu.append(rowMenuButton(host.device_name, 'reverse-proxy-host', host));
    return row;
  });
  el('hostsTableBody').replaceChildren(...rows);
  const none = rows.length === 0;
  el('hostsEmpty').classList.toggle('hidden', !none);
  el('hostsTableCard').classList.toggle('hidden', none);
}

function deleteHost(host) {
  return confirmedAdminDelete({
    question: `Delete reverse proxy host '${host.device_name}'? Any Services assigned to it will become unassigned.`,
    remove: () => invoke('admin_delete_reverse_proxy_host', adminArgs({ id: host.id })),
    done: named`Host '${host.device_name}' deleted`,
    failPrefix: 'Failed to delete host: ',
    redraw: renderReverseProxyView,
  });
}

// Add host

function openAddHost() {
  el('hostPublicAddress').value = '';
  el('hostHttpPort').value = String(DEFAULT_HTTP_PORT);
  el('hostL4Port').value = String(DEFAULT_L4_PORT);
  el('hostStatus').textContent = '';
  showModal('reverseProxyHostModal');
  fillDevicePicker(el('hostDevice'));
}

async function addHost() {
  const status = el('hostStatus');
  const deviceId = el('hostDevice').value;
  const publicAddress = el('hostPublicAddress').value.trim();
  if (!checkFields(status, [
    [el('hostDevice'), requiredProblem(deviceId, 'select a device')],
    [el('hostPublicAddress'), requiredProblem(publicAddress, 'public address is required') ?? hostProblem(publicAddress)],
    [el('hostHttpPort'), portProblem(el('hostHttpPort').value, 'HTTP port')],
    [el('hostL4Port'), portProblem(el('hostL4Port').value, 'TLS-passthrough port')],
  ])) return;
  await runAdminAction({
    status,
    busy: 'adding…',
    run: () => invoke('admin_create_reverse_proxy_host', adminArgs({
      deviceId, publicAddress, httpPort: Number(el('hostHttpPort').value), l4Port: Number(el('hostL4Port').value),
    })),
    failPrefix: 'Failed to add host: ',
    modal: 'reverseProxyHostModal',
    done: 'Reverse Proxy Host added',
    redraw: renderReverseProxyView,
  });
}

// Add service

async function fillResourcePicker() {
  const select = el('serviceResource');
  select.replaceChildren(new Option('Loading resources…', ''));
  let resources;
  try {
    resources = (await invoke('admin_list_resources', adminArgs())) || [];
  } catch (e) {
    handleAdminError(e);
    select.replaceChildren(new Option('Failed to load resources', ''));
    return;
  }
  if (resources.length === 0) {
    select.replaceChildren(new Option('No resources yet - add one under Networks first', ''));
    return;
  }
  select.replaceChildren(...resources.map((r) => new Option(`${r.network_name} / ${r.name} (${r.address})`, String(r.id))));
}

function applyServiceMode() {
  const mode = el('serviceMode').value;
  const raw = isRaw(mode);
  if (!raw) el('servicePublicPort').value = '';
  if (mode !== 'http') el('servicePassword').value = '';
  el('servicePublicPortRow').classList.toggle('hidden', !raw);
  el('servicePasswordRow').classList.toggle('hidden', mode !== 'http');
  el('serviceSlugHint').classList.toggle('hidden', raw);
}

function showSlugProblem() {
  const slug = el('serviceSlug').value.trim();
  el('serviceStatus').textContent = slug ? slugProblem(slug) ?? '' : '';
}

function openAddService() {
  for (const id of ['serviceName', 'serviceSlug', 'serviceTargetPort', 'servicePublicPort', 'servicePassword']) el(id).value = '';
  el('serviceMode').value = 'http';
  el('serviceEnabled').checked = true;
  el('serviceStatus').textContent = '';
  slugTouched = false;
  applyServiceMode();
  showModal('serviceModal');
  el('serviceName').focus();
  fillResourcePicker();
}

// The dialog's request, or {error} with the first check that fails.
export function readServiceForm() {
  const name = el('serviceName').value.trim();
  const slug = el('serviceSlug').value.trim();
  const mode = el('serviceMode').value;
  const resourceText = el('serviceResource').value;
  const targetPort = Number(el('serviceTargetPort').value || 0);
  const publicPort = Number(el('servicePublicPort').value || 0);
  const password = el('servicePassword').value;
  if (!name) return { error: 'name is required', field: 'serviceName' };
  const problem = slugProblem(slug);
  if (problem) return { error: problem, field: 'serviceSlug' };
  if (!resourceText) return { error: 'select a resource', field: 'serviceResource' };
  if (!targetPort) return { error: 'target port is required', field: 'serviceTargetPort' };
  if (isRaw(mode) && !publicPort) return { error: 'public port is required for tcp/udp services', field: 'servicePublicPort' };
  const targetProblem = portProblem(el('serviceTargetPort').value, 'target port');
  if (targetProblem) return { error: targetProblem, field: 'serviceTargetPort' };
  const publicProblem = isRaw(mode) ? portProblem(el('servicePublicPort').value, 'public port') : null;
  if (publicProblem) return { error: publicProblem, field: 'servicePublicPort' };
  return {
    args: {
      name,
      slug,
      mode,
      resourceId: Number(resourceText),
      targetPort,
      publicPort: isRaw(mode) ? publicPort : null,
      password: mode === 'http' && password ? password : null,
      enabled: el('serviceEnabled').checked,
    },
  };
}

async function createService() {
  const status = el('serviceStatus');
  const form = readServiceForm();
  if (form.error) {
    checkFields(status, [[el(form.field), form.error]]);
    return;
  }
  await runAdminAction({
    status,
    busy: 'creating…',
    run: () => invoke('admin_create_service', adminArgs(form.args)),
    failPrefix: 'Failed to create service: ',
    modal: 'serviceModal',
    done: named`Service '${form.args.name}' created`,
    redraw: renderReverseProxyView,
  });
}

function deleteService(service) {
  return confirmedAdminDelete({
    question: `Delete service '${service.name}'? This cannot be undone.`,
    remove: () => invoke('admin_delete_service', adminArgs({ id: service.id })),
    done: named`Service '${service.name}' deleted`,
    failPrefix: 'Failed to delete service: ',
    redraw: renderReverseProxyView,
  });
}

// Host assignment

function openAssignHost(service) {
  editedService = service;
  const hosts = lastReverseProxyHosts.filter((h) => h.enabled);
  const select = el('assignHostSelect');
  if (hosts.length === 0) {
    select.replaceChildren(new Option('No enabled hosts - add one on the Hosts tab first', ''));
  } else {
    select.replaceChildren(...hosts.map((h) => new Option(`${h.device_name} (${h.public_address})`, h.device_id)));
    if (hosts.some((h) => h.device_id === service.host_device_id)) select.value = service.host_device_id;
  }
  el('assignHostStatus').textContent = '';
  showModal('assignHostModal');
}

async function assignHost() {
  const status = el('assignHostStatus');
  const hostDeviceId = el('assignHostSelect').value;
  if (!checkFields(status, [[el('assignHostSelect'), requiredProblem(hostDeviceId, 'select a host')]])) return;
  await runAdminAction({
    status,
    busy: 'assigning…',
    run: () => invoke('admin_assign_service_host', adminArgs({ serviceId: editedService.id, hostDeviceId })),
    failPrefix: 'Failed to assign host: ',
    modal: 'assignHostModal',
    done: 'Host assigned',
    redraw: renderReverseProxyView,
  });
}

async function unassignHost(service) {
  try {
    await invoke('admin_assign_service_host', adminArgs({ serviceId: service.id, hostDeviceId: null }));
    showBanner(named`Host unassigned from '${service.name}'`, 'ok');
  } catch (e) {
    adminActionFailed(e, 'Failed to unassign host: ');
  }
  renderReverseProxyView();
}

// IP rules

async function loadIpRules() {
  const service = editedService;
  let rules;
  try {
    rules = (await invoke('admin_list_service_ip_rules', adminArgs({ serviceId: service.id }))) || [];
  } catch (e) {
    adminActionFailed(e, 'Failed to load IP rules: ');
    return;
  }
  const rows = rules.map((rule) => {
    const row = document.createElement('tr');
    row.insertCell().textContent = rule.rule_type === 'allow' ? 'Allow' : 'Deny';
    const cidr = row.insertCell();
    cidr.className = 'mono';
    cidr.textContent = rule.cidr;
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'btn btn-small btn-secondary';
    remove.textContent = 'Remove';
    remove.addEventListener('click', () => removeIpRule(service, rule));
    row.insertCell().append(remove);
    return row;
  });
  el('ipRulesBody').replaceChildren(...rows);
  el('ipRulesEmpty').classList.toggle('hidden', rows.length > 0);
}

function openIpRules(service) {
  editedService = service;
  el('ipRulesTitle').textContent = 'IP rules - ' + service.name;
  el('ipRuleType').value = 'allow';
  el('ipRuleCidr').value = '';
  el('ipRulesStatus').textContent = '';
  el('ipRulesBody').replaceChildren();
  el('ipRulesEmpty').classList.add('hidden');
  showModal('ipRulesModal');
  loadIpRules();
}

async function addIpRule() {
  const status = el('ipRulesStatus');
  const cidr = el('ipRuleCidr').value.trim();
  if (!checkFields(status, [[el('ipRuleCidr'), requiredProblem(cidr, 'CIDR is required') ?? ipv4NetworkProblem(cidr)]])) return;
  status.textContent = 'adding…';
  try {
    await invoke('admin_create_service_ip_rule', adminArgs({ serviceId: editedService.id, ruleType: el('ipRuleType').value, cidr }));
  } catch (e) {
    status.textContent = '';
    adminActionFailed(e, 'Failed to add rule: ');
    return;
  }
  el('ipRuleCidr').value = '';
  status.textContent = '';
  loadIpRules();
}

async function removeIpRule(service, rule) {
  try {
    await invoke('admin_delete_service_ip_rule', adminArgs({ serviceId: service.id, ruleId: rule.id }));
  } catch (e) {
    adminActionFailed(e, 'Failed to remove rule: ');
    return;
  }
  loadIpRules();
}

// Who can open a service

function drawAccessDialog() {
  const service = editedService;
  const http = service.mode === 'http';
  const mode = el('serviceAccessMode').value;
  el('serviceAccessPasswordRow').classList.toggle('hidden', !(http && mode === 'password'));
  el('serviceAccessGroupsRow').classList.toggle('hidden', !(http && mode === 'signin'));
  const anyone = el('serviceAccessAnyone').checked;
  el('serviceAccessGroupInput').disabled = anyone;
  el('serviceAccessGroupAddBtn').disabled = anyone;
  const chips = anyone ? [] : accessGroups.map((group) => {
    const chip = span('chip', group);
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'chip-remove';
    remove.textContent = '×';
    remove.setAttribute('aria-label', 'Remove group ' + group);
    remove.addEventListener('click', () => {
      accessGroups = accessGroups.filter((g) => g !== group);
      drawAccessDialog();
    });
    chip.append(remove);
    return chip;
  });
  el('serviceAccessChips').replaceChildren(...chips);
}

function openAccessDialog(service) {
  editedService = service;
  const http = service.mode === 'http';
  const groups = service.access_groups || [];
  const select = el('serviceAccessMode');
  select.value = serviceAccessMode(service);
  select.disabled = !http;
  el('serviceAccessModeHint').textContent = http ? '' : 'Only http-mode Services can ask for a password or a sign-in.';
  el('serviceAccessPassword').value = '';
  el('serviceAccessPasswordHint').textContent = service.has_password
    ? 'Leave blank to keep the current password.'
    : 'At least 8 characters. Everyone uses the same one.';
  const anyone = groups.includes('*');
  el('serviceAccessAnyone').checked = anyone;
  accessGroups = anyone ? [] : groups.filter((g) => g !== '*');
  accessGroupsAside = anyone ? groups.filter((g) => g !== '*') : [];
  el('serviceAccessGroupInput').value = '';
  el('serviceAccessStatus').textContent = '';
  drawAccessDialog();
  showModal('serviceAccessModal');
  fillUserGroupOptions();
}

function commitTypedGroup() {
  const input = el('serviceAccessGroupInput');
  const group = input.value.trim();
  input.value = '';
  if (!group || group === '*' || accessGroups.includes(group)) return;
  accessGroups = [...accessGroups, group];
  drawAccessDialog();
}

function toggleAnyone() {
  if (el('serviceAccessAnyone').checked) {
    accessGroupsAside = accessGroups;
    accessGroups = [];
  } else if (accessGroups.length === 0) {
    accessGroups = accessGroupsAside;
  }
  drawAccessDialog();
}

// The request of the access dialog, or {error} with the first check that fails.
export function readAccessForm() {
  const service = editedService;
  const authMode = el('serviceAccessMode').value;
  const anyone = el('serviceAccessAnyone').checked;
  const typed = el('serviceAccessPassword').value;
  let groups = [];
  if (authMode === 'signin') groups = anyone ? ['*'] : [...accessGroups];
  if (authMode === 'signin' && groups.length === 0) {
    return { error: "name at least one group, or tick 'any signed-in account'", field: ['serviceAccessAnyone', 'serviceAccessGroupInput'] };
  }
  if (authMode === 'password' && !typed && !service.has_password) return { error: 'a password is required', field: ['serviceAccessPassword'] };
  if (authMode === 'password' && typed && typed.length < MIN_PASSWORD) return { error: 'at least 8 characters', field: ['serviceAccessPassword'] };
  // No password typed keeps the stored one.
  return { args: { id: service.id, authMode, password: authMode === 'password' && typed ? typed : null, groups } };
}

async function saveAccess() {
  const service = editedService;
  const status = el('serviceAccessStatus');
  if (!el('serviceAccessAnyone').checked) commitTypedGroup();
  const form = readAccessForm();
  if (form.error) {
    checkFields(status, [[form.field.map(el), form.error]]);
    return;
  }
  await runAdminAction({
    status,
    busy: 'saving…',
    run: async () => {
      await invoke('admin_set_service_auth', adminArgs(form.args));
      el('serviceAccessPassword').value = '';
    },
    failPrefix: 'Failed to update access: ',
    failDetail: serverMessage,
    modal: 'serviceAccessModal',
    done: named`Access for '${service.name}' updated`,
    redraw: reloadAfterChange,
  });
}

function serviceMenuItems(service) {
  const items = [{ label: service.host_device_id ? 'Reassign Host' : 'Assign Host', action: () => openAssignHost(service) }];
  if (service.host_device_id) items.push({ label: 'Unassign Host', action: () => unassignHost(service) });
  items.push({ label: 'Manage IP Rules', action: () => openIpRules(service) });
  items.push({ label: 'Who Can Open It', action: () => openAccessDialog(service) });
  items.push({ label: 'Delete Service', danger: true, action: () => deleteService(service) });
  return items;
}

export function wirePublishedServicesPage() {
  adminPageLoaders.reverseProxy = renderReverseProxyView;
  rowMenuKinds.service = serviceMenuItems;
  rowMenuKinds['reverse-proxy-host'] = (host) => [{ label: 'Delete Host', danger: true, action: () => deleteHost(host) }];
  serviceAccessGroups.names = () => [...new Set(lastServices.flatMap((s) => s.access_groups || []))];
  for (const button of document.querySelectorAll('#reverseProxyTabs .detail-tab-btn')) {
    button.addEventListener('click', () => selectTab(button.dataset.tab));
  }
  selectTab(currentReverseProxyTab);
  el('servicesSearch').addEventListener('input', drawServices);
  el('addHostBtn').addEventListener('click', openAddHost);
  el('hostAddBtn').addEventListener('click', addHost);
  el('hostCloseBtn').addEventListener('click', () => hideModal('reverseProxyHostModal'));
  el('addServiceBtn').addEventListener('click', openAddService);
  el('serviceCreateBtn').addEventListener('click', createService);
  el('serviceCloseBtn').addEventListener('click', () => hideModal('serviceModal'));
  el('serviceMode').addEventListener('change', applyServiceMode);
  el('serviceName').addEventListener('input', () => {
    if (!slugTouched) el('serviceSlug').value = slugify(el('serviceName').value);
    showSlugProblem();
  });
  el('serviceSlug').addEventListener('input', () => {
    slugTouched = true;
    showSlugProblem();
  });
  el('assignHostBtn').addEventListener('click', assignHost);
  el('assignHostCloseBtn').addEventListener('click', () => hideModal('assignHostModal'));
  el('ipRuleAddBtn').addEventListener('click', addIpRule);
  el('ipRulesCloseBtn').addEventListener('click', () => hideModal('ipRulesModal'));
  el('serviceAccessMode').addEventListener('change', drawAccessDialog);
  el('serviceAccessAnyone').addEventListener('change', toggleAnyone);
  el('serviceAccessGroupAddBtn').addEventListener('click', commitTypedGroup);
  const groupInput = el('serviceAccessGroupInput');
  // On the key's release: Enter on a highlighted suggestion has picked it (and so emptied the
  // field) by then.
  groupInput.addEventListener('keyup', (event) => {
    if (event.key === 'Enter') commitTypedGroup();
  });
  // Enter in the group field adds the group, never saves the dialog.
  groupInput.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') event.preventDefault();
  });
  // A picked suggestion arrives as an input event without a type: it joins at once.
  groupInput.addEventListener('input', (event) => {
    if (!event.inputType) commitTypedGroup();
  });
  el('serviceAccessSaveBtn').addEventListener('click', saveAccess);
  el('serviceAccessCloseBtn').addEventListener('click', () => hideModal('serviceAccessModal'));
}
