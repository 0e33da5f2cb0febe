// The Peers admin page: every device of the server with its live status as this device sees
// it, the actions on it, setup keys, and the map from directory groups to mesh groups.
import {
  state, el, invoke, showBanner, showModal, hideModal, confirmAction, errorText, placeChildren, setOptions, breakableWords, named,
  directoryNameWords,
} from './shell.js';
import {
  adminArgs, adminPageLoaders, handleAdminError, isFullAdmin, listLoadFailed, listLoaded, serverMessage, showActionFailure, updatePeersGateUi,
} from './admin.js';
import { bareRowMenuButton, openRowMenu, rowMenuKinds } from './rowmenu.js';
import { checkFields } from './checks.js';
import {
  buildPeerMetricsPanel, expandedPeers, openPingModalFor, peerConnectItems, peerTableHooks, togglePeerExpand,
} from './diagnostics.js';
import { statusListeners } from './overview.js';

const COPY_RESET_MS = 2000;
const OS_MARKS = {
  windows: ['os-windows.png', 'Windows'],
  macos: ['os-macos.png', 'macOS'],
  linux: ['os-linux.svg', 'Linux'],
};

let lastDevices = [];
let lastGroupMap = [];
let editingDevice = null;

// Group names named by the access policies, for the mesh-group suggestions; set by that page.
export const accessPolicyGroups = { names: () => [] };

const nowSecs = () => Date.now() / 1000;

// This device: its enrolled id (none before enrolment) and whether its tunnel runs.
function selfState() {
  return { deviceId: state.enrolled ? state.enrolled.device_id : undefined, running: state.lastTunnelRunning };
}

function isSelf(device) {
  return !!state.enrolled && device.id === selfState().deviceId;
}

function isPending(device) {
  return device.approved === false;
}

function signInExpired(device) {
  return device.login_expires_at != null && device.login_expires_at <= nowSecs();
}

// The tunnel peers by key, rebuilt when a poll brings a new list: a redraw looks up every
// device, and a large mesh makes a linear search per device the whole cost of a redraw.
let peersByKeyFor = null;
let peersByKey = new Map();

function livePeerOf(device) {
  if (peersByKeyFor !== state.lastPeers) {
    peersByKeyFor = state.lastPeers;
    peersByKey = new Map(state.lastPeers.map((p) => [p.public_key_b64, p]));
  }
  return peersByKey.get(device.public_key_b64) || null;
}

export function derivePeerStatus(device) {
  if (isSelf(device)) return selfState().running ? 'connected' : 'disconnected';
  const live = livePeerOf(device);
  if (live) return live.handshake_complete ? 'connected' : 'connecting';
  return device.last_seen_at != null ? 'unknown' : 'never';
}

const STATUS_LABELS = {
  connected: 'Connected', disconnected: 'Disconnected', connecting: 'Connecting', unknown: 'Offline', never: 'Never connected',
};

export function lastConnectedLabel(device) {
  if (isPending(device)) return 'Awaiting approval';
  if (signInExpired(device)) return 'Sign-in expired';
  // One word for "now" in the column: this device while its tunnel runs, and a peer connected
  // now, whose handshakes renew every two minutes (their age says when the keys last changed,
  // not when it was last connected).
  if (isSelf(device) && selfState().running) return 'just now';
  const live = livePeerOf(device);
  if (live?.handshake_complete) return 'just now';
  const s = live?.last_handshake_secs_ago;
  if (live && s != null) {
    if (s < 60) return 'just now';
    if (s < 3600) return Math.floor(s / 60) + ' min ago';
    if (s < 86400) return Math.floor(s / 3600) + ' hr ago';
    return new Date(Date.now() - s * 1000).toLocaleDateString();
  }
  return device.last_seen_at != null ? 'Unknown' : 'Never connected';
}

export function filterDevices(devices) {
  const needle = el('peersSearch').value.trim().toLowerCase();
  const status = el('peersStatusFilter').value;
  const group = el('peersGroupFilter').value;
  return devices.filter((d) =>
    (!needle || String(d.device_name).toLowerCase().includes(needle)) &&
    (status === 'all' || derivePeerStatus(d) === status) &&
    (group === 'all' || d.group_name === group));
}

function cell(row, className) {
  const td = row.insertCell();
  if (className) td.className = className;
  return td;
}

function span(className, textContent) {
  const node = document.createElement('span');
  node.className = className;
  node.textContent = textContent;
  return node;
}

