// The Routes page (subnet routes and exit nodes that devices advertise) and the DNS page
// (extra name records and the nameservers that answer chosen domains), with the device picker
// the routing-peer and reverse-proxy host dialogs share.
import { el, invoke, showBanner, showModal, hideModal, confirmAction, errorText } from './shell.js';
import {
  adminArgs, adminPageLoaders, handleAdminError, isFullAdmin, updateDnsGateUi, updateRoutesGateUi,
} from './admin.js';
import { rowMenuKinds, rowMenuButton } from './rowmenu.js';

const EXIT_CIDR = '0.0.0.0/0';

let lastRoutes = [];
let editingRoute = null;
let lastDnsRecords = [];
let lastDnsNameservers = [];
let editingDnsRecord = null;
let editingDnsNameserver = null;

function span(className, textContent) {
  const node = document.createElement('span');
  if (className) node.className = className;
  node.textContent = textContent;
  return node;
}

function smallButton(label, ariaLabel, className, action) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'btn btn-small ' + className;
  button.textContent = label;
  button.setAttribute('aria-label', ariaLabel);
  button.addEventListener('click', action);
  return button;
}

// Device picker: one option per device, the device id as value; a placeholder with an empty
// value while loading, with no devices, or when the list cannot be had.
export async function fillDevicePicker(select, selectedId = null) {
  select.replaceChildren(new Option('Loading devices…', ''));
  let devices;
  try {
    devices = (await invoke('admin_list_devices', adminArgs())) || [];
  } catch (e) {
    handleAdminError(e);
    select.replaceChildren(new Option('Failed to load devices', ''));
    return [];
  }
  if (!devices.length) {
    select.replaceChildren(new Option('No devices enrolled yet', ''));
    return devices;
  }
  select.replaceChildren(...devices.map((d) => new Option(`${d.device_name} (${d.tunnel_ip})`, d.id)));
  if (selectedId != null) select.value = selectedId;
  return devices;
}

// Routes

function drawRoutes() {
  const needle = el('routesSearch').value.trim().toLowerCase();
  const shown = lastRoutes.filter((r) =>
    !needle || r.device_name.toLowerCase().includes(needle) || r.cidr.toLowerCase().includes(needle));
  const full = isFullAdmin();
  el('routesTableBody').replaceChildren(...shown.map((route) => {
    const row = document.createElement('tr');
    row.insertCell().textContent = route.device_name;
    const cidr = row.insertCell();
    cidr.className = 'mono';
    cidr.textContent = route.cidr;
    row.insertCell().textContent = route.is_exit_node ? 'Exit node' : 'Subnet route';
    row.insertCell().textContent = route.description ?? '';
    row.insertCell().textContent = new Date(route.created_at * 1000).toLocaleString();
    const menu = row.insertCell();
    if (full) menu.append(rowMenuButton(`${route.cidr} on ${route.device_name}`, 'route', route));
    return row;
  }));
  const none = lastRoutes.length === 0;
  el('routesEmpty').classList.toggle('hidden', !none);
  el('routesList').classList.toggle('hidden', none);
}

export async function renderRoutesView(quiet = false) {
  const open = updateRoutesGateUi();
  el('addRouteBtn').classList.toggle('hidden', !(open && isFullAdmin()));
  if (!open) return;
  try {
    lastRoutes = (await invoke('admin_list_routes', adminArgs())) || [];
    drawRoutes();
  } catch (e) {
    if (handleAdminError(e)) return;
    if (!quiet) showBanner('Failed to load routes: ' + errorText(e), 'err');
  }
}

function lockExitCidr() {
  const cidr = el('routeCidr');
  if (el('routeExitNode').checked) {
    cidr.value = EXIT_CIDR;
    cidr.readOnly = true;
  } else {
    if (cidr.value === EXIT_CIDR) cidr.value = '';
    cidr.readOnly = false;
  }
}

