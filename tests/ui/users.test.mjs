// The Users admin page: roster, add and edit, a person's groups, the directory map.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageLab, Bridge, ENROLLED_CONFIG, fail, settle, text, visible, T0, signInOn } from './harness.mjs';

const lab = new PageLab();
before(() => lab.start());
after(() => lab.stop());

const NOW = T0 / 1000;
const user = (id, username, extra = {}) => ({
  id, username, role: 'admin', created_at: NOW - 86400, last_login_at: null, mfa_enabled: false, deactivated: false,
  is_service: false, groups: [], ...extra,
});
const USERS = [
  user('u1', 'root', { last_login_at: NOW - 60 }),
  user('u2', 'terraform', { is_service: true, mfa_enabled: true, role: 'user' }),
  user('u3', 'gone', { deactivated: true, role: 'user' }),
  user('u4', 'erin', { mfa_enabled: true, groups: ['a', 'b', 'c', 'd', 'e'] }),
];

export async function openUsers(extra = {}) {
  const bridge = new Bridge({
    wg_load_config: { ...ENROLLED_CONFIG, auto_connect: false },
    admin_login: { token: 'tok', role: 'admin' },
    admin_list_users: USERS,
    admin_list_user_group_names: [{ group_name: 'ops', user_count: 2 }, { group_name: 'dev', user_count: 1 }],
    admin_list_ldap_user_group_map: [{ id: 4, ldap_group_dn: 'CN=Ops,DC=corp', user_group: 'ops', created_at: NOW }],
    admin_list_api_tokens: [],
    admin_mfa_status: { available: true, enabled: false, recovery_codes_left: 0 },
    admin_get_device_login: { expiry_days: 30 },
    ...extra,
  });
  const page = await lab.open(bridge);
  await signInOn(page, 'users');
  await bridge.waitForCall('admin_list_users');
  await settle(page);
  return { bridge, page };
}

const rowOf = (page, name) => page.locator('#usersTableBody tr', { hasText: name });

test('roster: tags, group chips, filters, menus per kind of account', async () => {
  const { page } = await openUsers();
  const cells = await page.$$eval('#usersTableBody tr', (rows) => rows.map((r) => [...r.cells].slice(0, 4).map((c) => c.innerText.trim())));
  assert.deepEqual(cells.map((c) => [c[0], c[1], c[3]]), [['root', 'admin', '-'], ['terraform', 'user', '-'], ['gone', 'user', '-'], ['erin', 'admin', 'abc+2']]);
  assert.equal(await rowOf(page, 'root').locator('td').nth(2).innerText(), 'None');
  assert.deepEqual(await rowOf(page, 'terraform').locator('select option').allTextContents(), ['service', '2FA']);
  assert.equal(await rowOf(page, 'gone').locator('.tag.danger').textContent(), 'deactivated');
  assert.equal(await rowOf(page, 'erin').locator('.chip', { hasText: '+2' }).getAttribute('title'), 'a, b, c, d, e');
  assert.equal(await rowOf(page, 'root').locator('td').nth(5).innerText(), new Date((NOW - 60) * 1000).toLocaleString());
  assert.equal(await rowOf(page, 'gone').locator('td').nth(5).innerText(), 'Never');

  await page.fill('#usersSearch', 'ER');
  assert.deepEqual(await page.$$eval('#usersTableBody tr', (rows) => rows.map((r) => r.cells[0].innerText)), ['terraform', 'erin']);
  await page.fill('#usersSearch', '');
  await page.selectOption('#usersRoleFilter', 'user');
  assert.deepEqual(await page.$$eval('#usersTableBody tr', (rows) => rows.map((r) => r.cells[0].innerText)), ['terraform', 'gone']);
  await page.selectOption('#usersRoleFilter', 'all');

  const items = async (name) => {
    await page.getByRole('button', { name: 'More actions for ' + name }).click();
    const labels = await page.$$eval('#rowMenuPanel .row-menu-item', (rows) => rows.map((r) => r.textContent));
    await page.mouse.click(400, 10);
    return labels;
  };
  assert.deepEqual(await items('erin'), ['Edit User', 'Manage Groups', 'Turn Off 2FA Sign-in', 'Delete User']);
  assert.deepEqual(await items('root'), ['Edit User', 'Manage Groups', 'Delete User']);
  assert.deepEqual(await items('terraform'), ['Manage Tokens', 'Delete Service Account']);
  assert.equal(await visible(page, 'directoryGroupsCard'), true);
  await page.context().close();
});

test('add and edit users: the password rules and what is sent', async () => {
  const { bridge, page } = await openUsers({ admin_create_user: null, admin_update_user: null });
  await page.click('#addUserBtn');
  await page.fill('#addUserName', ' bob ');
  await page.fill('#addUserPassword', '1234567');
  await page.click('#addUserCreateBtn');
  assert.equal(await text(page, 'addUserStatus'), 'username + 8-char password required');
  await page.fill('#addUserPassword', '12345678');
  await page.selectOption('#addUserRole', 'user');
  await page.click('#addUserCreateBtn');
  await bridge.waitForCall('admin_create_user');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_create_user')[0].args, { serverUrl: 'http://127.0.0.1:8787', token: 'tok', username: 'bob', password: '12345678', role: 'user' });
  assert.equal(await text(page, 'bannerMessage'), "User 'bob' created");

  await page.click('#bannerCloseBtn');
  await page.getByRole('button', { name: 'More actions for root' }).click();
  await page.click('#rowMenuPanel .row-menu-item:text("Edit User")');
  assert.equal(await page.inputValue('#editUserName'), 'root');
  await page.fill('#editUserPassword', 'short77');
  await page.click('#editUserSaveBtn');
  assert.equal(await text(page, 'editUserStatus'), 'password must be at least 8 characters');
  assert.equal(bridge.callsOf('admin_update_user').length, 0);
  await page.fill('#editUserPassword', '');
  await page.fill('#editUserName', ' rooty ');
  await page.click('#editUserSaveBtn');
  await bridge.waitForCall('admin_update_user');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_update_user')[0].args, { serverUrl: 'http://127.0.0.1:8787', token: 'tok', userId: 'u1', username: 'rooty', password: null, role: 'admin' });
  assert.equal(await text(page, 'bannerMessage'), 'User updated');
  await page.context().close();
});

