// The Users admin page: the roster of people and service accounts, a person's groups, and the
// map from directory groups to user groups.
import { state, el, invoke, showBanner, showModal, hideModal, errorText, clippedText, named, directoryNameWords } from './shell.js';
import {
  adminArgs, adminPageLoaders, confirmedAdminDelete, handleAdminError, isFullAdmin, listLoadFailed, listLoaded, runAdminAction, serverMessage,
  showActionFailure, updateUsersGateUi,
} from './admin.js';
import { rowMenuKinds, rowMenuButton } from './rowmenu.js';
import { checkFields, requiredProblem } from './checks.js';
import { openServiceTokens, renderApiTokens } from './account.js';

const MIN_PASSWORD = 8;
const VISIBLE_GROUP_CHIPS = 3;

let lastUsers = [];
let editingUser = null;
let groupsUser = null;

// Groups named by the published services, for the user-group suggestions; set by that page.
export const serviceAccessGroups = { names: () => [] };

function span(className, textContent, title) {
  const node = document.createElement('span');
  node.className = className;
  node.textContent = textContent;
  if (title) node.title = title;
  return node;
}

function localDateTime(secs) {
  return new Date(secs * 1000).toLocaleString();
}

export function userStatusTags(user) {
  const tags = [];
  if (user.is_service) tags.push({ text: 'service', title: 'A machine that owns API tokens - it cannot sign in' });
  if (user.deactivated) tags.push({ text: 'deactivated', title: 'The identity provider deactivated this account - it signs in nowhere', danger: true });
  if (user.mfa_enabled) tags.push({ text: '2FA', title: '2FA sign-in is on' });
  return tags;
}

function statusCell(td, user) {
  const tags = userStatusTags(user);
  if (tags.length === 0) {
    td.append(span('muted', 'None'));
  } else if (tags.length === 1) {
    td.append(span('tag' + (tags[0].danger ? ' danger' : ''), tags[0].text, tags[0].title));
  } else {
    // Informational only: a compact way to list several tags.
    const select = document.createElement('select');
    select.className = 'input tag-select' + (tags.some((t) => t.danger) ? ' danger' : '');
    select.setAttribute('aria-label', tags.map((t) => t.text).join(', '));
    for (const tag of tags) {
      const option = new Option(tag.text, tag.text);
      option.title = tag.title;
      select.append(option);
    }
    select.addEventListener('click', (e) => e.stopPropagation());
    td.append(select);
  }
}

function groupsCell(td, groups) {
  if (!groups || groups.length === 0) {
    td.append(span('muted', '-'));
    return;
  }
  for (const g of groups.slice(0, VISIBLE_GROUP_CHIPS)) td.append(span('chip', g));
  if (groups.length > VISIBLE_GROUP_CHIPS) {
    td.append(span('chip', '+' + (groups.length - VISIBLE_GROUP_CHIPS), groups.join(', ')));
  }
}

function filterUsers(users) {
  const needle = el('usersSearch').value.trim().toLowerCase();
  const role = el('usersRoleFilter').value;
  return users.filter((u) => (!needle || u.username.toLowerCase().includes(needle)) && (role === 'all' || u.role === role));
}

export function drawRoster() {
  const rows = filterUsers(lastUsers).map((user) => {
    const row = document.createElement('tr');
    row.insertCell().append(clippedText(user.username));
    row.insertCell().textContent = user.role;
    statusCell(row.insertCell(), user);
    groupsCell(row.insertCell(), user.groups);
    row.insertCell().textContent = localDateTime(user.created_at);
    row.insertCell().textContent = user.last_login_at != null ? localDateTime(user.last_login_at) : 'Never';
    const menu = row.insertCell();
    if (isFullAdmin()) menu.append(rowMenuButton(user.username, 'user', user));
    return row;
  });
  el('usersTableBody').replaceChildren(...rows);
}

// The roster's card: its reload failing says nothing of the account's own cards below it.
const rosterCard = () => el('usersTableBody').closest('.card');