function openRouteDialog(route) {
  editingRoute = route;
  el('routeTitle').textContent = route ? 'Edit route' : 'Add route';
  el('routeSubmitBtn').textContent = route ? 'Save' : 'Create';
  el('routeExitNode').checked = !!route?.is_exit_node;
  el('routeCidr').value = route?.cidr ?? '';
  el('routeCidr').readOnly = !!route?.is_exit_node;
  el('routeDescription').value = route?.description ?? '';
  el('routeStatus').textContent = '';
  showModal('routeModal');
  fillDevicePicker(el('routeDevice'), route?.device_id ?? null);
}

async function submitRoute() {
  const status = el('routeStatus');
  const deviceId = el('routeDevice').value;
  const cidr = el('routeCidr').value.trim();
  if (!deviceId) {
    status.textContent = 'select a device';
    return;
  }
  if (!cidr) {
    status.textContent = 'CIDR is required';
    return;
  }
  const args = {
    deviceId, cidr, isExitNode: el('routeExitNode').checked, description: el('routeDescription').value.trim() || null,
  };
  const editing = editingRoute;
  status.textContent = editing ? 'saving…' : 'creating…';
  try {
    if (editing) await invoke('admin_update_route', adminArgs({ routeId: editing.id, ...args }));
    else await invoke('admin_create_route', adminArgs(args));
  } catch (e) {
    status.textContent = '';
    handleAdminError(e);
    showBanner((editing ? 'Failed to update route: ' : 'Failed to create route: ') + errorText(e), 'err');
    return;
  }
  status.textContent = '';
  hideModal('routeModal');
  showBanner(`Route to ${cidr} ${editing ? 'updated' : 'created'}`, 'ok');
  renderRoutesView().catch(() => {});
}

async function deleteRoute(route) {
  if (!(await confirmAction(`Delete route '${route.cidr}' on ${route.device_name}? This cannot be undone.`, 'Delete'))) return;
  try {
    await invoke('admin_delete_route', adminArgs({ routeId: route.id }));
  } catch (e) {
    handleAdminError(e);
    showBanner('Failed to delete route: ' + errorText(e), 'err');
    return;
  }
  showBanner(`Route '${route.cidr}' deleted`, 'ok');
  renderRoutesView().catch(() => {});
}

// DNS

// The list fields of the nameserver dialog: commas and white space separate entries.
export function splitList(text) {
  return text.split(/[\s,]+/).map((s) => s.trim()).filter(Boolean);
}

function showDnsPredates(on) {
  el('dnsOldServer').classList.toggle('hidden', !on);
  el('dnsLists').classList.toggle('hidden', on);
}

function nameserverSwitch(ns) {
  const sw = document.createElement('button');
  sw.type = 'button';
  sw.className = 'switch' + (ns.enabled ? ' on' : '');
  sw.setAttribute('role', 'switch');
  sw.setAttribute('aria-checked', ns.enabled ? 'true' : 'false');
  sw.setAttribute('aria-label', 'Active: ' + ns.name);
  sw.append(span('knob', ''));
  sw.disabled = !isFullAdmin();
  sw.addEventListener('click', async () => {
    sw.disabled = true;
    await saveNameserver(ns.id, nameserverBody(ns, { enabled: !ns.enabled }));
    sw.disabled = !isFullAdmin();
  });
  return sw;
}

function nameserverBody(ns, changes = {}) {
  return {
    name: ns.name, description: ns.description ?? null, match_domains: ns.match_domains, servers: ns.servers,
    groups: ns.groups, enabled: ns.enabled, ...changes,
  };
}

function editDeleteCell(td, kind, entry, what) {
  if (!isFullAdmin()) return;
  const noun = kind === 'records' ? 'record' : 'nameserver';
  td.append(
    smallButton('Edit', `Edit ${noun} ${entry.name}`, 'btn-secondary',
      () => (kind === 'records' ? openRecordDialog(entry) : openNameserverDialog(entry))),
    ' ',
    smallButton('Delete', `Delete ${noun} ${entry.name}`, 'btn-danger', () => deleteDnsEntry(kind, entry, what)));
}

