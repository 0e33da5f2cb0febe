// The Access Control page: access policies (who may reach whom, one way or both, for which
// protocol and ports, behind which posture checks) and the posture checks themselves. The
// policies table and the policy dialog also serve a network's Policies tab.
import { el, invoke, showBanner, showModal, hideModal, confirmAction, errorText, clippedText, named } from './shell.js';
import {
  adminArgs, adminPageLoaders, confirmedAdminDelete, handleAdminError, isFullAdmin, listLoadFailed, listLoaded,
  runAdminAction, serverMessage, updateAccessGateUi,
} from './admin.js';
import { rowMenuKinds, rowMenuButton } from './rowmenu.js';
import { accessPolicyGroups } from './peers.js';
import {
  addressOrNetworkProblem, checkFields, listProblem, portProblem, portRangeProblem, requiredProblem, versionProblem,
} from './checks.js';

const PORT_MAX = 65535;
const OS_NAMES = { windows: 'Windows', macos: 'macOS', linux: 'Linux' };
const OS_ORDER = ['windows', 'macos', 'linux'];

let lastAccessPolicies = [];
let lastPostureChecks = [];
let serverHasPosture = true;
let currentAccessTab = 'ac-policies';
let lastResources = [];

// The policy dialog's working state.
let accessPolicyDraft = { sources: [], destGroups: [], destResources: [], postureChecks: [] };
let editingAccessPolicy = null;
// Where the dialog was opened from: null for this page, or {networkId, redraw} for a network's
// Policies tab, which is drawn again after a change.
let policyOrigin = null;
// The direction the user chose, kept while a Resources-only destination forces one way.
let chosenDirection = 'both';

let editingPostureCheck = null;

function span(className, textContent, title) {
  const node = document.createElement('span');
  if (className) node.className = className;
  node.textContent = textContent;
  if (title) node.title = title;
  return node;
}

export function resourceLabel(resource) {
  return resource.network_name + ' / ' + resource.name;
}

function redrawOrigin(origin) {
  if (origin?.redraw) Promise.resolve(origin.redraw()).catch(() => {});
  else renderAccessView().catch(() => {});
}

// Policies table

// Default policies first, then by name; a stable sort, so a refresh never reshuffles rows.
export function sortPolicies(policies) {
  return [...policies].sort((a, b) => {
    if (a.is_default !== b.is_default) return a.is_default ? -1 : 1;
    return a.name.localeCompare(b.name);
  });
}

export function policySummary(policy) {
  const src = policy.sources.join(', ');
  const dst = [...policy.destination_groups, ...policy.destination_resources.map(resourceLabel)].join(', ');
  if (src === dst) return `Devices in ${src} can reach each other`;
  if (policy.direction === 'both') return `${src} and ${dst} can reach each other`;
  return `${src} can start connections to ${dst}`;
}

export function policyPortsText(policy) {
  if (policy.protocol === 'icmp') return '-';
  if (policy.protocol !== 'tcp' && policy.protocol !== 'udp') return 'All';
  if (!policy.ports.length) return 'All';
  return policy.ports.map((p) => (p.start === p.end ? String(p.start) : `${p.start}-${p.end}`)).join(', ');
}

function policyMatches(policy, needle) {
  const fields = [
    policy.name, policy.description || '', ...policy.sources, ...policy.destination_groups,
    ...policy.destination_resources.map(resourceLabel),
  ];
  return fields.some((f) => f.toLowerCase().includes(needle));
}

function filterPolicies(policies) {
  const needle = el('accessSearch').value.trim().toLowerCase();
  const wanted = el('accessStateFilter').value;
  return policies.filter((p) =>
    (!needle || policyMatches(p, needle)) &&
    (wanted === 'all' || (wanted === 'active' ? p.enabled : !p.enabled)));
}

function setSwitch(sw, on) {
  sw.classList.toggle('on', on);
  sw.setAttribute('aria-checked', on ? 'true' : 'false');
}

function policySwitch(policy, origin) {
  const sw = document.createElement('button');
  sw.type = 'button';
  sw.className = 'switch';
  sw.setAttribute('role', 'switch');
  sw.setAttribute('aria-label', 'Active: ' + policy.name);
  sw.append(span('knob', ''));
  setSwitch(sw, policy.enabled);
  sw.disabled = !isFullAdmin();
  sw.addEventListener('click', (event) => {
    event.stopPropagation();
    setPolicyEnabled(policy, !policy.enabled, origin, sw);
  });
  return sw;
}