export async function renderUsersView(quiet = false) {
  const open = updateUsersGateUi();
  const full = isFullAdmin();
  for (const id of ['addUserBtn', 'addServiceAccountBtn']) el(id).classList.toggle('hidden', !full);
  // The account's own cards are for every signed-in role.
  renderApiTokens();
  if (!open || !state.enrolled || !full) return;
  try {
    lastUsers = (await invoke('admin_list_users', adminArgs())) || [];
    drawRoster();
    listLoaded(rosterCard());
    await drawDirectoryGroupsCard();
    await fillUserGroupOptions();
  } catch (e) {
    if (handleAdminError(e)) return;
    listLoadFailed(rosterCard(), e, !quiet && 'Failed to load users: ');
  }
}

export async function fillUserGroupOptions() {
  let names = [];
  try {
    names = ((await invoke('admin_list_user_group_names', adminArgs())) || []).map((g) => g.group_name);
  } catch (e) {
    handleAdminError(e);
  }
  const all = [...new Set([...names, ...serviceAccessGroups.names().filter((g) => g !== '*')])].sort();
  el('userGroupOptions').replaceChildren(...all.map((n) => new Option(n, n)));
}

// Add, edit, delete

function openAddUser() {
  el('addUserName').value = '';
  el('addUserPassword').value = '';
  el('addUserRole').value = 'admin';
  el('addUserStatus').textContent = '';
  showModal('addUserModal');
  el('addUserName').focus();
}

async function createUser() {
  const username = el('addUserName').value.trim();
  const password = el('addUserPassword').value;
  const status = el('addUserStatus');
  const message = 'username + 8-char password required';
  if (!checkFields(status, [
    [el('addUserName'), requiredProblem(username, message)],
    [el('addUserPassword'), password.length < MIN_PASSWORD ? message : null],
  ])) return;
  const role = el('addUserRole').value;
  await runAdminAction({
    status,
    busy: 'creating…',
    run: async () => {
      await invoke('admin_create_user', adminArgs({ username, password, role }));
      el('addUserPassword').value = '';
    },
    failPrefix: 'Failed to create user: ',
    modal: 'addUserModal',
    done: named`User '${username}' created`,
    redraw: renderUsersView,
  });
}

function openEditUser(user) {
  editingUser = user;
  el('editUserName').value = user.username;
  el('editUserRole').value = user.role;
  el('editUserPassword').value = '';
  el('editUserStatus').textContent = '';
  showModal('editUserModal');
  el('editUserName').focus();
}

async function saveUser() {
  const user = editingUser;
  const username = el('editUserName').value.trim();
  const password = el('editUserPassword').value;
  const status = el('editUserStatus');
  if (!user) return;
  if (!checkFields(status, [
    [el('editUserName'), requiredProblem(username, 'username is required')],
    [el('editUserPassword'), password && password.length < MIN_PASSWORD ? 'password must be at least 8 characters' : null],
  ])) return;
  const role = el('editUserRole').value;
  await runAdminAction({
    status,
    busy: 'saving…',
    run: async () => {
      await invoke('admin_update_user', adminArgs({ userId: user.id, username, password: password || null, role }));
      el('editUserPassword').value = '';
    },
    failPrefix: 'Failed to update user: ',
    modal: 'editUserModal',
    done: 'User updated',
    redraw: renderUsersView,
  });
}

function deleteUser(user) {
  return confirmedAdminDelete({
    question: `Delete user '${user.username}'? This cannot be undone.`,
    remove: () => invoke('admin_delete_user', adminArgs({ userId: user.id })),
    done: named`User '${user.username}' deleted`,
    failPrefix: 'Failed to delete user: ',
    redraw: renderUsersView,
    redrawAfterFailure: false,
  });
}

// Redraws the own second-factor card after an administrator turned one off; set by that card.
export const mfaCardHooks = { redraw: () => {} };

