// The account cards of the Users page: API tokens, service accounts, the own second factor and
// the device sign-in policy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageLab, Bridge, ENROLLED_CONFIG, fail, settle, text, visible, signInOn, T0 } from './harness.mjs';

const lab = new PageLab();
before(() => lab.start());
after(() => lab.stop());

const NOW = T0 / 1000;
const DAY = 86400;
const token = (id, name, expiresIn, extra = {}) => ({ id, name, prefix: 'twk_' + id, created_at: NOW - DAY, expires_at: NOW + expiresIn, last_used_at: null, ...extra });

async function openAccount(extra = {}, role = 'admin') {
  const bridge = new Bridge({
    wg_load_config: { ...ENROLLED_CONFIG, auto_connect: false },
    admin_login: { token: 'tok', role },
    admin_list_users: [],
    admin_list_user_group_names: [],
    admin_list_ldap_user_group_map: [],
    admin_list_api_tokens: [],
    admin_mfa_status: { available: true, enabled: false, recovery_codes_left: 0 },
    admin_get_device_login: { expiry_days: 30 },
    ...extra,
  });
  const page = await lab.open(bridge);
  await signInOn(page, 'users');
  await bridge.waitForCall('admin_mfa_status');
  await settle(page);
  return { bridge, page };
}

test('own API tokens: expiry colours, delete after a question', async () => {
  const { bridge, page } = await openAccount({
    admin_list_api_tokens: [token(1, 'ci', 6 * DAY), token(2, 'tf', 8 * DAY, { last_used_at: NOW - 60 }), token(3, 'old', -1)],
    admin_delete_api_token: null,
  });
  const rows = await page.$$eval('#apiTokensBody tr', (rs) => rs.map((r) => [r.cells[0].innerText, r.cells[1].innerText, r.cells[3].innerText, r.cells[3].className]));
  assert.deepEqual(rows.map((r) => [r[0], r[1], r[3]]), [['ci', 'twk_1…', 'danger-text'], ['tf', 'twk_2…', ''], ['old', 'twk_3…', 'danger-text']]);
  assert.equal(rows[2][2], 'Expired');
  assert.match(await page.locator('#apiTokensCard .setting-desc').innerHTML(), /<code>Authorization: Bearer &lt;token&gt;<\/code>/);
  await page.getByRole('button', { name: 'Delete API token tf' }).click();
  assert.equal(await text(page, 'confirmMessage'), "Delete API token 'tf'? Anything using it stops working at once.");
  await page.click('#confirmOkBtn');
  await bridge.waitForCall('admin_delete_api_token');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_delete_api_token')[0].args, { serverUrl: 'http://127.0.0.1:8787', token: 'tok', tokenId: 2 });
  assert.equal(await text(page, 'bannerMessage'), "API token 'tf' deleted");
  await page.context().close();

  const older = await openAccount({ admin_list_api_tokens: fail('request failed (404 Not Found): ') });
  assert.equal(await visible(older.page, 'apiTokensCard'), false);
  await older.page.context().close();
});

test('a service account opens its tokens at once; its token and then an own token', async () => {
  const { bridge, page } = await openAccount({
    admin_create_service_account: { id: 'sa-1', name: 'terraform', role: 'admin' },
    admin_list_service_tokens: [],
    admin_create_service_token: { token: 'twk_service_secret' },
    admin_create_api_token: { token: 'twk_own_secret' },
  });
  await page.click('#addServiceAccountBtn');
  await page.click('#serviceAccountCreateBtn');
  assert.equal(await text(page, 'serviceAccountStatus'), 'give it a name - what is it for?');
  await page.fill('#serviceAccountName', ' terraform ');
  await page.selectOption('#serviceAccountRole', 'admin');
  await page.press('#serviceAccountName', 'Enter');
  await bridge.waitForCall('admin_list_service_tokens');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_create_service_account')[0].args, { serverUrl: 'http://127.0.0.1:8787', token: 'tok', name: 'terraform', role: 'admin' });
  assert.equal(await text(page, 'serviceTokensTitle'), 'Tokens for terraform');
  assert.equal(await text(page, 'serviceTokensEmpty'), 'No tokens yet.');

  await page.click('#serviceTokensNewBtn');
  assert.equal(await page.inputValue('#createTokenDays'), '90');
  await page.click('#createTokenSubmitBtn');
  assert.equal(await text(page, 'createTokenStatus'), 'give it a name - what will use it?');
  await page.fill('#createTokenName', 'deploy');
  await page.selectOption('#createTokenDays', '365');
  await page.click('#createTokenSubmitBtn');
  await bridge.waitForCall('admin_create_service_token');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_create_service_token')[0].args, { serverUrl: 'http://127.0.0.1:8787', token: 'tok', accountId: 'sa-1', name: 'deploy', expiresInDays: 365 });
  assert.equal(await text(page, 'newTokenTitle'), "API token 'deploy' created for terraform");
  assert.equal(await page.inputValue('#newTokenValue'), 'twk_service_secret');
  await page.click('#newTokenCopyBtn');
  await settle(page);
  assert.equal(await text(page, 'newTokenStatus'), 'copied');
  await page.click('#newTokenDoneBtn');
  assert.equal(await page.inputValue('#newTokenValue'), '', 'the token leaves the page');

  // The question about one of its tokens opens on top of the tokens dialog.
  bridge.set('admin_list_service_tokens', [token(9, 'deploy', 365 * DAY)]);
  bridge.set('admin_delete_service_token', null);
  await page.click('#serviceTokensCloseBtn');
  await page.evaluate(async () => (await import('./js/account.js')).openServiceTokens({ id: 'sa-1', username: 'terraform' }));
  await page.getByRole('button', { name: 'Delete token deploy' }).click();
  assert.equal(await text(page, 'confirmMessage'), 'Delete the token deploy of terraform? Whatever uses it stops working at once.');
  await page.click('#confirmOkBtn');
  await bridge.waitForCall('admin_delete_service_token');
  assert.deepEqual(bridge.callsOf('admin_delete_service_token')[0].args, { serverUrl: 'http://127.0.0.1:8787', token: 'tok', accountId: 'sa-1', tokenId: 9 });
  await page.click('#serviceTokensCloseBtn');

  await page.click('#createApiTokenBtn');
  await page.fill('#createTokenName', 'laptop');
  await page.press('#createTokenName', 'Enter');
  await bridge.waitForCall('admin_create_api_token');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_create_api_token')[0].args, { serverUrl: 'http://127.0.0.1:8787', token: 'tok', name: 'laptop', expiresInDays: 90 });
  assert.equal(await text(page, 'newTokenTitle'), "API token 'laptop' created");
  await page.context().close();
});