function policyNameCell(td, policy) {
  td.append(clippedText(policy.name, 'policy-name'));
  const unenforced = policy.unenforced_devices;
  if (unenforced.length) {
    const names = unenforced.map((d) => d.device_name).join(', ');
    td.append(' ', span('badge warn', '⚠ ' + unenforced.length,
      `${unenforced.length} device(s) run a Tarnwick version that can't enforce this policy yet, and treat it as open both ways until they update: ${names}`));
  }
  td.append(clippedText(policy.description || policySummary(policy), 'sub-line'));
  for (const check of policy.posture_checks) {
    td.append(span('chip', '✓ ' + check.name, 'Posture check: devices in the source groups must pass it'));
  }
}

// The rows of the policies table, in order; origin as for the dialog.
export function policyRows(policies, origin = null) {
  const full = isFullAdmin();
  return sortPolicies(policies).map((policy) => {
    const row = document.createElement('tr');
    if (!policy.enabled) row.className = 'row-dimmed';
    policyNameCell(row.insertCell(), policy);
    row.insertCell().append(policySwitch(policy, origin));
    row.insertCell().append(...policy.sources.map((g) => span('chip', g)));
    row.insertCell().append(policy.direction === 'both'
      ? span('', '⟷ Both ways', 'Either side may start connections')
      : span('', '→ One way', 'Only the sources may start connections; the destinations can only answer'));
    row.insertCell().append(
      ...policy.destination_groups.map((g) => span('chip', g)),
      ...policy.destination_resources.map((r) => span('chip resource-chip', resourceLabel(r), r.address)));
    row.insertCell().textContent = policy.protocol.toUpperCase();
    row.insertCell().textContent = policyPortsText(policy);
    const menu = row.insertCell();
    if (full) menu.append(rowMenuButton(policy.name, 'access-policy', { policy, origin }));
    return row;
  });
}

function drawPoliciesTable() {
  el('accessPoliciesBody').replaceChildren(...policyRows(filterPolicies(lastAccessPolicies)));
  el('accessPoliciesEmpty').classList.toggle('hidden', lastAccessPolicies.length > 0);
}

export async function setPolicyEnabled(policy, enabled, origin = null, sw = null) {
  if (!enabled && policy.is_default) {
    const question = 'Switch off the Default policy? Devices in the default group will stop reaching each other until it is switched back on.';
    if (!(await confirmAction(question, 'Switch off'))) return;
  }
  if (sw) {
    setSwitch(sw, enabled);
    sw.classList.add('pending');
    sw.disabled = true;
  }
  try {
    await invoke('admin_set_access_policy_enabled', adminArgs({ policyId: policy.id, enabled }));
  } catch (e) {
    if (sw) {
      setSwitch(sw, !enabled);
      sw.classList.remove('pending');
      sw.disabled = false;
    }
    handleAdminError(e);
    showBanner('Failed to change the policy: ' + errorText(e), 'err');
    return;
  }
  showBanner(named`Policy '${policy.name}' switched ${enabled ? 'on' : 'off'}`, 'ok');
  redrawOrigin(origin);
}

export async function deletePolicy(policy, origin = null) {
  const question = policy.is_default
    ? 'Delete the Default policy? Devices in the default group will stop reaching each other.'
    : `Delete policy '${policy.name}'? Its devices stop reaching each other unless another policy allows it.`;
  await confirmedAdminDelete({
    question,
    remove: () => invoke('admin_delete_access_policy', adminArgs({ policyId: policy.id })),
    failPrefix: 'Failed to delete the policy: ',
    done: named`Policy '${policy.name}' deleted`,
    redraw: () => redrawOrigin(origin),
    redrawAfterFailure: false,
  });
}

function policyMenuItems({ policy, origin }) {
  return [
    { label: 'Edit Policy', action: () => openAccessPolicyDialog(policy, origin) },
    { label: policy.enabled ? 'Switch Off' : 'Switch On', action: () => setPolicyEnabled(policy, !policy.enabled, origin) },
    { label: 'Delete Policy', danger: true, action: () => deletePolicy(policy, origin) },
  ];
}

// Posture checks table

function osName(os) {
  return OS_NAMES[os] ?? os;
}

function programName(process) {
  const path = [process.windows_path, process.macos_path, process.linux_path].find((p) => p) || '';
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1];
}