function resetUserMfa(user) {
  return confirmedAdminDelete({
    question: `Turn off 2FA sign-in for ${user.username}? They sign in with their password alone until they set it up again, and their open sessions end.`,
    confirmLabel: 'Turn Off',
    remove: () => invoke('admin_reset_user_mfa', adminArgs({ userId: user.id })),
    done: named`2FA sign-in is off for ${user.username}.`,
    failText: (e) => 'Could not turn off 2FA sign-in: ' + serverMessage(e),
    redraw: () => {
      renderUsersView(true);
      mfaCardHooks.redraw();
    },
    redrawAfterFailure: false,
  });
}

// A person's groups

async function loadGroupChips() {
  const user = groupsUser;
  if (!user) return;
  let groups;
  try {
    groups = (await invoke('admin_list_user_groups', adminArgs({ userId: user.id }))) || [];
  } catch (e) {
    handleAdminError(e);
    showBanner('Failed to load groups: ' + errorText(e), 'err', serverMessage(e));
    return;
  }
  const chips = groups.map((g) => {
    if (g.source === 'ldap') {
      return span('chip', g.group_name + ' (directory)', 'From the directory - change it there, or in the group mapping');
    }
    const chip = span('chip', g.group_name);
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'chip-remove';
    remove.textContent = '×';
    remove.setAttribute('aria-label', 'Remove from group ' + g.group_name);
    remove.addEventListener('click', () => removeFromGroup(g.group_name));
    chip.append(remove);
    return chip;
  });
  const box = el('userGroupsChips');
  if (chips.length) box.replaceChildren(...chips);
  else box.replaceChildren(span('muted', 'In no groups yet - they can only open Services set to "any signed-in account".'));
}

function openGroupsDialog(user) {
  groupsUser = user;
  el('userGroupsTitle').textContent = 'Groups for ' + user.username;
  el('userGroupsInput').value = '';
  el('userGroupsStatus').textContent = '';
  el('userGroupsChips').replaceChildren();
  showModal('userGroupsModal');
  fillUserGroupOptions();
  loadGroupChips();
}

async function addToGroup() {
  const input = el('userGroupsInput');
  const groupName = input.value.trim();
  const status = el('userGroupsStatus');
  if (!groupName || !groupsUser) return;
  input.value = '';
  await runAdminAction({
    status,
    busy: 'adding…',
    run: () => invoke('admin_add_user_group', adminArgs({ userId: groupsUser.id, groupName })),
    failPrefix: 'Failed to add to group: ',
    failDetail: serverMessage,
    redraw: async () => {
      await loadGroupChips();
      fillUserGroupOptions();
    },
  });
}

function removeFromGroup(groupName) {
  return runAdminAction({
    run: () => invoke('admin_remove_user_group', adminArgs({ userId: groupsUser.id, groupName })),
    failPrefix: 'Failed to remove from group: ',
    failDetail: serverMessage,
    redraw: loadGroupChips,
  });
}

async function closeGroupsDialog() {
  // A name still in the field was meant to be added.
  if (el('userGroupsInput').value.trim()) await addToGroup();
  hideModal('userGroupsModal');
  groupsUser = null;
  renderUsersView(true);
}

// Directory groups to user groups

async function drawDirectoryGroupsCard() {
  const card = el('directoryGroupsCard');
  let entries;
  try {
    entries = (await invoke('admin_list_ldap_user_group_map', adminArgs())) || [];
  } catch (e) {
    if (!handleAdminError(e)) card.classList.add('hidden');
    return;
  }
  card.classList.remove('hidden');
  const rows = entries.map((entry) => {
    const row = document.createElement('tr');
    const dn = row.insertCell();
    dn.className = 'mono';
    dn.append(...directoryNameWords(entry.ldap_group_dn));
    row.insertCell().append(span('chip', entry.user_group));
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'btn btn-small btn-secondary';
    remove.textContent = 'Remove';
    remove.addEventListener('click', () => removeUserGroupMapping(entry));
    row.insertCell().append(remove);
    return row;
  });
  el('directoryGroupsBody').replaceChildren(...rows);
  el('directoryGroupsEmpty').classList.toggle('hidden', rows.length > 0);
}

