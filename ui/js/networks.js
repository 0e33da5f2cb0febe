// The Networks page and a network's detail page: the named groups of Resources, each with
// its Resources, the routing peers that carry them (with failover) and the access policies
// that reach them.
import {
  el, invoke, showBanner, showModal, hideModal, errorText, switchView, activeViewName, LEFT_PAGE, clippedText, textCell, named,
} from './shell.js';
import {
  adminActionFailed, adminArgs, adminPageLoaders, confirmedAdminDelete, handleAdminError, isFullAdmin, listLoadFailed, listLoaded, loadShowingWait,
  renderAdminPage, runAdminAction, updateNetworksGateUi,
} from './admin.js';
import { rowMenuKinds, rowMenuButton } from './rowmenu.js';
import { resourceWebItems } from './diagnostics.js';
import { fillDevicePicker } from './routes.js';
import { openAccessPolicyDialog, policyRows } from './access.js';
import { addressOrNameProblem, checkFields, ipv4Problem, portProblem, requiredProblem } from './checks.js';

const PRIORITY_MAX = 1000;
const PRIORITY_DEFAULT = 100;

let lastNetworks = [];
let lastResources = [];
let lastRoutingPeers = [];
let lastAccessPolicies = [];
let currentNetworkId = null;
let currentTab = 'resources';
let editingNetwork = null; // null when adding
let editingResource = null;

// The four whole-server lists every drawing filters; one failing fails the whole refresh.
async function loadTopology() {
  const [networks, resources, routingPeers, policies] = await Promise.all([
    invoke('admin_list_networks', adminArgs()),
    invoke('admin_list_resources', adminArgs()),
    invoke('admin_list_resource_routing_peers', adminArgs()),
    invoke('admin_list_access_policies', adminArgs()),
  ]);
  lastNetworks = networks || [];
  lastResources = resources || [];
  lastRoutingPeers = routingPeers || [];
  lastAccessPolicies = policies || [];
}

export function networkParts(networkId) {
  const resources = lastResources.filter((r) => r.network_id === networkId);
  const ids = new Set(resources.map((r) => r.id));
  return {
    resources,
    routingPeers: lastRoutingPeers.filter((p) => ids.has(p.resource_id)),
    policies: lastAccessPolicies.filter((p) => (p.destination_resources || []).some((r) => ids.has(r.id))),
  };
}

function span(className, textContent, title) {
  const node = document.createElement('span');
  node.className = className;
  node.textContent = textContent;
  if (title) node.title = title;
  return node;
}

function smallButton(label, className, onClick) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'btn btn-small ' + className;
  button.textContent = label;
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    onClick();
  });
  return button;
}

// The list

function drawNetworksList() {
  const full = isFullAdmin();
  el('addNetworkBtn').classList.toggle('hidden', !full);
  const needle = el('networksSearch').value.trim().toLowerCase();
  const rows = lastNetworks.filter((n) => !needle || n.name.toLowerCase().includes(needle)).map((network) => {
    const parts = networkParts(network.id);
    const row = document.createElement('tr');
    row.className = 'clickable-row';
    row.insertCell().append(clippedText(network.name));
    row.insertCell().textContent = String(parts.resources.length);
    row.insertCell().textContent = String(parts.policies.length);
    row.insertCell().textContent = String(parts.routingPeers.length);
    const open = smallButton('Open', 'btn-secondary', () => openNetwork(network.id));
    open.title = 'Open ' + network.name;
    row.insertCell().append(open);
    const menu = row.insertCell();
    if (full) menu.append(rowMenuButton(network.name, 'network', network));
    row.addEventListener('click', () => openNetwork(network.id));
    return row;
  });
  el('networksTableBody').replaceChildren(...rows);
  const none = lastNetworks.length === 0;
  el('networksEmpty').classList.toggle('hidden', !none);
  el('networksTableCard').classList.toggle('hidden', none);
}

export async function renderNetworksView(quiet = false) {
  if (!updateNetworksGateUi()) return;
  try {
    await loadTopology();
  } catch (e) {
    if (handleAdminError(e)) return;
    listLoadFailed(el('networksContent'), e, !quiet && 'Failed to load networks: ');
    return;
  }
  drawNetworksList();
  listLoaded(el('networksContent'));
}

function showNetworksList() {
  currentNetworkId = null;
  switchView('networks');
  return renderAdminPage('networks');
}

// The detail page