export function postureConditions(check) {
  const out = [];
  if (check.min_client_version) out.push('Tarnwick ≥ ' + check.min_client_version);
  if (check.network_action === 'allow') out.push('Only on ' + check.ranges.join(', '));
  else if (check.network_action === 'block') out.push('Not on ' + check.ranges.join(', '));
  for (const rule of check.os_rules) {
    const os = osName(rule.os);
    if (!rule.allowed) out.push('No ' + os);
    else if (rule.min_version) out.push(`${os} ≥ ${rule.min_version}`);
    else out.push(os + ' any version');
  }
  for (const process of check.processes) out.push('Runs ' + programName(process));
  return out;
}

function drawPostureTable() {
  const full = isFullAdmin();
  const rows = lastPostureChecks.map((check) => {
    const row = document.createElement('tr');
    const name = row.insertCell();
    name.append(clippedText(check.name, 'policy-name'));
    if (check.description) name.append(clippedText(check.description, 'sub-line'));
    row.insertCell().append(...postureConditions(check).map((c) => span('chip', c)));
    const required = row.insertCell();
    if (check.policies.length) required.append(...check.policies.map((p) => span('chip', p.name)));
    else required.append(span('muted', 'No policy yet'));
    const failing = row.insertCell();
    const devices = check.failing_devices;
    if (devices.length) {
      failing.append(
        span('badge warn', '⚠ ' + devices.length, devices.map((d) => `${d.device_name} ${d.reason}`).join('\n')),
        ' ', span('', devices.map((d) => d.device_name).join(', ')));
    } else {
      failing.textContent = check.policies.length ? 'None' : '-';
    }
    const menu = row.insertCell();
    if (full) menu.append(rowMenuButton(check.name, 'posture-check', check));
    return row;
  });
  el('postureChecksBody').replaceChildren(...rows);
  el('postureChecksEmpty').classList.toggle('hidden', rows.length > 0);
}

// The posture checks: a server without them says so, and every other failure but an ended
// session leaves the list empty.
async function refreshPostureChecks() {
  try {
    lastPostureChecks = (await invoke('admin_list_posture_checks', adminArgs())) || [];
    serverHasPosture = true;
  } catch (e) {
    const text = errorText(e);
    if (text.startsWith('UNAUTHORIZED')) throw e;
    if (text.includes('predates posture checks')) serverHasPosture = false;
    lastPostureChecks = [];
  }
}

// Page

function showAccessTab(tab) {
  currentAccessTab = tab;
  for (const button of document.querySelectorAll('[data-access-tab]')) {
    const on = button.dataset.accessTab === tab;
    button.classList.toggle('active', on);
    button.setAttribute('aria-selected', on ? 'true' : 'false');
  }
  for (const id of ['ac-policies', 'ac-posture']) el(id).classList.toggle('hidden', id !== tab);
  updateAccessButtons();
}

function updateAccessButtons() {
  const full = isFullAdmin();
  el('addAccessPolicyBtn').classList.toggle('hidden', !(full && currentAccessTab === 'ac-policies'));
  el('addPostureCheckBtn').classList.toggle('hidden', !(full && currentAccessTab === 'ac-posture' && serverHasPosture));
  el('postureOldServer').classList.toggle('hidden', serverHasPosture);
  el('postureContent').classList.toggle('hidden', !serverHasPosture);
}

export async function renderAccessView(quiet = false) {
  showAccessTab(currentAccessTab);
  if (!updateAccessGateUi()) return;
  try {
    const [policies] = await Promise.all([invoke('admin_list_access_policies', adminArgs()), refreshPostureChecks()]);
    lastAccessPolicies = policies || [];
    drawPoliciesTable();
    drawPostureTable();
    updateAccessGateUi();
    updateAccessButtons();
    listLoaded(el('accessContent'));
  } catch (e) {
    if (handleAdminError(e)) return;
    listLoadFailed(el('accessContent'), e, !quiet && 'Failed to load access policies: ');
  }
}

// Policy dialog

function policyGroupNames() {
  const names = new Set();
  for (const p of lastAccessPolicies) for (const g of [...p.sources, ...p.destination_groups]) names.add(g);
  return [...names];
}

async function loadGroupSuggestions() {
  let groups = [];
  try {
    groups = ((await invoke('admin_list_groups', adminArgs())) || []).map((g) => g.group_name);
  } catch (e) {
    handleAdminError(e);
  }
  const all = [...new Set([...policyGroupNames(), ...groups])].sort();
  el('meshGroupOptions').replaceChildren(...all.map((n) => new Option(n, n)));
}