function userMappingFailure(e, words) {
  el('directoryGroupsStatus').textContent = '';
  showActionFailure(e, words, serverMessage(e));
}

async function addUserGroupMapping() {
  const ldapGroupDn = el('directoryGroupsDn').value.trim();
  const userGroup = el('directoryGroupsGroup').value.trim();
  const status = el('directoryGroupsStatus');
  const empty = [[el('directoryGroupsDn'), ldapGroupDn], [el('directoryGroupsGroup'), userGroup]]
    .filter(([, v]) => !v).map(([input]) => input);
  if (!checkFields(status, [[empty, empty.length ? 'both a directory group and a Tarnwick group are required' : null]])) return;
  status.textContent = 'adding…';
  try {
    await invoke('admin_create_ldap_user_group_map', adminArgs({ ldapGroupDn, userGroup }));
  } catch (e) {
    userMappingFailure(e, 'add the mapping');
    return;
  }
  status.textContent = '';
  el('directoryGroupsDn').value = '';
  el('directoryGroupsGroup').value = '';
  await drawDirectoryGroupsCard();
  fillUserGroupOptions();
}

async function removeUserGroupMapping(entry) {
  try {
    await invoke('admin_delete_ldap_user_group_map', adminArgs({ id: entry.id }));
  } catch (e) {
    userMappingFailure(e, 'remove the mapping');
    return;
  }
  drawDirectoryGroupsCard();
}

function userMenuItems(user) {
  if (user.is_service) {
    return [
      { label: 'Manage Tokens', action: () => openServiceTokens({ id: user.id, username: user.username }) },
      { label: 'Delete Service Account', danger: true, action: () => deleteUser(user) },
    ];
  }
  const items = [
    { label: 'Edit User', action: () => openEditUser(user) },
    { label: 'Manage Groups', action: () => openGroupsDialog(user) },
  ];
  if (user.mfa_enabled) items.push({ label: 'Turn Off 2FA Sign-in', action: () => resetUserMfa(user) });
  items.push({ label: 'Delete User', danger: true, action: () => deleteUser(user) });
  return items;
}

export function wireUsersPage() {
  adminPageLoaders.users = renderUsersView;
  rowMenuKinds.user = userMenuItems;
  el('usersSearch').addEventListener('input', drawRoster);
  el('usersRoleFilter').addEventListener('change', drawRoster);
  el('addUserBtn').addEventListener('click', openAddUser);
  el('addUserCreateBtn').addEventListener('click', createUser);
  el('addUserCloseBtn').addEventListener('click', () => hideModal('addUserModal'));
  el('editUserSaveBtn').addEventListener('click', saveUser);
  el('editUserCloseBtn').addEventListener('click', () => hideModal('editUserModal'));
  el('userGroupsAddBtn').addEventListener('click', addToGroup);
  // Enter adds the group here; the dialog's Done is a click of its own.
  el('userGroupsInput').addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.defaultPrevented) return;
    event.preventDefault();
    addToGroup();
  });
  // A picked suggestion arrives as an input event without a type: add it at once.
  el('userGroupsInput').addEventListener('input', (event) => {
    if (!event.inputType) addToGroup();
  });
  el('userGroupsCloseBtn').addEventListener('click', closeGroupsDialog);
  el('userGroupsDoneBtn').addEventListener('click', closeGroupsDialog);
  el('userGroupsModal').addEventListener('click', (event) => {
    if (event.target === el('userGroupsModal')) closeGroupsDialog();
  });
  el('directoryGroupsAddBtn').addEventListener('click', addUserGroupMapping);
  el('directoryGroupsGroup').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') addUserGroupMapping();
  });
}