function osMark(platform) {
  const mark = OS_MARKS[String(platform || '').toLowerCase()];
  if (!mark) return span('os-unknown muted', 'Unknown');
  const img = document.createElement('img');
  img.className = 'os-mark';
  img.src = 'assets/' + mark[0];
  img.alt = mark[1];
  img.title = mark[1];
  return img;
}

// What the Action column offers a device: nothing without full admin rights.
function actionOf(device, full) {
  if (!full) return '';
  if (isPending(device)) return 'approve';
  return device.revoked ? 'connect' : 'disconnect';
}

const ACTION_BUTTONS = {
  approve: ['btn btn-small btn-primary', 'Approve'],
  connect: ['btn btn-small btn-secondary', 'Connect'],
  disconnect: ['btn btn-small btn-danger', 'Disconnect'],
};

// The word is the button's name as well: at the window's narrowest only the icon shows.
function actionButton(action) {
  const button = document.createElement('button');
  button.type = 'button';
  button.dataset.action = action;
  const [className, word] = ACTION_BUTTONS[action];
  button.className = className;
  button.title = word;
  button.setAttribute('aria-label', word);
  button.append(span('action-word', word));
  return button;
}

// The table's rows by device id, each with its cells and what they show. A status poll redraws
// the table every 1.5 s and on a large mesh changes few cells: a redraw writes only those, and
// rows keep their nodes and places, so the browser restyles and lays out only what changed.
const rowsById = new Map();
// The devices behind the rows, by id, for the table's one click handler.
let devicesById = new Map();
let devicesByIdFor = null;

function indexDevices() {
  if (devicesByIdFor === lastDevices) return;
  devicesByIdFor = lastDevices;
  devicesById = new Map(lastDevices.map((d) => [String(d.id), d]));
  for (const id of rowsById.keys()) if (!devicesById.has(id)) rowsById.delete(id);
}

function newDeviceRow(id) {
  const row = document.createElement('tr');
  row.className = 'peer-table-row';
  row.dataset.deviceId = id;
  const name = cell(row, 'peer-name-cell');
  const dot = span('peer-dot', '');
  const label = span('', '');
  cell(row).append(box('peer-status-box', dot, label));
  const ip = cell(row, 'mono');
  const badge = span('badge group-badge', '');
  cell(row).append(badge);
  const lastConnected = box('peer-seen-box');
  cell(row).append(lastConnected);
  const actionCell = cell(row);
  const action = box('peer-action-box');
  const menu = cell(row);
  return { row, name, dot, label, ip, badge, lastConnected, actionCell, action, menu, shown: {} };
}

function box(className, ...children) {
  const node = document.createElement('div');
  node.className = 'peer-cell-box ' + className;
  node.append(...children);
  return node;
}

// Brings one row up to date; true when anything in it had to change. Most polls bring the same
// device entries (the list is fetched every 5 s), whose cells need no second look.
function fillDeviceRow(view, device, full) {
  const shown = view.shown;
  const self = isSelf(device);
  let changed = false;
  if (shown.device !== device || shown.full !== full || shown.self !== self) {
    shown.device = device;
    shown.full = full;
    shown.self = self;
    changed = fillDeviceCells(view, device, full, self);
  }
  const status = derivePeerStatus(device);
  if (shown.status !== status) {
    shown.status = status;
    const on = status === 'connected';
    view.dot.className = 'peer-dot' + (on ? ' on' : '');
    view.label.className = on ? '' : 'muted';
    view.label.textContent = ' ' + STATUS_LABELS[status];
    changed = true;
  }
  const lastConnected = lastConnectedLabel(device);
  if (shown.lastConnected !== lastConnected) {
    shown.lastConnected = lastConnected;
    view.lastConnected.textContent = lastConnected;
    changed = true;
  }
  return changed;
}