function markNetworksNavItem() {
  for (const item of document.querySelectorAll('.nav-item')) {
    item.classList.toggle('active', item.dataset.view === 'networks');
  }
}

// The page opens with what the list just showed of this network, never another network's
// parts; a slow answer then shows that it waits, like the other admin pages.
export function openNetwork(networkId) {
  currentNetworkId = networkId;
  selectTab('resources');
  switchView('network-detail');
  markNetworksNavItem();
  drawDetail();
  return loadShowingWait(el('networkDetailContent'), () => drawNetworkDetail());
}

function selectTab(tab) {
  currentTab = tab;
  for (const button of document.querySelectorAll('#networkDetailTabs .detail-tab-btn')) {
    const on = button.dataset.tab === tab;
    button.classList.toggle('active', on);
    button.setAttribute('aria-selected', on ? 'true' : 'false');
  }
  for (const [name, id] of [['resources', 'networkTabResources'], ['routing-peers', 'networkTabRoutingPeers'], ['policies', 'networkTabPolicies']]) {
    el(id).classList.toggle('hidden', name !== tab);
  }
}

export async function drawNetworkDetail(quiet = false) {
  if (currentNetworkId === null) return;
  const content = el('networkDetailContent');
  try {
    await loadTopology();
    listLoaded(content);
  } catch (e) {
    // An answer for a page the person has left is not drawn over what they see now.
    if (errorText(e) === LEFT_PAGE) return;
    if (handleAdminError(e)) return; // the gate sends the page back to the list
    listLoadFailed(content, e, !quiet && 'Failed to refresh network: ');
    if (quiet) return;
  }
  if (!drawDetail()) {
    if (activeViewName() === 'network-detail') await showNetworksList();
    else currentNetworkId = null;
  }
}

// Draws the open network from the lists held; false when they do not hold it.
function drawDetail() {
  const network = lastNetworks.find((n) => n.id === currentNetworkId);
  if (!network) return false;
  const full = isFullAdmin();
  el('networkDetailTitle').textContent = network.name;
  el('networkDetailDescription').textContent = network.description ?? '';
  el('addResourceBtn').classList.toggle('hidden', !full);
  el('addRoutingPeerBtn').classList.toggle('hidden', !full);
  el('addNetworkPolicyBtn').classList.toggle('hidden', !full);
  const parts = networkParts(network.id);
  drawResourcesTab(parts.resources, full);
  drawRoutingPeersTab(parts.routingPeers, full);
  drawPoliciesTab(parts.policies);
  return true;
}

function drawResourcesTab(resources, full) {
  const rows = resources.map((resource) => {
    const row = document.createElement('tr');
    row.insertCell().append(clippedText(resource.name));
    const address = row.insertCell();
    address.append(span('mono', resource.address));
    if (resource.is_domain) {
      const resolved = resource.resolved_addresses || [];
      const line = document.createElement('div');
      line.className = 'sub-line';
      if (resolved.length) {
        line.append(span('mono', '→ ' + resolved.join(', '), "What this Resource's routing peers currently resolve the name to"));
      } else {
        line.append(span('amber-text', 'not resolved yet', 'No routing peer has resolved this name. Until one does, nothing routes to it.'));
      }
      address.append(line);
    }
    row.insertCell().append(clippedText(resource.description ?? ''));
    const menu = row.insertCell();
    if (full) menu.append(rowMenuButton(resource.name, 'resource', resource));
    return row;
  });
  el('networkResourcesBody').replaceChildren(...rows);
  el('networkResourcesEmpty').classList.toggle('hidden', rows.length > 0);
}

function drawRoutingPeersTab(routingPeers, full) {
  const body = el('networkRoutingPeersBody');
  // A priority being typed would be lost under a redraw.
  if (body.contains(document.activeElement) && document.activeElement.type === 'number') return;
  const failover = routingPeers.some((p) => p.priority != null);
  el('routingPeersFailoverHint').classList.toggle('hidden', !failover);
  for (const th of document.querySelectorAll('#networkRoutingPeersTable .failover-col')) {
    th.classList.toggle('hidden', !failover);
  }
  const rows = routingPeers.map((peer) => {
    const row = document.createElement('tr');
    textCell(row, peer.resource_name);
    const device = row.insertCell();
    if (peer.online != null) {
      device.append(span('peer-dot' + (peer.online ? ' on' : ''), '', peer.online ? 'Online' : 'Offline'), ' ');
    }
    device.append(peer.device_name);
    const active = row.insertCell();
    active.append(peer.is_active ? span('accent-text', 'Active') : span('muted', 'Standby'));
    if (peer.reachable === false) {
      active.append(' ', span('tag danger', "can't reach it", `This router's health check cannot reach ${peer.resource_name}`));
    } else if (peer.reachable === true) {
      active.title = `Health check: reaching ${peer.resource_name}`;
    }
    if (failover) {
      priorityCell(row.insertCell(), peer, full);
      pinnedCell(row.insertCell(), peer, full);
    }
    const menu = row.insertCell();
    if (full) menu.append(rowMenuButton(`${peer.device_name} for ${peer.resource_name}`, 'routing-peer', peer));
    return row;
  });
  body.replaceChildren(...rows);
  el('networkRoutingPeersEmpty').classList.toggle('hidden', rows.length > 0);
}