test('delete and turn off 2FA ask first and report the server', async () => {
  const { bridge, page } = await openUsers({ admin_delete_user: fail('request failed (409 Conflict): {"error":"cannot delete the last admin"}'), admin_reset_user_mfa: null });
  await page.getByRole('button', { name: 'More actions for root' }).click();
  await page.click('#rowMenuPanel .row-menu-item:text("Delete User")');
  assert.equal(await text(page, 'confirmMessage'), "Delete user 'root'? This cannot be undone.");
  await page.click('#confirmOkBtn');
  await bridge.waitForCall('admin_delete_user');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), 'Failed to delete user: request failed (409 Conflict): {"error":"cannot delete the last admin"}');

  await page.click('#bannerCloseBtn');
  await page.getByRole('button', { name: 'More actions for erin' }).click();
  await page.click('#rowMenuPanel .row-menu-item:text("Turn Off 2FA Sign-in")');
  assert.equal(await text(page, 'confirmMessage'), 'Turn off 2FA sign-in for erin? They sign in with their password alone until they set it up again, and their open sessions end.');
  assert.equal(await text(page, 'confirmOkBtn'), 'Turn Off');
  await page.click('#confirmOkBtn');
  await bridge.waitForCall('admin_reset_user_mfa');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), '2FA sign-in is off for erin.');
  await page.context().close();
});

test('groups dialog: directory groups stay, others can go, Done adds what was typed', async () => {
  const groups = [{ group_name: 'ops', source: 'ldap' }, { group_name: 'dev', source: 'manual' }];
  const { bridge, page } = await openUsers({
    admin_list_user_groups: () => groups,
    admin_add_user_group: ({ groupName }) => { groups.push({ group_name: groupName, source: 'manual' }); return null; },
    admin_remove_user_group: ({ groupName }) => { groups.splice(groups.findIndex((g) => g.group_name === groupName), 1); return null; },
  });
  await page.getByRole('button', { name: 'More actions for erin' }).click();
  await page.click('#rowMenuPanel .row-menu-item:text("Manage Groups")');
  await bridge.waitForCall('admin_list_user_groups');
  await settle(page);
  assert.equal(await text(page, 'userGroupsTitle'), 'Groups for erin');
  assert.deepEqual(await page.locator('#userGroupsChips .chip').allTextContents(), ['ops (directory)', 'dev×']);
  assert.equal(await page.locator('#userGroupsChips .chip', { hasText: 'ops' }).locator('button').count(), 0);
  await page.getByRole('button', { name: 'Remove from group dev' }).click();
  await bridge.waitForCall('admin_remove_user_group');
  await settle(page);
  assert.deepEqual(await page.locator('#userGroupsChips .chip').allTextContents(), ['ops (directory)']);

  // Picking a suggestion adds it at once, without Enter.
  await page.click('#userGroupsInput');
  await page.locator('.sugg-panel:not(.hidden) .sugg-item', { hasText: 'dev' }).dispatchEvent('mousedown');
  await bridge.waitForCall('admin_add_user_group');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_add_user_group')[0].args.groupName, 'dev');
  assert.equal(await page.inputValue('#userGroupsInput'), '');

  await page.fill('#userGroupsInput', ' qa ');
  await page.click('#userGroupsDoneBtn');
  await bridge.waitForCall('admin_add_user_group', 2);
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_add_user_group')[1].args, { serverUrl: 'http://127.0.0.1:8787', token: 'tok', userId: 'u4', groupName: 'qa' });
  assert.equal(await visible(page, 'userGroupsModal'), false);
  await page.context().close();
});

test('directory map of user groups: checks, a failure with the server words, and a server without it', async () => {
  const { bridge, page } = await openUsers({ admin_create_ldap_user_group_map: fail('request failed (400 Bad Request): {"error":"bad dn"}') });
  assert.equal(await page.locator('#directoryGroupsBody tr').count(), 1);
  await page.click('#directoryGroupsAddBtn');
  assert.equal(await text(page, 'directoryGroupsStatus'), 'both a directory group and a Tarnwick group are required');
  await page.fill('#directoryGroupsDn', 'CN=x');
  await page.fill('#directoryGroupsGroup', 'ops');
  await page.press('#directoryGroupsGroup', 'Escape');
  await page.press('#directoryGroupsGroup', 'Enter');
  await bridge.waitForCall('admin_create_ldap_user_group_map');
  await settle(page);
  assert.equal(await text(page, 'bannerDetail'), 'bad dn');
  assert.equal(await text(page, 'directoryGroupsStatus'), '');
  await page.context().close();

  const older = await openUsers({ admin_list_ldap_user_group_map: fail('request failed (404 Not Found): ') });
  assert.equal(await visible(older.page, 'directoryGroupsCard'), false);
  assert.equal(await older.page.locator('#usersTableBody tr').count(), 4, 'the roster still loads');
  await older.page.context().close();
});