test('2FA card texts by state', async (t) => {
  const cases = [
    [{ available: true, enabled: true, recovery_codes_left: 1 }, /1 recovery code left - make new ones before you run out\.$/, ['mfaNewCodesBtn', 'mfaTurnOffBtn']],
    [{ available: true, enabled: true, recovery_codes_left: 3 }, /3 recovery codes left\.$/, ['mfaNewCodesBtn', 'mfaTurnOffBtn']],
    [{ available: true, enabled: false, recovery_codes_left: 0 }, /^Off\. Turn it on/, ['mfaSetUpBtn']],
    [{ available: false, enabled: false, recovery_codes_left: 0 }, /^Your account signs in through your directory or single sign-on/, []],
  ];
  for (const [status, pattern, buttons] of cases) {
    await t.test(JSON.stringify(status), async () => {
      const { page } = await openAccount({ admin_mfa_status: status });
      assert.match(await text(page, 'mfaCardText'), pattern);
      for (const id of ['mfaSetUpBtn', 'mfaNewCodesBtn', 'mfaTurnOffBtn']) {
        assert.equal(await visible(page, id), buttons.includes(id), id);
      }
      await page.context().close();
    });
  }
});

test('2FA set-up: the image, the grouped key, a wrong code, then the recovery codes', async () => {
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21"><rect width="7" height="7"/></svg>';
  let enabled = false;
  const { bridge, page } = await openAccount({
    admin_mfa_status: () => ({ available: true, enabled, recovery_codes_left: enabled ? 10 : 0 }),
    admin_mfa_setup: { secret: 'ABCDEFGHIJKL', uri: 'otpauth://totp/Tarnwick:root?secret=ABCDEFGHIJKL&issuer=Tarnwick' },
    mfa_qr_svg: svg,
    admin_mfa_enable: ({ code }) => {
      if (code !== '123456') return fail('request failed (400 Bad Request): {"error":"wrong code"}');
      enabled = true;
      return { recovery_codes: ['aaaa-1111', 'bbbb-2222'] };
    },
  });
  await page.click('#mfaSetUpBtn');
  await page.locator('#mfaSetupModal').waitFor({ state: 'visible' });
  assert.deepEqual(bridge.callsOf('mfa_qr_svg')[0].args, { uri: 'otpauth://totp/Tarnwick:root?secret=ABCDEFGHIJKL&issuer=Tarnwick' });
  const src = await page.getAttribute('#mfaQr img', 'src');
  assert.equal(decodeURIComponent(src.slice('data:image/svg+xml;charset=utf-8,'.length)), svg);
  assert.equal(await page.inputValue('#mfaSecret'), 'ABCD EFGH IJKL');
  await page.click('#mfaSecretCopyBtn');
  await settle(page);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'ABCDEFGHIJKL');
  await page.click('#mfaSetupSubmitBtn');
  assert.equal(await text(page, 'mfaSetupStatus'), 'enter the code the app shows');
  await page.fill('#mfaSetupCode', '000000');
  await page.press('#mfaSetupCode', 'Enter');
  await settle(page);
  assert.equal(await text(page, 'mfaSetupStatus'), 'wrong code');
  assert.equal(await visible(page, 'mfaSetupModal'), true);
  await page.fill('#mfaSetupCode', ' 123456 ');
  await page.click('#mfaSetupSubmitBtn');
  await settle(page);
  assert.equal(await visible(page, 'mfaSetupModal'), false);
  assert.equal(await page.locator('#mfaQr img').count(), 0, 'the image and key leave the page');
  assert.equal(await text(page, 'recoveryCodesList'), 'aaaa-1111\nbbbb-2222');
  assert.equal(await text(page, 'bannerMessage'), '2FA sign-in is on.');
  assert.match(await text(page, 'mfaCardText'), /10 recovery codes left\.$/);
  await page.click('#recoveryCodesDoneBtn');
  assert.equal(await text(page, 'recoveryCodesList'), '');
  await page.context().close();
});