async function loadDialogResources() {
  try {
    lastResources = (await invoke('admin_list_resources', adminArgs())) || [];
  } catch (e) {
    handleAdminError(e);
  }
}

async function loadDialogPostureChecks() {
  try {
    await refreshPostureChecks();
  } catch {
    // the picker keeps what it had
  }
}

function knownResourceLabel(id) {
  const known = lastResources.find((r) => r.id === id) ||
    editingAccessPolicy?.destination_resources.find((r) => r.id === id);
  return known ? resourceLabel(known) : `? / Resource ${id}`;
}

function knownCheckName(id) {
  const known = lastPostureChecks.find((c) => c.id === id) ||
    editingAccessPolicy?.posture_checks.find((c) => c.id === id);
  return known ? known.name : 'Check ' + id;
}

function chip(text, kind, onRemove) {
  const node = span('chip', text);
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'chip-remove';
  remove.textContent = '×';
  remove.setAttribute('aria-label', `Remove ${kind} ${text}`);
  remove.addEventListener('click', onRemove);
  node.append(remove);
  return node;
}

function drawChips(boxId, key, kind, label) {
  el(boxId).replaceChildren(...accessPolicyDraft[key].map((item) => chip(label(item), kind, () => {
    accessPolicyDraft[key] = accessPolicyDraft[key].filter((x) => x !== item);
    drawPolicyDraft();
  })));
}

function drawResourcePicker() {
  const picker = el('accessPolicyResourcePicker');
  if (!lastResources.length) {
    picker.replaceChildren(new Option('No Resources yet - add them under Networks', ''));
    picker.disabled = true;
    return;
  }
  const byNetwork = new Map();
  for (const r of lastResources) {
    if (!byNetwork.has(r.network_id)) byNetwork.set(r.network_id, { name: r.network_name, resources: [] });
    if (!accessPolicyDraft.destResources.includes(r.id)) byNetwork.get(r.network_id).resources.push(r);
  }
  const originId = policyOrigin?.networkId;
  const networks = [...byNetwork.entries()].sort(([idA, a], [idB, b]) => {
    if ((idA === originId) !== (idB === originId)) return idA === originId ? -1 : 1;
    return a.name.localeCompare(b.name);
  });
  const groups = [];
  for (const [, network] of networks) {
    if (!network.resources.length) continue;
    const group = document.createElement('optgroup');
    group.label = network.name;
    group.append(...network.resources.map((r) => new Option(`${r.name} (${r.address})`, String(r.id))));
    groups.push(group);
  }
  picker.replaceChildren(new Option('Add a Resource…', ''), ...groups);
  picker.disabled = false;
}

function drawPosturePicker() {
  const picker = el('accessPolicyPosturePicker');
  if (!lastPostureChecks.length) {
    picker.replaceChildren(new Option('No posture checks yet - create them on the Posture Checks tab', ''));
    picker.disabled = true;
    return;
  }
  const offered = lastPostureChecks.filter((c) => !accessPolicyDraft.postureChecks.includes(c.id));
  picker.replaceChildren(new Option('Add a posture check…', ''), ...offered.map((c) => {
    const conditions = postureConditions(c);
    return new Option(conditions.length ? `${c.name} (${conditions.join('; ')})` : c.name, String(c.id));
  }));
  picker.disabled = offered.length === 0;
}

function directionHint() {
  const draft = accessPolicyDraft;
  const resourcesOnly = draft.destGroups.length === 0 && draft.destResources.length > 0;
  let hint;
  if (resourcesOnly) hint = 'A Resource never starts connections back, so a policy to Resources only is one way.';
  else if (el('accessPolicyDirection').value === 'both') hint = 'Devices on either side may start connections to the other.';
  else hint = 'Only the sources may start connections; the destinations can answer but not start their own. Devices on an older Tarnwick version treat it as both ways until they update.';
  if (draft.destResources.length) hint += " Reaching a Resource does not open the routing peer's own services - that needs a policy to its group.";
  return hint;
}

