// The Routes page (subnet routes and exit nodes that devices advertise) and the DNS page
// (extra name records and the nameservers that answer chosen domains), with the device picker
// the routing-peer and reverse-proxy host dialogs share.
import { el, invoke, showModal, hideModal, errorText, clippedText, textCell, named } from './shell.js';
import {
  adminArgs, adminPageLoaders, confirmedAdminDelete, handleAdminError, isFullAdmin, listLoadFailed, listLoaded,
  runAdminAction, updateDnsGateUi, updateRoutesGateUi,
} from './admin.js';
import { rowMenuKinds, rowMenuButton } from './rowmenu.js';
import {
  checkFields, domainProblem, hostNameProblem, ipv4Problem, listProblem, networkProblem, requiredProblem,
} from './checks.js';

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
    row.insertCell().append(clippedText(route.device_name));
    const cidr = row.insertCell();
    cidr.className = 'mono';
    cidr.textContent = route.cidr;
    row.insertCell().textContent = route.is_exit_node ? 'Exit node' : 'Subnet route';
    row.insertCell().append(clippedText(route.description ?? ''));
    row.insertCell().textContent = new Date(route.created_at * 1000).toLocaleString();
    const menu = row.insertCell();
    if (full) menu.append(rowMenuButton(`${route.cidr} on ${route.device_name}`, 'route', route));
    return row;
  }));
  const none = lastRoutes.length === 0;
  el('routesEmpty').classList.toggle('hidden', !none);
  el('routesList').classList.toggle('hidden', none);
}

// After a change the page is drawn again; a failed reload says nothing of its own.
const redrawRoutes = () => renderRoutesView().catch(() => {});

export async function renderRoutesView(quiet = false) {
  const open = updateRoutesGateUi();
  el('addRouteBtn').classList.toggle('hidden', !(open && isFullAdmin()));
  if (!open) return;
  try {
    lastRoutes = (await invoke('admin_list_routes', adminArgs())) || [];
    drawRoutes();
    listLoaded(el('routesContent'));
  } catch (e) {
    if (handleAdminError(e)) return;
    listLoadFailed(el('routesContent'), e, !quiet && 'Failed to load routes: ');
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
  if (!checkFields(status, [
    [el('routeDevice'), requiredProblem(deviceId, 'select a device')],
    [el('routeCidr'), requiredProblem(cidr, 'CIDR is required') ?? networkProblem(cidr)],
  ])) return;
  const args = {
    deviceId, cidr, isExitNode: el('routeExitNode').checked, description: el('routeDescription').value.trim() || null,
  };
  const editing = editingRoute;
  await runAdminAction({
    status,
    busy: editing ? 'saving…' : 'creating…',
    run: () => (editing
      ? invoke('admin_update_route', adminArgs({ routeId: editing.id, ...args }))
      : invoke('admin_create_route', adminArgs(args))),
    failPrefix: editing ? 'Failed to update route: ' : 'Failed to create route: ',
    modal: 'routeModal',
    done: named`Route to ${cidr} ${editing ? 'updated' : 'created'}`,
    redraw: redrawRoutes,
  });
}

function deleteRoute(route) {
  return confirmedAdminDelete({
    question: `Delete route '${route.cidr}' on ${route.device_name}? This cannot be undone.`,
    remove: () => invoke('admin_delete_route', adminArgs({ routeId: route.id })),
    failPrefix: 'Failed to delete route: ',
    done: named`Route '${route.cidr}' deleted`,
    redraw: redrawRoutes,
    redrawAfterFailure: false,
  });
}

// DNS

// The list fields of the nameserver dialog, which say they take lists: commas and white space
// separate entries, and each entry is then checked on its own.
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
    row.insertCell().append(clippedText(record.name, 'mono'));
    row.insertCell().append(span('mono', record.address));
    row.insertCell().append(clippedText(record.description ?? ''));
    editDeleteCell(row.insertCell(), 'records', record, 'record ' + record.name);
    return row;
  }));
  el('dnsRecordsEmpty').classList.toggle('hidden', lastDnsRecords.length > 0);
  el('dnsNameserversBody').replaceChildren(...lastDnsNameservers.map((ns) => {
    const row = document.createElement('tr');
    const name = row.insertCell();
    name.append(clippedText(ns.name));
    if (ns.description) name.append(clippedText(ns.description, 'sub-line'));
    row.insertCell().append(clippedText(ns.match_domains.join(', '), 'mono'));
    row.insertCell().append(span('mono', ns.servers.join(', ')));
    textCell(row, ns.groups.length ? ns.groups.join(', ') : 'Every device');
    row.insertCell().append(nameserverSwitch(ns));
    editDeleteCell(row.insertCell(), 'nameservers', ns, `nameserver '${ns.name}'`);
    return row;
  }));
  el('dnsNameserversEmpty').classList.toggle('hidden', lastDnsNameservers.length > 0);
}

