// The Workload Services page: the catalogue of named services that SDK workloads dial by name,
// and the grants that decide who may resolve them. Not part of the live refresh: a redraw
// would reset the inline forms.
import { el, invoke, textCell } from './shell.js';
import { checkFields, requiredProblem } from './checks.js';
import {
  adminArgs, adminPageLoaders, handleAdminError, isFullAdmin, listLoadFailed, listLoaded, runAdminAction, updateWorkloadsGateUi,
} from './admin.js';

const PORT_MAX = 65535;

let lastWorkloadServices = [];

function span(className, textContent) {
  const node = document.createElement('span');
  if (className) node.className = className;
  node.textContent = textContent;
  return node;
}

export function grantText(grant) {
  let text = `${grant.source_group} / ${grant.source_workload || 'any workload'}`;
  if (grant.tools && grant.tools.length) text += ' · tools: ' + grant.tools.join(',');
  return text;
}

function grantBadge(grant, full) {
  const badge = span('grant-badge', grantText(grant));
  if (full) {
    const revoke = document.createElement('button');
    revoke.type = 'button';
    revoke.className = 'link-btn';
    revoke.textContent = ' x';
    revoke.setAttribute('aria-label', 'Revoke this grant');
    revoke.addEventListener('click', () => revokeGrant(grant));
    badge.append(revoke);
  }
  return badge;
}

function drawServices() {
  const full = isFullAdmin();
  el('workloadsTableBody').replaceChildren(...lastWorkloadServices.map((service) => {
    const row = document.createElement('tr');
    textCell(row, service.name);
    const host = row.insertCell();
    if (service.host_device_name) host.textContent = service.host_device_name;
    else host.append(span('muted', '(unassigned - resolves to nothing)'));
    row.insertCell().textContent = String(service.port);
    const grants = row.insertCell();
    if (service.grants.length) grants.append(...service.grants.map((g) => grantBadge(g, full)));
    else grants.append(span('muted', 'none - reachable by nobody'));
    const remove = row.insertCell();
    if (full) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'btn btn-small btn-danger';
      button.textContent = '✕';
      button.title = 'Delete service (its grants go with it)';
      button.setAttribute('aria-label', 'Delete service ' + service.name);
      button.addEventListener('click', () => deleteService(service));
      remove.append(button);
    }
    return row;
  }));
  el('workloadsEmpty').classList.toggle('hidden', lastWorkloadServices.length > 0);
}

function fillSelect(id, options) {
  const select = el(id);
  const previous = select.value;
  select.replaceChildren(...options.map(([label, value]) => new Option(label, value)));
  if (options.some(([, value]) => value === previous)) select.value = previous;
}

export async function renderWorkloadsView(quiet = false) {
  const open = updateWorkloadsGateUi();
  const full = open && isFullAdmin();
  el('workloadAddServiceCard').classList.toggle('hidden', !full);
  el('workloadAddGrantCard').classList.toggle('hidden', !full);
  if (!open) return;
  try {
    const [services, devices, groups] = await Promise.all([
      invoke('admin_list_workload_services', adminArgs()),
      invoke('admin_list_devices', adminArgs()),
      invoke('admin_list_groups', adminArgs()),
    ]);
    lastWorkloadServices = services || [];
    drawServices();
    fillSelect('workloadServiceHost', (devices || []).filter((d) => !d.revoked)
      .map((d) => [`${d.device_name} (${d.tunnel_ip})`, d.id]));
    fillSelect('workloadGrantService', [...lastWorkloadServices]
      .sort((a, b) => a.name.localeCompare(b.name))
      .map((s) => [s.name, String(s.id)]));
    fillSelect('workloadGrantGroup', (groups || []).map((g) => [`${g.group_name} (${g.device_count} devices)`, g.group_name]));
    listLoaded(el('workloadsContent'));
  } catch (e) {
    if (handleAdminError(e)) return;
    listLoadFailed(el('workloadsContent'), e, !quiet && 'Failed to load workload services: ');
  }
}

const redrawWorkloads = () => renderWorkloadsView().catch(() => {});

// The port field: a base-10 whole number from 1 to 65535, or null.
export function parsePort(text) {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const port = Number(t);
  return port >= 1 && port <= PORT_MAX ? port : null;
}

async function addService() {
  const status = el('workloadServiceStatus');
  const name = el('workloadServiceName').value.trim();
  const port = parsePort(el('workloadServicePort').value);
  if (!checkFields(status, [
    [el('workloadServiceName'), requiredProblem(name, 'name required')],
    [el('workloadServicePort'), port === null ? 'port must be 1-65535' : null],
  ])) return;
  const hostDeviceId = el('workloadServiceHost').value || null;
  await runAdminAction({
    status,
    busy: 'adding…',
    run: async () => {
      await invoke('admin_create_workload_service', adminArgs({ name, hostDeviceId, port }));
      el('workloadServiceName').value = '';
      el('workloadServicePort').value = '';
    },
    failPrefix: 'Failed to add service: ',
    redraw: redrawWorkloads,
  });
}

async function addGrant() {
  const status = el('workloadGrantStatus');
  const serviceText = el('workloadGrantService').value;
  const sourceGroup = el('workloadGrantGroup').value;
  if (!checkFields(status, [
    [el('workloadGrantService'), requiredProblem(serviceText, 'create a service first')],
    [el('workloadGrantGroup'), requiredProblem(sourceGroup, 'group required')],
  ])) return;
  const sourceWorkload = el('workloadGrantWorkload').value.trim() || null;
  const tools = el('workloadGrantTools').value.split(',').map((t) => t.trim()).filter(Boolean);
  await runAdminAction({
    status,
    busy: 'granting…',
    run: async () => {
      await invoke('admin_create_workload_grant', adminArgs({ serviceId: Number(serviceText), sourceGroup, sourceWorkload, tools }));
      el('workloadGrantWorkload').value = '';
      el('workloadGrantTools').value = '';
    },
    failPrefix: 'Failed to add grant: ',
    redraw: redrawWorkloads,
  });
}

// Neither a grant's revocation nor a service's deletion asks first: the catalogue is edited
// inline, like its forms.
function revokeGrant(grant) {
  return runAdminAction({
    run: () => invoke('admin_delete_workload_grant', adminArgs({ grantId: grant.id })),
    failPrefix: 'Failed to revoke grant: ',
    redraw: redrawWorkloads,
  });
}

function deleteService(service) {
  return runAdminAction({
    run: () => invoke('admin_delete_workload_service', adminArgs({ id: service.id })),
    failPrefix: 'Failed to delete service: ',
    redraw: redrawWorkloads,
  });
}

export function wireWorkloadsPage() {
  adminPageLoaders.workloads = renderWorkloadsView;
  el('workloadAddServiceBtn').addEventListener('click', addService);
  el('workloadAddGrantBtn').addEventListener('click', addGrant);
}