function drawDns() {
  el('dnsRecordsBody').replaceChildren(...lastDnsRecords.map((record) => {
    const row = document.createElement('tr');
    row.insertCell().append(span('mono', record.name));
    row.insertCell().append(span('mono', record.address));
    row.insertCell().textContent = record.description ?? '';
    editDeleteCell(row.insertCell(), 'records', record, 'record ' + record.name);
    return row;
  }));
  el('dnsRecordsEmpty').classList.toggle('hidden', lastDnsRecords.length > 0);
  el('dnsNameserversBody').replaceChildren(...lastDnsNameservers.map((ns) => {
    const row = document.createElement('tr');
    const name = row.insertCell();
    name.append(span('', ns.name));
    if (ns.description) name.append(Object.assign(document.createElement('div'), { className: 'sub-line', textContent: ns.description }));
    row.insertCell().append(span('mono', ns.match_domains.join(', ')));
    row.insertCell().append(span('mono', ns.servers.join(', ')));
    row.insertCell().textContent = ns.groups.length ? ns.groups.join(', ') : 'Every device';
    row.insertCell().append(nameserverSwitch(ns));
    editDeleteCell(row.insertCell(), 'nameservers', ns, `nameserver '${ns.name}'`);
    return row;
  }));
  el('dnsNameserversEmpty').classList.toggle('hidden', lastDnsNameservers.length > 0);
}

export async function renderDnsView(quiet = false) {
  const open = updateDnsGateUi();
  const full = open && isFullAdmin();
  el('addDnsRecordBtn').classList.toggle('hidden', !full);
  el('addDnsNameserverBtn').classList.toggle('hidden', !full);
  if (!open) return;
  try {
    const [records, nameservers] = await Promise.all([
      invoke('admin_list_dns_records', adminArgs()), invoke('admin_list_dns_nameservers', adminArgs()),
    ]);
    lastDnsRecords = records || [];
    lastDnsNameservers = nameservers || [];
    showDnsPredates(false);
    drawDns();
  } catch (e) {
    if (handleAdminError(e)) return;
    // An older server has no custom DNS: that is a fact about it, not a failure.
    if (errorText(e).includes('(404')) showDnsPredates(true);
    else if (!quiet) showBanner('Failed to load DNS settings: ' + errorText(e), 'err');
  }
}

function openRecordDialog(record) {
  editingDnsRecord = record;
  el('dnsRecordTitle').textContent = record ? 'Edit record' : 'Add record';
  el('dnsRecordName').value = record?.name ?? '';
  el('dnsRecordAddress').value = record?.address ?? '';
  el('dnsRecordDescription').value = record?.description ?? '';
  el('dnsRecordStatus').textContent = '';
  showModal('dnsRecordModal');
  el('dnsRecordName').focus();
}

async function submitRecord() {
  const status = el('dnsRecordStatus');
  const name = el('dnsRecordName').value.trim();
  const address = el('dnsRecordAddress').value.trim();
  if (!name || !address) {
    status.textContent = 'name and address are required';
    return;
  }
  const body = { name, address, description: el('dnsRecordDescription').value.trim() || null };
  status.textContent = 'saving…';
  try {
    await invoke('admin_save_dns', adminArgs({ kind: 'records', id: editingDnsRecord?.id ?? null, body }));
  } catch (e) {
    status.textContent = '';
    handleAdminError(e);
    showBanner('Failed to save the record: ' + errorText(e), 'err');
    return;
  }
  status.textContent = '';
  hideModal('dnsRecordModal');
  showBanner(`Record ${name.toLowerCase()} saved - devices resolve it within moments`, 'ok');
  renderDnsView(true).catch(() => {});
}