function priorityCell(td, peer, full) {
  const shown = String(peer.priority ?? PRIORITY_DEFAULT);
  if (!full) {
    td.textContent = shown;
    return;
  }
  const input = document.createElement('input');
  input.type = 'number';
  input.className = 'input input-narrow';
  input.min = '0';
  input.max = String(PRIORITY_MAX);
  input.step = '1';
  input.value = shown;
  input.setAttribute('aria-label', `Priority of ${peer.device_name} for ${peer.resource_name}`);
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') input.blur();
    if (event.key === 'Escape') {
      input.value = shown;
      input.blur();
    }
  });
  input.addEventListener('change', () => {
    const text = input.value.trim();
    if (!/^\d+$/.test(text) || Number(text) > PRIORITY_MAX) {
      showBanner('Priority must be a whole number from 0 to 1000 - lower is preferred', 'err');
      input.value = shown;
      return;
    }
    if (Number(text) === Number(shown)) return;
    const priority = Number(text);
    updateRoutingPeer(input, peer, { priority, pinned: null },
      `${peer.device_name} now has priority ${priority} for ${peer.resource_name}`);
  });
  td.append(input);
}

function pinnedCell(td, peer, full) {
  const pinned = peer.pinned === true;
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'switch' + (pinned ? ' on' : '');
  button.setAttribute('role', 'switch');
  button.setAttribute('aria-checked', pinned ? 'true' : 'false');
  button.setAttribute('aria-label', `Pin ${peer.device_name} for ${peer.resource_name}`);
  button.title = 'Keep this router active, even while it is offline';
  button.disabled = !full;
  button.append(span('knob', ''));
  button.addEventListener('click', () => {
    const message = pinned
      ? `${peer.device_name} is unpinned - failover chooses the router for ${peer.resource_name} again`
      : `${peer.resource_name} is pinned to ${peer.device_name} - it moves there within a few seconds and stays, even while it is offline`;
    updateRoutingPeer(button, peer, { priority: null, pinned: !pinned }, message);
  });
  td.append(button);
}

async function updateRoutingPeer(control, peer, change, message) {
  control.disabled = true;
  try {
    await invoke('admin_update_resource_routing_peer', adminArgs({ routingPeerId: peer.id, ...change }));
    showBanner(message, 'ok');
  } catch (e) {
    adminActionFailed(e, 'Failed to update routing peer: ');
  }
  control.disabled = false;
  control.blur();
  await drawNetworkDetail(true);
}

// The Access Control page's own table and dialog; a change made from here redraws this page.
function policyOrigin() {
  return { networkId: currentNetworkId, redraw: () => drawNetworkDetail(true) };
}

function drawPoliciesTab(policies) {
  el('networkPoliciesBody').replaceChildren(...policyRows(policies, policyOrigin()));
  el('networkPoliciesEmpty').classList.toggle('hidden', policies.length > 0);
}

// Networks: add, edit, delete

function openNetworkDialog(network) {
  editingNetwork = network;
  el('networkModalTitle').textContent = network ? 'Edit network' : 'Add network';
  el('networkSaveBtn').textContent = network ? 'Save' : 'Create';
  el('networkName').value = network ? network.name : '';
  el('networkDescription').value = network ? network.description ?? '' : '';
  el('networkStatus').textContent = '';
  showModal('networkModal');
  el('networkName').focus();
}