// The cells that follow the device entry alone.
function fillDeviceCells(view, device, full, self) {
  const shown = view.shown;
  let changed = false;
  const nameKey = [String(device.platform || '').toLowerCase(), device.device_name, self, device.client_version || ''].join('\n');
  if (shown.name !== nameKey) {
    shown.name = nameKey;
    const name = span('', ' ');
    name.append(...breakableWords(device.device_name));
    view.name.replaceChildren(osMark(device.platform), name);
    if (self) view.name.append(span('muted', ' · this device'));
    if (device.client_version) view.name.append(span('muted', ' · v' + device.client_version));
    changed = true;
  }
  if (shown.ip !== device.tunnel_ip) {
    shown.ip = device.tunnel_ip;
    view.ip.textContent = device.tunnel_ip;
    changed = true;
  }
  if (shown.group !== device.group_name) {
    shown.group = device.group_name;
    view.badge.textContent = device.group_name;
    changed = true;
  }
  const action = actionOf(device, full);
  if (shown.action !== action) {
    // The box stays while there is a button, so that swapping buttons lays out only the box.
    if (!shown.action !== !action) view.actionCell.replaceChildren(...(action ? [view.action] : []));
    shown.action = action;
    view.action.replaceChildren(...(action ? [actionButton(action)] : []));
    changed = true;
  }
  const menuFor = full ? device.device_name : null;
  if (shown.menuFor !== menuFor) {
    shown.menuFor = menuFor;
    view.menu.replaceChildren(...(full ? [bareRowMenuButton(device.device_name)] : []));
    changed = true;
  }
  return changed;
}

// One handler for every row: the buttons keep their clicks from the row and the document.
function onTableClick(event) {
  const row = event.target.closest('tr.peer-table-row');
  const device = row && devicesById.get(row.dataset.deviceId);
  if (!device) return;
  const button = event.target.closest('button');
  if (button && row.contains(button)) {
    event.stopPropagation();
    if (button.classList.contains('row-menu-btn')) openRowMenu(button, 'peer', device);
    else if (button.dataset.action === 'approve') approveDevice(device);
    else if (button.dataset.action) setRevoked(device, !device.revoked);
    return;
  }
  togglePeerExpand(device.public_key_b64);
}

// A redraw's cost as the user meets it: its script with the observers its changes wake (their
// microtasks run before this one), then the style and layout it causes, forced here so that they
// are timed with it; the next frame finds them done. (Timed from an animation frame instead,
// the layout would be missed: a frame that dispatches a pointer move lays out before its
// animation frame callbacks run.)
function measureRedraw(started, rows, changed) {
  // A window hidden in the tray draws no frames: nothing there to lay out ahead of time.
  if (document.visibilityState === 'hidden') return;
  queueMicrotask(() => {
    const script = performance.now() - started;
    el('peersTableBody').getBoundingClientRect();
    const layout = performance.now() - started - script;
    performance.measure('peers-redraw', { start: started, duration: script + layout, detail: { rows, changed, script, layout } });
    // The timeline would keep one entry per poll for the life of the page; observers (the
    // benchmark) have theirs already.
    performance.clearMeasures('peers-redraw');
  });
}

// The metrics rows of open devices, by device id. Each redraw builds the panel anew, inside a
// box laid out on its own whose height follows the panel, so that a poll with a row open lays
// out the panel and not the whole table.
const metricsRows = new Map();
const panelHeights = new ResizeObserver((entries) => {
  for (const { target } of entries) {
    const holder = target.parentElement;
    const height = target.offsetHeight + 'px';
    if (holder && holder.style.height !== height) holder.style.height = height;
  }
});

function metricsRowOf(id, device) {
  let metrics = metricsRows.get(id);
  if (!metrics) {
    const row = document.createElement('tr');
    row.className = 'peer-metrics-row';
    const td = row.insertCell();
    td.colSpan = 7;
    const holder = document.createElement('div');
    holder.className = 'peer-metrics-box';
    td.append(holder);
    metrics = { row, holder };
    metricsRows.set(id, metrics);
  }
  const previous = metrics.holder.firstElementChild;
  if (previous) panelHeights.unobserve(previous);
  const panel = buildPeerMetricsPanel(device, livePeerOf(device));
  metrics.holder.replaceChildren(panel);
  panelHeights.observe(panel);
  return metrics.row;
}

function forgetMetricsRow(id) {
  const panel = metricsRows.get(id).holder.firstElementChild;
  if (panel) panelHeights.unobserve(panel);
  metricsRows.delete(id);
}

export function drawPeersTable() {
  const started = performance.now();
  const body = el('peersTableBody');
  const full = isFullAdmin();
  const devices = filterDevices(lastDevices);
  indexDevices();
  const wanted = [];
  const open = new Set();
  let changed = 0;
  for (const device of devices) {
    const id = String(device.id);
    let view = rowsById.get(id);
    if (!view) {
      view = newDeviceRow(id);
      rowsById.set(id, view);
    }
    if (fillDeviceRow(view, device, full)) changed += 1;
    wanted.push(view.row);
    if (expandedPeers.has(device.public_key_b64)) {
      wanted.push(metricsRowOf(id, device));
      open.add(id);
    }
  }
  for (const id of metricsRows.keys()) if (!open.has(id)) forgetMetricsRow(id);
  placeChildren(body, wanted);
  el('peersEmpty').classList.toggle('hidden', devices.length > 0);
  measureRedraw(started, devices.length, changed);
}