function openNameserverDialog(ns) {
  editingDnsNameserver = ns;
  el('dnsNameserverTitle').textContent = ns ? 'Edit nameserver' : 'Add nameserver';
  el('dnsNameserverName').value = ns?.name ?? '';
  el('dnsNameserverDomains').value = ns ? ns.match_domains.join(', ') : '';
  el('dnsNameserverServers').value = ns ? ns.servers.join(', ') : '';
  el('dnsNameserverGroups').value = ns ? ns.groups.join(', ') : '';
  el('dnsNameserverDescription').value = ns?.description ?? '';
  el('dnsNameserverEnabled').checked = ns ? ns.enabled : true;
  el('dnsNameserverStatus').textContent = '';
  showModal('dnsNameserverModal');
  el('dnsNameserverName').focus();
}

// Saves one nameserver (from the dialog or its Active switch). True when saved.
async function saveNameserver(id, body) {
  try {
    await invoke('admin_save_dns', adminArgs({ kind: 'nameservers', id, body }));
  } catch (e) {
    handleAdminError(e);
    showBanner('Failed to save the nameserver: ' + errorText(e), 'err');
    return false;
  }
  showBanner(`Nameserver '${body.name}' saved`, 'ok');
  renderDnsView(true).catch(() => {});
  return true;
}

async function submitNameserver() {
  const status = el('dnsNameserverStatus');
  const name = el('dnsNameserverName').value.trim();
  const matchDomains = splitList(el('dnsNameserverDomains').value);
  const servers = splitList(el('dnsNameserverServers').value);
  if (!name || !matchDomains.length || !servers.length) {
    status.textContent = 'name, match domains and servers are required';
    return;
  }
  const body = {
    name,
    description: el('dnsNameserverDescription').value.trim() || null,
    match_domains: matchDomains,
    servers,
    groups: splitList(el('dnsNameserverGroups').value),
    enabled: el('dnsNameserverEnabled').checked,
  };
  status.textContent = 'saving…';
  // On failure the dialog stays open, so nothing typed is lost.
  const saved = await saveNameserver(editingDnsNameserver?.id ?? null, body);
  status.textContent = '';
  if (saved) hideModal('dnsNameserverModal');
}

async function deleteDnsEntry(kind, entry, what) {
  if (!(await confirmAction(`Delete ${what}? Devices stop resolving it within moments.`, 'Delete'))) return;
  try {
    await invoke('admin_delete_dns', adminArgs({ kind, id: entry.id }));
    showBanner('Deleted ' + what, 'ok');
  } catch (e) {
    handleAdminError(e);
    showBanner(`Failed to delete ${what}: ` + errorText(e), 'err');
  }
  renderDnsView(true).catch(() => {});
}

export function wireRoutesPages() {
  adminPageLoaders.routes = renderRoutesView;
  adminPageLoaders.dns = renderDnsView;
  rowMenuKinds.route = (route) => [
    { label: 'Edit Route', action: () => openRouteDialog(route) },
    { label: 'Delete Route', danger: true, action: () => deleteRoute(route) },
  ];
  el('routesSearch').addEventListener('input', drawRoutes);
  el('addRouteBtn').addEventListener('click', () => openRouteDialog(null));
  el('routeExitNode').addEventListener('change', lockExitCidr);
  el('routeSubmitBtn').addEventListener('click', submitRoute);
  el('routeCloseBtn').addEventListener('click', () => hideModal('routeModal'));
  el('addDnsRecordBtn').addEventListener('click', () => openRecordDialog(null));
  el('addDnsNameserverBtn').addEventListener('click', () => openNameserverDialog(null));
  el('dnsRecordSaveBtn').addEventListener('click', submitRecord);
  el('dnsRecordCloseBtn').addEventListener('click', () => hideModal('dnsRecordModal'));
  el('dnsNameserverSaveBtn').addEventListener('click', submitNameserver);
  el('dnsNameserverCloseBtn').addEventListener('click', () => hideModal('dnsNameserverModal'));
}