// After a change the page is drawn again, quietly.
const redrawDns = () => renderDnsView(true).catch(() => {});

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
    listLoaded(el('dnsContent'));
  } catch (e) {
    if (handleAdminError(e)) return;
    // An older server has no custom DNS: that is a fact about it, not a failure.
    if (errorText(e).includes('(404')) {
      showDnsPredates(true);
      listLoaded(el('dnsContent'));
      return;
    }
    listLoadFailed(el('dnsContent'), e, !quiet && 'Failed to load DNS settings: ');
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
  const required = 'name and address are required';
  if (!checkFields(status, [
    [el('dnsRecordName'), requiredProblem(name, required) ?? hostNameProblem(name, 'name', 'nas.home.lan')],
    [el('dnsRecordAddress'), requiredProblem(address, required) ?? ipv4Problem(address)],
  ])) return;
  const body = { name, address, description: el('dnsRecordDescription').value.trim() || null };
  await runAdminAction({
    status,
    busy: 'saving…',
    run: () => invoke('admin_save_dns', adminArgs({ kind: 'records', id: editingDnsRecord?.id ?? null, body })),
    failPrefix: 'Failed to save the record: ',
    modal: 'dnsRecordModal',
    done: named`Record ${name.toLowerCase()} saved - devices resolve it within moments`,
    redraw: redrawDns,
  });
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

// Saves one nameserver, from its Active switch or from the dialog (`dialog` holds the dialog's
// status line, busy text and id). On failure the dialog stays open, so nothing typed is lost.
function saveNameserver(id, body, dialog = {}) {
  return runAdminAction({
    ...dialog,
    run: () => invoke('admin_save_dns', adminArgs({ kind: 'nameservers', id, body })),
    failPrefix: 'Failed to save the nameserver: ',
    done: named`Nameserver '${body.name}' saved`,
    // Not waited for: the switch takes input again as soon as the server answered.
    redraw: () => {
      redrawDns();
    },
  });
}

async function submitNameserver() {
  const status = el('dnsNameserverStatus');
  const name = el('dnsNameserverName').value.trim();
  const matchDomains = splitList(el('dnsNameserverDomains').value);
  const servers = splitList(el('dnsNameserverServers').value);
  const required = 'name, match domains and servers are required';
  if (!checkFields(status, [
    [el('dnsNameserverName'), requiredProblem(name, required)],
    [el('dnsNameserverDomains'), matchDomains.length ? listProblem(matchDomains, domainProblem) : required],
    [el('dnsNameserverServers'), servers.length ? listProblem(servers, ipv4Problem) : required],
  ])) return;
  const body = {
    name,
    description: el('dnsNameserverDescription').value.trim() || null,
    match_domains: matchDomains,
    servers,
    groups: splitList(el('dnsNameserverGroups').value),
    enabled: el('dnsNameserverEnabled').checked,
  };
  await saveNameserver(editingDnsNameserver?.id ?? null, body, { status, busy: 'saving…', modal: 'dnsNameserverModal' });
}

function deleteDnsEntry(kind, entry, what) {
  return confirmedAdminDelete({
    question: `Delete ${what}? Devices stop resolving it within moments.`,
    remove: () => invoke('admin_delete_dns', adminArgs({ kind, id: entry.id })),
    done: 'Deleted ' + what,
    failPrefix: `Failed to delete ${what}: `,
    redraw: redrawDns,
  });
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