function fillGroupFilter(groups) {
  const select = el('peersGroupFilter');
  const previous = select.value;
  const names = groups.map((g) => g.group_name);
  setOptions(select, [['All Groups', 'all'], ...names.map((n) => [n, n])]);
  const choice = names.includes(previous) ? previous : 'all';
  if (select.value !== choice) select.value = choice;
  fillOptions('deviceGroupOptions', names);
  return names;
}

function fillOptions(listId, names) {
  setOptions(el(listId), names.map((n) => [n, n]));
}

export async function renderPeersView(quiet = false) {
  const open = updatePeersGateUi();
  const full = isFullAdmin();
  el('createSetupKeyBtn').classList.toggle('hidden', !full);
  if (!full) el('deviceDirectoryCard').classList.add('hidden');
  if (!open) return;
  try {
    lastDevices = (await invoke('admin_list_devices', adminArgs())) || [];
    let groupNames = [];
    try {
      groupNames = fillGroupFilter((await invoke('admin_list_groups', adminArgs())) || []);
    } catch {
      // the filter and the suggestions stay as they are
    }
    drawPeersTable();
    if (full) await drawDirectoryCard();
    fillOptions('meshGroupOptions', [...new Set([...accessPolicyGroups.names(), ...groupNames])].sort());
    listLoaded(el('peersContent'));
  } catch (e) {
    if (handleAdminError(e)) return;
    listLoadFailed(el('peersContent'), e, !quiet && 'Failed to load devices: ');
  }
}

// Actions

async function approveDevice(device) {
  try {
    await invoke('admin_update_device', adminArgs({
      deviceId: device.id, deviceName: null, groupName: null, revoked: null, approved: true,
    }));
    showBanner('Approved', 'ok', `'${device.device_name}' can now reach its peers.`);
    renderPeersView();
  } catch (e) {
    showActionFailure(e, 'approve device');
  }
}

async function setRevoked(device, revoked) {
  try {
    await invoke('admin_update_device', adminArgs({
      deviceId: device.id, deviceName: null, groupName: null, revoked, approved: null,
    }));
    renderPeersView();
  } catch (e) {
    showActionFailure(e, 'update device');
  }
}

async function deletePeer(device) {
  if (!(await confirmAction(`Delete peer '${device.device_name}'? This cannot be undone.`, 'Delete'))) return;
  try {
    await invoke('admin_delete_device', adminArgs({ deviceId: device.id }));
    showBanner(named`Peer '${device.device_name}' deleted`, 'ok');
    renderPeersView();
  } catch (e) {
    handleAdminError(e);
    showBanner('Failed to delete peer: ' + errorText(e), 'err');
  }
}

async function requireSignIn(device) {
  const who = device.owner_username || 'its owner';
  const question = `${device.device_name} drops off the mesh until ${who} signs in again from it. Use this for a lost or stolen device.`;
  if (!(await confirmAction(question, 'Require Sign-in'))) return;
  try {
    await invoke('admin_require_device_sign_in', adminArgs({ deviceId: device.id }));
    showBanner(named`${device.device_name} is off the mesh until ${who} signs in again.`, 'ok');
    renderPeersView();
  } catch (e) {
    handleAdminError(e);
    showBanner('Could not require a sign-in: ' + serverMessage(e), 'err');
  }
}

function openEditPeer(device) {
  editingDevice = device;
  el('editPeerName').value = device.device_name;
  el('editPeerGroup').value = device.group_name;
  el('editPeerStatus').textContent = '';
  showModal('editPeerModal');
  el('editPeerName').focus();
}

async function saveEditPeer() {
  const device = editingDevice;
  const deviceName = el('editPeerName').value.trim();
  const groupName = el('editPeerGroup').value.trim();
  const status = el('editPeerStatus');
  if (!device) return;
  const empty = [[el('editPeerName'), deviceName], [el('editPeerGroup'), groupName]].filter(([, v]) => !v).map(([input]) => input);
  if (!checkFields(status, [[empty, empty.length ? 'name and group required' : null]])) return;
  status.textContent = 'saving…';
  try {
    await invoke('admin_update_device', adminArgs({ deviceId: device.id, deviceName, groupName, revoked: null, approved: null }));
    hideModal('editPeerModal');
    showBanner('Peer updated', 'ok');
    renderPeersView();
  } catch (e) {
    status.textContent = '';
    handleAdminError(e);
    showBanner('Failed to update peer: ' + errorText(e), 'err');
  }
}