// The dialog's shape follows its content: ports for tcp and udp only, and one way for a
// policy whose only destinations are Resources.
function applyPolicyShape() {
  const protocol = el('accessPolicyProtocol').value;
  el('accessPolicyPortsBlock').classList.toggle('hidden', protocol !== 'tcp' && protocol !== 'udp');
  const direction = el('accessPolicyDirection');
  const forced = accessPolicyDraft.destGroups.length === 0 && accessPolicyDraft.destResources.length > 0;
  direction.value = forced ? 'one' : chosenDirection;
  direction.disabled = forced;
  el('accessPolicyDirectionHint').textContent = directionHint();
  el('accessPolicyPostureBlock').classList.toggle('hidden', !serverHasPosture);
}

function drawPolicyDraft() {
  drawChips('accessPolicySourcesChips', 'sources', 'source', (g) => g);
  drawChips('accessPolicyDestGroupsChips', 'destGroups', 'destination group', (g) => g);
  drawChips('accessPolicyResourcesChips', 'destResources', 'Resource', knownResourceLabel);
  drawChips('accessPolicyPostureChips', 'postureChecks', 'posture check', knownCheckName);
  drawResourcePicker();
  drawPosturePicker();
  applyPolicyShape();
}

function addPortRow(start = '', end = '') {
  const row = document.createElement('div');
  row.className = 'port-row';
  const first = document.createElement('input');
  const last = document.createElement('input');
  for (const [input, placeholder, value, label] of [[first, 'e.g. 22', start, 'First port'], [last, 'same', end, 'Last port']]) {
    input.type = 'number';
    input.min = '1';
    input.max = String(PORT_MAX);
    input.className = 'input mono port-first';
    input.placeholder = placeholder;
    input.value = value;
    input.setAttribute('aria-label', label);
  }
  last.className = 'input mono port-last';
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'chip-remove';
  remove.textContent = '×';
  remove.setAttribute('aria-label', 'Remove port row');
  remove.addEventListener('click', () => row.remove());
  row.append(first, span('', 'to'), last, remove);
  el('accessPolicyPortRows').append(row);
}

// Opens the dialog for a new policy (null) or to edit one; origin: null for this page, or
// {networkId, redraw} from a network's Policies tab.
export function openAccessPolicyDialog(policy, origin = null) {
  editingAccessPolicy = policy;
  policyOrigin = origin;
  accessPolicyDraft = {
    sources: policy ? [...policy.sources] : [],
    destGroups: policy ? [...policy.destination_groups] : [],
    destResources: policy ? policy.destination_resources.map((r) => r.id) : [],
    postureChecks: policy ? policy.posture_checks.map((c) => c.id) : [],
  };
  chosenDirection = policy?.direction === 'one' ? 'one' : 'both';
  el('accessPolicyTitle').textContent = policy ? 'Edit policy' : 'Add policy';
  el('accessPolicySubmitBtn').textContent = policy ? 'Save' : 'Create';
  el('accessPolicyName').value = policy?.name ?? '';
  el('accessPolicyDescription').value = policy?.description ?? '';
  el('accessPolicySourcesInput').value = '';
  el('accessPolicyDestGroupsInput').value = '';
  el('accessPolicyProtocol').value = policy?.protocol ?? 'all';
  el('accessPolicyEnabled').checked = policy ? policy.enabled : true;
  el('accessPolicyStatus').textContent = '';
  el('accessPolicyPortRows').replaceChildren();
  if (policy && (policy.protocol === 'tcp' || policy.protocol === 'udp')) {
    for (const p of policy.ports) addPortRow(String(p.start), p.end === p.start ? '' : String(p.end));
  }
  drawPolicyDraft();
  showModal('accessPolicyModal');
  el('accessPolicyName').focus();
  Promise.all([loadGroupSuggestions(), loadDialogResources(), loadDialogPostureChecks()])
    .then(drawPolicyDraft)
    .catch(() => {});
}

function commitGroupInput(key, input) {
  const group = input.value.trim();
  input.value = '';
  if (!group || accessPolicyDraft[key].includes(group)) return;
  accessPolicyDraft[key].push(group);
  drawPolicyDraft();
}

// Each row as {start, end}, or null when a row is not a port or a low-to-high range.
export function readPortRows(rows) {
  const ports = [];
  for (const [startText, endText] of rows) {
    const s = startText.trim();
    let e = endText.trim();
    if (s === '' && e === '') continue;
    if (e === '') e = s;
    if (!/^\d+$/.test(s) || !/^\d+$/.test(e)) return null;
    const start = Number(s);
    const end = Number(e);
    if (start < 1 || start > end || end > PORT_MAX) return null;
    ports.push({ start, end });
  }
  return ports;
}