async function saveNetwork() {
  const network = editingNetwork;
  const name = el('networkName').value.trim();
  const description = el('networkDescription').value.trim() || null;
  const status = el('networkStatus');
  if (!checkFields(status, [[el('networkName'), requiredProblem(name, 'name is required')]])) return;
  await runAdminAction({
    status,
    busy: network ? 'saving…' : 'creating…',
    run: () => (network
      ? invoke('admin_update_network', adminArgs({ networkId: network.id, name, description }))
      : invoke('admin_create_network', adminArgs({ name, description }))),
    failPrefix: network ? 'Failed to update network: ' : 'Failed to create network: ',
    modal: 'networkModal',
    done: named`Network '${name}' ${network ? 'updated' : 'created'}`,
    redraw: renderNetworksView,
  });
}

function deleteNetwork(network) {
  return confirmedAdminDelete({
    question: `Delete network '${network.name}'? This deletes all its resources, routing peers, and policies. This cannot be undone.`,
    remove: () => invoke('admin_delete_network', adminArgs({ networkId: network.id })),
    done: named`Network '${network.name}' deleted`,
    failPrefix: 'Failed to delete network: ',
    redraw: renderNetworksView,
  });
}

// Resources: add, edit, delete

function openResourceDialog(resource) {
  editingResource = resource;
  el('resourceModalTitle').textContent = resource ? 'Edit resource' : 'Add resource';
  el('resourceSaveBtn').textContent = resource ? 'Save' : 'Create';
  el('resourceName').value = resource ? resource.name : '';
  el('resourceAddress').value = resource ? resource.address : '';
  el('resourceDescription').value = resource ? resource.description ?? '' : '';
  el('resourceHealthAddress').value = resource ? resource.health_check_address ?? '' : '';
  el('resourceHealthPort').value = resource && resource.health_check_port != null ? String(resource.health_check_port) : '';
  el('resourceStatus').textContent = '';
  showModal('resourceModal');
  el('resourceName').focus();
}

// The dialog's values, or {error} with the first check that fails.
export function readResourceForm() {
  const name = el('resourceName').value.trim();
  const address = el('resourceAddress').value.trim();
  const healthAddress = el('resourceHealthAddress').value.trim();
  const portText = el('resourceHealthPort').value.trim();
  if (!name) return { error: 'name is required', field: 'resourceName' };
  if (!address) return { error: 'address is required', field: 'resourceAddress' };
  if (portText !== '' && portProblem(portText)) {
    return { error: 'health-check port must be 1-65535', field: 'resourceHealthPort' };
  }
  if (portText !== '' && !healthAddress) return { error: 'a health-check port needs an address', field: 'resourceHealthAddress' };
  return {
    args: {
      name,
      address,
      description: el('resourceDescription').value.trim() || null,
      healthCheckAddress: healthAddress || null,
      healthCheckPort: portText === '' ? null : Number(portText),
    },
  };
}

async function saveResource() {
  const resource = editingResource;
  const status = el('resourceStatus');
  const form = readResourceForm();
  if (form.error) {
    checkFields(status, [[el(form.field), form.error]]);
    return;
  }
  const health = form.args.healthCheckAddress;
  // The routing peers check an IPv4 address only: a name or a network there is never reached.
  if (!checkFields(status, [
    [el('resourceAddress'), addressOrNameProblem(form.args.address)],
    [el('resourceHealthAddress'), health ? ipv4Problem(health) : null],
  ])) return;
  await runAdminAction({
    status,
    busy: resource ? 'saving…' : 'creating…',
    run: () => (resource
      ? invoke('admin_update_resource', adminArgs({ resourceId: resource.id, ...form.args }))
      : invoke('admin_create_resource', adminArgs({ networkId: currentNetworkId, ...form.args }))),
    failPrefix: resource ? 'Failed to update resource: ' : 'Failed to create resource: ',
    modal: 'resourceModal',
    done: named`Resource '${form.args.name}' ${resource ? 'updated' : 'created'}`,
    redraw: drawNetworkDetail,
  });
}

function deleteResource(resource) {
  return confirmedAdminDelete({
    question: `Delete resource '${resource.name}'? This cannot be undone.`,
    remove: () => invoke('admin_delete_resource', adminArgs({ resourceId: resource.id })),
    done: named`Resource '${resource.name}' deleted`,
    failPrefix: 'Failed to delete resource: ',
    redraw: drawNetworkDetail,
  });
}

// Routing peers: add, activate, remove

function openRoutingPeerDialog() {
  const resources = networkParts(currentNetworkId).resources;
  const select = el('routingPeerResource');
  if (resources.length === 0) select.replaceChildren(new Option('No resources yet - add one first', ''));
  else select.replaceChildren(...resources.map((r) => new Option(`${r.name} (${r.address})`, String(r.id))));
  el('routingPeerStatus').textContent = '';
  showModal('routingPeerModal');
  fillDevicePicker(el('routingPeerDevice'));
}