function peerMenuItems(device) {
  const items = peerConnectItems({ name: device.device_name, ip: device.tunnel_ip, os: device.platform ?? null });
  items.push({ label: 'Ping Peer', action: () => openPingModalFor({ device_name: device.device_name, tunnel_ip: device.tunnel_ip }) });
  items.push({ label: 'Edit Peer', action: () => openEditPeer(device) });
  if (device.owner_username && !signInExpired(device)) {
    items.push({ label: 'Require Sign-in Again', action: () => requireSignIn(device) });
  }
  items.push({ label: 'Delete Peer', danger: true, action: () => deletePeer(device) });
  return items;
}

// Setup keys

function openSetupKeyDialog() {
  el('setupKeyGroup').value = '';
  el('setupKeyPrincipal').value = 'human';
  el('setupKeyMaxUses').value = '';
  el('setupKeyTtlHours').value = '';
  el('setupKeyEphemeral').checked = false;
  el('setupKeyRequiresUser').checked = false;
  // "Require approval" keeps its state from the last time.
  el('setupKeyStatus').textContent = '';
  el('setupKeyForm').classList.remove('hidden');
  el('setupKeyResult').classList.add('hidden');
  el('setupKeyValue').value = '';
  showModal('setupKeyModal');
}

export function readSetupKeyForm() {
  const groupName = el('setupKeyGroup').value.trim() || 'default';
  const usesText = el('setupKeyMaxUses').value.trim();
  const hoursText = el('setupKeyTtlHours').value.trim();
  const maxUses = usesText === '' ? null : parseInt(usesText, 10);
  const ttlSecs = hoursText === '' ? null : Math.round(parseFloat(hoursText) * 3600);
  if (maxUses !== null && (!Number.isFinite(maxUses) || maxUses < 1)) {
    return { error: 'max uses must be a positive number', field: 'setupKeyMaxUses' };
  }
  if (ttlSecs !== null && (!Number.isFinite(ttlSecs) || ttlSecs < 1)) {
    return { error: 'expiry must be a positive number of hours', field: 'setupKeyTtlHours' };
  }
  return {
    args: {
      groupName,
      principalType: el('setupKeyPrincipal').value,
      maxUses,
      ttlSecs,
      requiresApproval: el('setupKeyRequiresApproval').checked,
      requiresUser: el('setupKeyRequiresUser').checked,
      ephemeral: el('setupKeyEphemeral').checked,
    },
  };
}

async function createSetupKey() {
  const status = el('setupKeyStatus');
  const form = readSetupKeyForm();
  if (form.error) {
    checkFields(status, [[el(form.field), form.error]]);
    return;
  }
  status.textContent = 'creating…';
  let created;
  try {
    created = await invoke('admin_create_setup_key', adminArgs(form.args));
  } catch (e) {
    status.textContent = '';
    handleAdminError(e);
    showBanner('Failed to create setup key: ' + errorText(e), 'err');
    return;
  }
  status.textContent = '';
  // The key is shown here only: the server cannot list it again.
  el('setupKeyValue').value = created.key;
  el('setupKeySummary').textContent = [
    'Group ' + created.group_name,
    created.principal_type,
    created.max_uses != null ? created.max_uses + ' use(s) max' : 'unlimited uses',
    created.expires_at != null ? 'expires ' + new Date(created.expires_at * 1000).toLocaleString() : 'never expires',
  ].join(' · ');
  el('setupKeyForm').classList.add('hidden');
  el('setupKeyResult').classList.remove('hidden');
}

let copyResetTimer = null;

async function copySetupKey() {
  const button = el('setupKeyCopyBtn');
  try {
    await navigator.clipboard.writeText(el('setupKeyValue').value);
    button.textContent = 'Copied';
  } catch {
    el('setupKeyValue').select();
    button.textContent = 'Select the text above';
  }
  clearTimeout(copyResetTimer);
  copyResetTimer = setTimeout(() => { button.textContent = 'Copy'; }, COPY_RESET_MS);
}

// Directory groups to mesh groups