// The policy dialog's checks in order, each with the field it marks.
function policyFormChecks(name) {
  const draft = accessPolicyDraft;
  return [
    [el('accessPolicyName'), requiredProblem(name, 'a name is required')],
    [el('accessPolicySourcesInput'), draft.sources.length ? null : 'add at least one source group'],
    [[el('accessPolicyDestGroupsInput'), el('accessPolicyResourcePicker')],
      draft.destGroups.length || draft.destResources.length ? null : 'add a destination group or Resource'],
  ];
}

async function submitAccessPolicy() {
  commitGroupInput('sources', el('accessPolicySourcesInput'));
  commitGroupInput('destGroups', el('accessPolicyDestGroupsInput'));
  const status = el('accessPolicyStatus');
  const name = el('accessPolicyName').value.trim();
  const protocol = el('accessPolicyProtocol').value;
  const withPorts = protocol === 'tcp' || protocol === 'udp';
  const rowEls = withPorts ? [...el('accessPolicyPortRows').querySelectorAll('.port-row')] : [];
  const rows = rowEls.map((row) => [row.querySelector('.port-first').value, row.querySelector('.port-last').value]);
  // Each row stands alone: the first that is not a port or a low-to-high range is marked,
  // with the cursor in the number that is wrong (the last one when the range runs backwards).
  const portChecks = rowEls.map((row, i) => {
    const first = row.querySelector('.port-first');
    const last = row.querySelector('.port-last');
    const problem = portRangeProblem(...rows[i]);
    return [problem && portProblem(rows[i][0]) ? [first, last] : [last, first], problem];
  });
  if (!checkFields(status, [...policyFormChecks(name), ...portChecks])) return;
  const ports = withPorts ? readPortRows(rows) : [];
  const draft = accessPolicyDraft;
  const description = el('accessPolicyDescription').value.trim();
  const policy = {
    name,
    description: description || null,
    enabled: el('accessPolicyEnabled').checked,
    direction: draft.destGroups.length ? el('accessPolicyDirection').value : 'one',
    protocol,
    ports,
    sources: [...draft.sources],
    destination_groups: [...draft.destGroups],
    destination_resource_ids: [...draft.destResources],
    posture_check_ids: [...draft.postureChecks],
  };
  const editing = editingAccessPolicy;
  const origin = policyOrigin;
  await runAdminAction({
    status,
    busy: editing ? 'saving…' : 'creating…',
    run: () => (editing
      ? invoke('admin_update_access_policy', adminArgs({ policyId: editing.id, policy }))
      : invoke('admin_create_access_policy', adminArgs({ policy }))),
    failText: () => (editing ? 'Failed to save the policy' : 'Failed to create the policy'),
    failDetail: serverMessage,
    modal: 'accessPolicyModal',
    done: named`Policy '${name}' ${editing ? 'saved' : 'created'}`,
    redraw: () => redrawOrigin(origin),
  });
}

function wireChipInput(blockId, inputId, key) {
  const input = el(inputId);
  // A picked suggestion arrives as an input event without a type and joins at once.
  input.addEventListener('input', (event) => {
    if (event.inputType === undefined || event.inputType === '') commitGroupInput(key, input);
  });
  // On the block, not the input: the suggestion list consumes an Enter that picks a row
  // before it gets here, so only an Enter on typed text commits it.
  el(blockId).addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.target !== input) return;
    event.preventDefault();
    commitGroupInput(key, input);
  });
}

function wirePolicyDialog() {
  wireChipInput('accessPolicySourcesBlock', 'accessPolicySourcesInput', 'sources');
  wireChipInput('accessPolicyDestGroupsBlock', 'accessPolicyDestGroupsInput', 'destGroups');
  el('accessPolicyResourcePicker').addEventListener('change', (event) => {
    const id = Number(event.target.value);
    if (event.target.value && !accessPolicyDraft.destResources.includes(id)) accessPolicyDraft.destResources.push(id);
    drawPolicyDraft();
  });
  el('accessPolicyPosturePicker').addEventListener('change', (event) => {
    const id = Number(event.target.value);
    if (event.target.value && !accessPolicyDraft.postureChecks.includes(id)) accessPolicyDraft.postureChecks.push(id);
    drawPolicyDraft();
  });
  el('accessPolicyDirection').addEventListener('change', (event) => {
    chosenDirection = event.target.value;
    applyPolicyShape();
  });
  el('accessPolicyProtocol').addEventListener('change', (event) => {
    const protocol = event.target.value;
    if ((protocol === 'tcp' || protocol === 'udp') && !el('accessPolicyPortRows').children.length) addPortRow();
    applyPolicyShape();
  });
  el('accessPolicyAddPortBtn').addEventListener('click', () => addPortRow());
  el('accessPolicySubmitBtn').addEventListener('click', submitAccessPolicy);
  el('accessPolicyCloseBtn').addEventListener('click', () => hideModal('accessPolicyModal'));
}