async function addRoutingPeer() {
  const status = el('routingPeerStatus');
  const resourceText = el('routingPeerResource').value;
  const deviceId = el('routingPeerDevice').value;
  if (!checkFields(status, [
    [el('routingPeerResource'), requiredProblem(resourceText, 'select a resource')],
    [el('routingPeerDevice'), requiredProblem(deviceId, 'select a device')],
  ])) return;
  await runAdminAction({
    status,
    busy: 'adding…',
    run: () => invoke('admin_create_resource_routing_peer', adminArgs({ resourceId: Number(resourceText), deviceId })),
    failPrefix: 'Failed to add routing peer: ',
    modal: 'routingPeerModal',
    done: 'Routing peer added',
    redraw: drawNetworkDetail,
  });
}

async function activateRoutingPeer(peer) {
  try {
    await invoke('admin_activate_resource_routing_peer', adminArgs({ routingPeerId: peer.id, resourceId: peer.resource_id }));
    showBanner(named`${peer.device_name} is now the active routing peer for ${peer.resource_name}`, 'ok');
  } catch (e) {
    adminActionFailed(e, 'Failed to activate routing peer: ');
  }
  drawNetworkDetail();
}

function removeRoutingPeer(peer) {
  return confirmedAdminDelete({
    question: `Remove ${peer.device_name} as a routing peer for ${peer.resource_name}?`,
    confirmLabel: 'Remove',
    remove: () => invoke('admin_delete_resource_routing_peer', adminArgs({ routingPeerId: peer.id })),
    done: 'Routing peer removed',
    failPrefix: 'Failed to remove routing peer: ',
    redraw: drawNetworkDetail,
  });
}

function routingPeerMenuItems(peer) {
  const remove = { label: 'Remove Routing Peer', danger: true, action: () => removeRoutingPeer(peer) };
  if (peer.is_active) return [remove];
  return [{ label: 'Activate Routing Peer', action: () => activateRoutingPeer(peer) }, remove];
}

// The detail page has no gate of its own: when the list's content is hidden by its gate (the
// session ended, or another profile became active), the detail page gives way to the list,
// which shows the sign-in card.
function followNetworksGate() {
  new MutationObserver(() => {
    if (!el('networksContent').classList.contains('hidden') || activeViewName() !== 'network-detail') return;
    currentNetworkId = null;
    switchView('networks');
  }).observe(el('networksContent'), { attributes: true, attributeFilter: ['class'] });
}

export function wireNetworksPages() {
  followNetworksGate();
  adminPageLoaders.networks = renderNetworksView;
  adminPageLoaders.networkDetail = drawNetworkDetail;
  rowMenuKinds.network = (network) => [
    { label: 'Edit Network', action: () => openNetworkDialog(network) },
    { label: 'Delete Network', danger: true, action: () => deleteNetwork(network) },
  ];
  rowMenuKinds.resource = (resource) => [
    ...resourceWebItems(resource),
    { label: 'Edit Resource', action: () => openResourceDialog(resource) },
    { label: 'Delete Resource', danger: true, action: () => deleteResource(resource) },
  ];
  rowMenuKinds['routing-peer'] = routingPeerMenuItems;
  el('networksSearch').addEventListener('input', drawNetworksList);
  el('addNetworkBtn').addEventListener('click', () => openNetworkDialog(null));
  el('networkSaveBtn').addEventListener('click', saveNetwork);
  el('networkCloseBtn').addEventListener('click', () => hideModal('networkModal'));
  el('networkDetailBack').addEventListener('click', showNetworksList);
  for (const button of document.querySelectorAll('#networkDetailTabs .detail-tab-btn')) {
    button.addEventListener('click', () => selectTab(button.dataset.tab));
  }
  el('addResourceBtn').addEventListener('click', () => openResourceDialog(null));
  el('resourceSaveBtn').addEventListener('click', saveResource);
  el('resourceCloseBtn').addEventListener('click', () => hideModal('resourceModal'));
  el('addRoutingPeerBtn').addEventListener('click', openRoutingPeerDialog);
  el('routingPeerAddBtn').addEventListener('click', addRoutingPeer);
  el('routingPeerCloseBtn').addEventListener('click', () => hideModal('routingPeerModal'));
  el('addNetworkPolicyBtn').addEventListener('click', () => openAccessPolicyDialog(null, policyOrigin()));
}