async function drawDirectoryCard() {
  const card = el('deviceDirectoryCard');
  try {
    lastGroupMap = (await invoke('admin_list_ldap_group_map', adminArgs())) || [];
  } catch (e) {
    if (!handleAdminError(e)) card.classList.add('hidden');
    return;
  }
  card.classList.remove('hidden');
  // Refreshed every 5 s: an unchanged map keeps its rows.
  const drawn = JSON.stringify(lastGroupMap);
  if (drawn !== drawnGroupMap) {
    drawnGroupMap = drawn;
    drawGroupMapRows();
  }
  const priority = el('deviceDirectoryPriority');
  if (priority.value.trim() === '') {
    const highest = lastGroupMap.reduce((max, e) => Math.max(max, e.priority), 0);
    priority.value = String(lastGroupMap.length ? highest + 10 : 10);
  }
}

let drawnGroupMap = null;

function drawGroupMapRows() {
  const rows = lastGroupMap.map((entry) => {
    const row = document.createElement('tr');
    cell(row, 'mono').append(...directoryNameWords(entry.ldap_group_dn));
    cell(row).append(span('badge group-badge', entry.device_group));
    cell(row).textContent = String(entry.priority);
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'btn btn-small btn-secondary';
    remove.textContent = 'Remove';
    remove.addEventListener('click', () => removeMapping(entry));
    cell(row).append(remove);
    return row;
  });
  el('deviceDirectoryBody').replaceChildren(...rows);
  el('deviceDirectoryEmpty').classList.toggle('hidden', rows.length > 0);
}

function mappingFailure(e, words) {
  el('deviceDirectoryStatus').textContent = '';
  showActionFailure(e, words, serverMessage(e));
}

async function addMapping() {
  const status = el('deviceDirectoryStatus');
  const ldapGroupDn = el('deviceDirectoryDn').value.trim();
  const deviceGroup = el('deviceDirectoryGroup').value.trim();
  const priorityText = el('deviceDirectoryPriority').value.trim();
  const empty = [[el('deviceDirectoryDn'), ldapGroupDn], [el('deviceDirectoryGroup'), deviceGroup]]
    .filter(([, v]) => !v).map(([input]) => input);
  const priorityBad = !/^\d+$/.test(priorityText) || Number(priorityText) < 1;
  if (!checkFields(status, [
    [empty, empty.length ? 'both a directory group and a mesh group are required' : null],
    [el('deviceDirectoryPriority'), priorityBad ? 'priority must be a whole number, 1 or more' : null],
  ])) return;
  status.textContent = 'adding…';
  try {
    await invoke('admin_create_ldap_group_map', adminArgs({ ldapGroupDn, deviceGroup, priority: Number(priorityText) }));
  } catch (e) {
    mappingFailure(e, 'add the mapping');
    return;
  }
  status.textContent = '';
  for (const id of ['deviceDirectoryDn', 'deviceDirectoryGroup', 'deviceDirectoryPriority']) el(id).value = '';
  drawDirectoryCard();
}

async function removeMapping(entry) {
  try {
    await invoke('admin_delete_ldap_group_map', adminArgs({ id: entry.id }));
  } catch (e) {
    mappingFailure(e, 'remove the mapping');
    return;
  }
  drawDirectoryCard();
}

export function wirePeersPage() {
  adminPageLoaders.peers = renderPeersView;
  rowMenuKinds.peer = peerMenuItems;
  peerTableHooks.redraw = drawPeersTable;
  el('peersTableBody').addEventListener('click', onTableClick);
  el('peersSearch').addEventListener('input', drawPeersTable);
  for (const id of ['peersStatusFilter', 'peersGroupFilter']) el(id).addEventListener('change', drawPeersTable);
  el('createSetupKeyBtn').addEventListener('click', openSetupKeyDialog);
  el('setupKeyCreateBtn').addEventListener('click', createSetupKey);
  el('setupKeyCopyBtn').addEventListener('click', copySetupKey);
  el('setupKeyDoneBtn').addEventListener('click', () => hideModal('setupKeyModal'));
  el('setupKeyCloseBtn').addEventListener('click', () => hideModal('setupKeyModal'));
  el('editPeerCloseBtn').addEventListener('click', () => hideModal('editPeerModal'));
  el('editPeerSaveBtn').addEventListener('click', saveEditPeer);
  el('deviceDirectoryAddBtn').addEventListener('click', addMapping);
  el('deviceDirectoryPriority').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') addMapping();
  });
  // A new handshake shows within one poll, without another admin call.
  statusListeners.push(() => {
    if (state.enrolled && state.adminToken && lastDevices.length) drawPeersTable();
  });
}

export function forgetDevices() {
  lastDevices = [];
  rowsById.clear();
}