// Posture check dialog

function splitRanges(text) {
  return text.split(/[\s,]+/).filter(Boolean);
}

function osChoiceOf(check, os) {
  if (!check || !check.os_rules.length) return 'any';
  const rule = check.os_rules.find((r) => r.os === os);
  if (!rule || !rule.allowed) return 'block';
  return rule.min_version ? 'min' : 'any';
}

function applyPostureShape() {
  el('postureCheckRanges').classList.toggle('hidden', !el('postureCheckNetworkAction').value);
  el('postureCheckOsGrid').classList.toggle('hidden', !el('postureCheckOsBox').checked);
  for (const os of OS_ORDER) {
    el('postureCheckOsMin-' + os).classList.toggle('hidden', el('postureCheckOs-' + os).value !== 'min');
  }
}

function addProgramRow(process = {}) {
  const row = document.createElement('div');
  row.className = 'program-row';
  for (const [key, label] of [['windows_path', 'Windows'], ['macos_path', 'macOS'], ['linux_path', 'Linux']]) {
    const input = document.createElement('input');
    input.type = 'text';
    input.className = 'input mono program-' + key;
    input.placeholder = label + ' path';
    input.setAttribute('aria-label', label + ' path');
    input.spellcheck = false;
    input.value = process[key] ?? '';
    row.append(input);
  }
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'chip-remove';
  remove.textContent = '×';
  remove.setAttribute('aria-label', 'Remove program');
  remove.addEventListener('click', () => row.remove());
  row.append(remove);
  el('postureCheckPrograms').append(row);
}

function openPostureDialog(check) {
  editingPostureCheck = check;
  el('postureCheckTitle').textContent = check ? 'Edit posture check' : 'Add posture check';
  el('postureCheckSubmitBtn').textContent = check ? 'Save' : 'Create';
  el('postureCheckName').value = check?.name ?? '';
  el('postureCheckDescription').value = check?.description ?? '';
  el('postureCheckMinVersion').value = check?.min_client_version ?? '';
  el('postureCheckNetworkAction').value = check?.network_action ?? '';
  el('postureCheckRanges').value = check ? check.ranges.join('\n') : '';
  el('postureCheckOsBox').checked = !!check && check.os_rules.length > 0;
  for (const os of OS_ORDER) {
    el('postureCheckOs-' + os).value = osChoiceOf(check, os);
    el('postureCheckOsMin-' + os).value = check?.os_rules.find((r) => r.os === os)?.min_version ?? '';
  }
  el('postureCheckPrograms').replaceChildren();
  for (const process of check?.processes ?? []) addProgramRow(process);
  el('postureCheckStatus').textContent = '';
  applyPostureShape();
  showModal('postureCheckModal');
  el('postureCheckName').focus();
}