test('turning 2FA off and new codes ask for password and code; an ended session closes the dialog', async () => {
  const { bridge, page } = await openAccount({
    admin_mfa_status: { available: true, enabled: true, recovery_codes_left: 5 },
    admin_mfa_new_recovery_codes: { recovery_codes: ['cccc-3333'] },
    admin_mfa_disable: fail('UNAUTHORIZED: session expired'),
  });
  await page.click('#mfaNewCodesBtn');
  assert.equal(await text(page, 'mfaConfirmTitle'), 'Make new recovery codes');
  assert.equal(await text(page, 'mfaConfirmStatus'), 'Your old recovery codes stop working.');
  assert.equal(await text(page, 'mfaConfirmBtn'), 'Make New Codes');
  await page.click('#mfaConfirmBtn');
  assert.equal(await text(page, 'mfaConfirmStatus'), 'your password and a code are both needed');
  await page.fill('#mfaConfirmPassword', 'pw');
  await page.fill('#mfaConfirmCode', ' 111111 ');
  await page.press('#mfaConfirmCode', 'Enter');
  await bridge.waitForCall('admin_mfa_new_recovery_codes');
  await settle(page);
  assert.deepEqual(bridge.callsOf('admin_mfa_new_recovery_codes')[0].args, { serverUrl: 'http://127.0.0.1:8787', token: 'tok', password: 'pw', code: '111111' });
  assert.equal(await text(page, 'recoveryCodesList'), 'cccc-3333');
  await page.click('#recoveryCodesDoneBtn');

  await page.click('#mfaTurnOffBtn');
  assert.equal(await text(page, 'mfaConfirmTitle'), 'Turn off 2FA sign-in');
  assert.equal(await page.inputValue('#mfaConfirmPassword'), '', 'emptied on opening');
  await page.keyboard.press('Escape');
  assert.equal(await visible(page, 'mfaConfirmModal'), false, 'Escape closes it');
  await page.click('#mfaTurnOffBtn');
  await page.fill('#mfaConfirmPassword', 'pw');
  await page.fill('#mfaConfirmCode', '222222');
  await page.click('#mfaConfirmBtn');
  await bridge.waitForCall('admin_mfa_disable');
  await settle(page);
  assert.equal(await visible(page, 'mfaConfirmModal'), false);
  assert.equal(await visible(page, 'usersLoginPrompt'), true, 'the session ended');
  await page.context().close();
});

test('device sign-in policy: range checks and what a save says', async () => {
  const { bridge, page } = await openAccount({ admin_set_device_login: ({ expiryDays }) => ({ expiry_days: expiryDays }) });
  assert.equal(await page.inputValue('#deviceLoginDays'), '30');
  for (const bad of ['366', '1.5', '-1', '']) {
    await page.fill('#deviceLoginDays', bad);
    await page.click('#deviceLoginSaveBtn');
    assert.equal(await text(page, 'deviceLoginPolicyStatus'), '0 to 365 days', bad);
  }
  assert.equal(bridge.callsOf('admin_set_device_login').length, 0);
  await page.fill('#deviceLoginDays', '0');
  await page.click('#deviceLoginSaveBtn');
  await settle(page);
  assert.equal(await text(page, 'deviceLoginPolicyStatus'), 'saved - never');
  await page.fill('#deviceLoginDays', '14');
  await page.click('#deviceLoginSaveBtn');
  await settle(page);
  assert.equal(await text(page, 'deviceLoginPolicyStatus'), 'saved - 14 days');
  await page.context().close();
});

test('the read-only role keeps its own tokens and 2FA card, without the roster or the policy', async () => {
  const { bridge, page } = await openAccount({}, 'user');
  assert.equal(await visible(page, 'usersAdminOnly'), true);
  assert.equal(await visible(page, 'usersContent'), false);
  assert.equal(await visible(page, 'apiTokensCard'), true);
  assert.equal(await visible(page, 'mfaCard'), true);
  assert.equal(await visible(page, 'deviceLoginPolicyCard'), false);
  assert.equal(bridge.callsOf('admin_list_users').length, 0);
  await page.context().close();
});