// The check the dialog describes, or {error, field} with the first check that fails.
function readPostureForm() {
  const name = el('postureCheckName').value.trim();
  if (!name) return { error: 'a name is required', field: 'postureCheckName' };
  const minVersion = el('postureCheckMinVersion').value.trim();
  const versionBad = minVersion ? versionProblem(minVersion) : null;
  if (versionBad) return { error: versionBad, field: 'postureCheckMinVersion' };
  const action = el('postureCheckNetworkAction').value;
  // The field takes a list: white space and commas part the ranges, each checked on its own.
  const ranges = action ? splitRanges(el('postureCheckRanges').value) : [];
  if (action && !ranges.length) return { error: 'add at least one network range', field: 'postureCheckRanges' };
  const rangeBad = listProblem(ranges, addressOrNetworkProblem);
  if (rangeBad) return { error: rangeBad, field: 'postureCheckRanges' };
  const osRules = [];
  if (el('postureCheckOsBox').checked) {
    for (const os of OS_ORDER) {
      const choice = el('postureCheckOs-' + os).value;
      const min = el('postureCheckOsMin-' + os).value.trim();
      const field = 'postureCheckOsMin-' + os;
      if (choice === 'min' && !min) return { error: `enter the minimum ${OS_NAMES[os]} version, or choose "Any version"`, field };
      if (choice === 'min' && versionProblem(min)) return { error: versionProblem(min), field };
      osRules.push({ os, allowed: choice !== 'block', min_version: choice === 'min' ? min : null });
    }
    if (!osRules.some((r) => r.allowed)) {
      return { error: 'allow at least one operating system', field: OS_ORDER.map((os) => 'postureCheckOs-' + os) };
    }
  }
  const orNull = (text) => text.trim() || null;
  const processes = [...el('postureCheckPrograms').querySelectorAll('.program-row')]
    .map((row) => ({
      windows_path: orNull(row.querySelector('.program-windows_path').value),
      macos_path: orNull(row.querySelector('.program-macos_path').value),
      linux_path: orNull(row.querySelector('.program-linux_path').value),
    }))
    .filter((p) => p.windows_path || p.macos_path || p.linux_path);
  if (!minVersion && !action && !osRules.length && !processes.length) {
    return { error: 'add at least one condition', field: ['postureCheckMinVersion', 'postureCheckNetworkAction', 'postureCheckOsBox'] };
  }
  return {
    check: {
      name,
      description: orNull(el('postureCheckDescription').value),
      min_client_version: minVersion || null,
      network_action: action || null,
      ranges,
      os_rules: osRules,
      processes,
    },
  };
}

async function submitPostureCheck() {
  const status = el('postureCheckStatus');
  const form = readPostureForm();
  if (form.error) {
    checkFields(status, [[[form.field].flat().map(el), form.error]]);
    return;
  }
  const editing = editingPostureCheck;
  await runAdminAction({
    status,
    busy: editing ? 'saving…' : 'creating…',
    run: () => (editing
      ? invoke('admin_update_posture_check', adminArgs({ checkId: editing.id, check: form.check }))
      : invoke('admin_create_posture_check', adminArgs({ check: form.check }))),
    failText: () => (editing ? 'Failed to save the posture check' : 'Failed to create the posture check'),
    failDetail: serverMessage,
    modal: 'postureCheckModal',
    done: named`Posture check '${form.check.name}' ${editing ? 'saved' : 'created'}`,
    redraw: () => redrawOrigin(null),
  });
}

function deletePostureCheck(check) {
  return confirmedAdminDelete({
    question: `Delete posture check '${check.name}'?`,
    remove: () => invoke('admin_delete_posture_check', adminArgs({ checkId: check.id })),
    failText: () => 'Failed to delete the posture check',
    failDetail: serverMessage,
    done: named`Posture check '${check.name}' deleted`,
    redraw: () => redrawOrigin(null),
    redrawAfterFailure: false,
  });
}

function wirePostureDialog() {
  for (const id of ['postureCheckNetworkAction', 'postureCheckOsBox', ...OS_ORDER.map((os) => 'postureCheckOs-' + os)]) {
    el(id).addEventListener('change', applyPostureShape);
  }
  el('postureCheckAddProgramBtn').addEventListener('click', () => addProgramRow());
  el('postureCheckSubmitBtn').addEventListener('click', submitPostureCheck);
  el('postureCheckCloseBtn').addEventListener('click', () => hideModal('postureCheckModal'));
}

export function wireAccessPage() {
  adminPageLoaders.access = renderAccessView;
  rowMenuKinds['access-policy'] = policyMenuItems;
  rowMenuKinds['posture-check'] = (check) => [
    { label: 'Edit Posture Check', action: () => openPostureDialog(check) },
    { label: 'Delete Posture Check', danger: true, action: () => deletePostureCheck(check) },
  ];
  accessPolicyGroups.names = policyGroupNames;
  for (const tab of document.querySelectorAll('[data-access-tab]')) {
    tab.addEventListener('click', () => showAccessTab(tab.dataset.accessTab));
  }
  el('accessSearch').addEventListener('input', drawPoliciesTable);
  el('accessStateFilter').addEventListener('change', drawPoliciesTable);
  el('addAccessPolicyBtn').addEventListener('click', () => openAccessPolicyDialog(null));
  el('addPostureCheckBtn').addEventListener('click', () => openPostureDialog(null));
  wirePolicyDialog();
  wirePostureDialog();
}
