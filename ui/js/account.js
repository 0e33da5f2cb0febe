// The cards of the Users page about the signed-in account and the server's policies: the own
// API tokens, service accounts and their tokens, the own second factor, and how long a device
// enrolled by signing in stays on the mesh.
import { state, el, invoke, showBanner, showModal, hideModal, confirmAction, errorText, textCell, clearBannerAbout, named } from './shell.js';
import { adminArgs, handleAdminError, isFullAdmin, serverMessage } from './admin.js';
import { mfaCardHooks, renderUsersView } from './users.js';
import { checkFields, requiredProblem } from './checks.js';

const SOON_SECS = 7 * 86400;
const DEFAULT_TOKEN_DAYS = '90';

let apiTokenFor = null; // null: the own account; else the service account {id, username}
let serviceTokensFor = null;

const nowSecs = () => Date.now() / 1000;
const localDate = (secs) => new Date(secs * 1000).toLocaleDateString();
const localDateTime = (secs) => new Date(secs * 1000).toLocaleString();

function signedIn() {
  return !!state.enrolled && !!state.adminToken;
}

function expiresCell(td, expiresAt, markSoon) {
  if (expiresAt <= nowSecs()) {
    td.textContent = 'Expired';
    td.className = 'danger-text';
  } else {
    td.textContent = localDate(expiresAt);
    if (markSoon && expiresAt - nowSecs() < SOON_SECS) td.className = 'danger-text';
  }
}

function deleteButton(label, onClick) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'btn btn-small btn-secondary';
  button.textContent = 'Delete';
  button.setAttribute('aria-label', label);
  button.addEventListener('click', onClick);
  return button;
}

// One token of a list: the own tokens also show when they were made and warn of an expiry
// that is near.
function tokenRow(t, own, deleteLabel, onDelete) {
  const row = document.createElement('tr');
  textCell(row, t.name);
  const prefix = row.insertCell();
  prefix.className = 'mono';
  prefix.textContent = t.prefix + '…';
  if (own) row.insertCell().textContent = localDate(t.created_at);
  expiresCell(row.insertCell(), t.expires_at, own);
  row.insertCell().textContent = t.last_used_at != null ? localDateTime(t.last_used_at) : 'Never';
  row.insertCell().append(deleteButton(deleteLabel, onDelete));
  return row;
}

// Own API tokens

export async function renderApiTokens() {
  drawMfaCard();
  drawDeviceLoginCard();
  const card = el('apiTokensCard');
  if (!signedIn()) {
    card.classList.add('hidden');
    return;
  }
  let tokens;
  try {
    tokens = (await invoke('admin_list_api_tokens', adminArgs())) || [];
  } catch (e) {
    const text = errorText(e);
    if (text.includes('(404')) card.classList.add('hidden');
    else if (!handleAdminError(e)) {
      card.classList.remove('hidden');
      showBanner('Failed to load API tokens: ' + text, 'err', undefined, card);
    }
    return;
  }
  clearBannerAbout(card);
  card.classList.remove('hidden');
  const rows = tokens.map((t) => tokenRow(t, true, 'Delete API token ' + t.name, () => deleteApiToken(t)));
  el('apiTokensBody').replaceChildren(...rows);
  el('apiTokensEmpty').classList.toggle('hidden', rows.length > 0);
}

async function deleteApiToken(token) {
  if (!(await confirmAction(`Delete API token '${token.name}'? Anything using it stops working at once.`, 'Delete'))) return;
  try {
    await invoke('admin_delete_api_token', adminArgs({ tokenId: token.id }));
    showBanner(named`API token '${token.name}' deleted`, 'ok');
  } catch (e) {
    handleAdminError(e);
    showBanner('Failed to delete API token: ' + errorText(e), 'err');
  }
  renderApiTokens();
}

function openCreateToken(account) {
  apiTokenFor = account;
  el('createTokenName').value = '';
  el('createTokenDays').value = DEFAULT_TOKEN_DAYS;
  el('createTokenStatus').textContent = '';
  showModal('createTokenModal');
  el('createTokenName').focus();
}

function closeCreateToken() {
  apiTokenFor = null;
  hideModal('createTokenModal');
}

async function createToken() {
  const name = el('createTokenName').value.trim();
  const status = el('createTokenStatus');
  if (!checkFields(status, [[el('createTokenName'), requiredProblem(name, 'give it a name - what will use it?')]])) return;
  const expiresInDays = Number(el('createTokenDays').value);
  const account = apiTokenFor;
  status.textContent = 'creating…';
  let created;
  try {
    created = account
      ? await invoke('admin_create_service_token', adminArgs({ accountId: account.id, name, expiresInDays }))
      : await invoke('admin_create_api_token', adminArgs({ name, expiresInDays }));
  } catch (e) {
    status.textContent = '';
    handleAdminError(e);
    showBanner('Failed to create API token: ' + errorText(e), 'err');
    return;
  }
  closeCreateToken();
  el('newTokenTitle').textContent = account
    ? `API token '${name}' created for ${account.username}`
    : `API token '${name}' created`;
  el('newTokenValue').value = created.token;
  el('newTokenStatus').textContent = '';
  showModal('newTokenModal');
  el('newTokenValue').select();
  if (account) loadServiceTokens();
}

async function copyInto(statusId, fieldId, text, okText, refusedText) {
  try {
    await navigator.clipboard.writeText(text);
    el(statusId).textContent = okText;
  } catch {
    el(fieldId)?.select?.();
    el(statusId).textContent = refusedText;
  }
}

function closeNewToken() {
  // The token leaves the page with the dialog.
  el('newTokenValue').value = '';
  hideModal('newTokenModal');
  renderApiTokens();
}

// Service accounts

function openServiceAccountDialog() {
  el('serviceAccountName').value = '';
  el('serviceAccountRole').value = 'user';
  el('serviceAccountStatus').textContent = '';
  showModal('serviceAccountModal');
  el('serviceAccountName').focus();
}

async function createServiceAccount() {
  const name = el('serviceAccountName').value.trim();
  const status = el('serviceAccountStatus');
  if (!checkFields(status, [[el('serviceAccountName'), requiredProblem(name, 'give it a name - what is it for?')]])) return;
  status.textContent = 'creating…';
  let created;
  try {
    created = await invoke('admin_create_service_account', adminArgs({ name, role: el('serviceAccountRole').value }));
  } catch (e) {
    status.textContent = serverMessage(e);
    return;
  }
  hideModal('serviceAccountModal');
  await renderUsersView(true);
  openServiceTokens({ id: created.id, username: created.name });
}

export function openServiceTokens(account) {
  serviceTokensFor = account;
  el('serviceTokensTitle').textContent = 'Tokens for ' + account.username;
  el('serviceTokensStatus').textContent = '';
  el('serviceTokensBody').replaceChildren();
  showModal('serviceTokensModal');
  loadServiceTokens();
}

async function loadServiceTokens() {
  const account = serviceTokensFor;
  if (!account) return;
  let tokens;
  try {
    tokens = (await invoke('admin_list_service_tokens', adminArgs({ accountId: account.id }))) || [];
  } catch (e) {
    el('serviceTokensStatus').textContent = serverMessage(e);
    return;
  }
  const rows = tokens.map((t) => tokenRow(t, false, 'Delete token ' + t.name, () => deleteServiceToken(account, t)));
  el('serviceTokensBody').replaceChildren(...rows);
  el('serviceTokensEmpty').classList.toggle('hidden', rows.length > 0);
}

async function deleteServiceToken(account, token) {
  const question = `Delete the token ${token.name} of ${account.username}? Whatever uses it stops working at once.`;
  if (!(await confirmAction(question, 'Delete Token'))) return;
  try {
    await invoke('admin_delete_service_token', adminArgs({ accountId: account.id, tokenId: token.id }));
  } catch (e) {
    el('serviceTokensStatus').textContent = serverMessage(e);
    return;
  }
  loadServiceTokens();
}

function closeServiceTokens() {
  serviceTokensFor = null;
  hideModal('serviceTokensModal');
}

// Second factor

export async function drawMfaCard() {
  const card = el('mfaCard');
  if (!signedIn()) {
    card.classList.add('hidden');
    return;
  }
  let status;
  try {
    status = await invoke('admin_mfa_status', adminArgs());
  } catch (e) {
    card.classList.add('hidden');
    handleAdminError(e);
    return;
  }
  card.classList.remove('hidden');
  el('mfaSetUpBtn').classList.toggle('hidden', !(status.available && !status.enabled));
  el('mfaNewCodesBtn').classList.toggle('hidden', !(status.available && status.enabled));
  el('mfaTurnOffBtn').classList.toggle('hidden', !(status.available && status.enabled));
  let text;
  if (!status.available) {
    text = 'Your account signs in through your directory or single sign-on - its 2FA sign-in is set up there.';
  } else if (status.enabled) {
    const left = status.recovery_codes_left;
    text = 'On. Signing in to the admin pages, enrolling a device and the sign-in at a Service\'s door all ask for a code from your authenticator app. ' +
      `${left} recovery code${left === 1 ? '' : 's'} left` + (left <= 2 ? ' - make new ones before you run out.' : '.');
  } else {
    text = 'Off. Turn it on to be asked for a code from an authenticator app as well as your password - here, when enrolling a device, and at a Service\'s door.';
  }
  el('mfaCardText').textContent = text;
}

export function groupSecret(secret) {
  return secret.replace(/(.{4})(?=.)/g, '$1 ');
}

async function startMfaSetup() {
  let setup;
  let svgText;
  try {
    setup = await invoke('admin_mfa_setup', adminArgs());
    svgText = await invoke('mfa_qr_svg', { uri: setup.uri });
  } catch (e) {
    handleAdminError(e);
    showBanner('Could not start 2FA sign-in set-up: ' + serverMessage(e), 'err');
    return;
  }
  // Shown as an image, so nothing in the SVG text can run in the page.
  const image = document.createElement('img');
  image.alt = 'QR code of the authenticator set-up link';
  image.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(String(svgText));
  el('mfaQr').replaceChildren(image);
  el('mfaSecret').value = groupSecret(setup.secret);
  el('mfaSetupCode').value = '';
  el('mfaSetupStatus').textContent = '';
  showModal('mfaSetupModal');
  el('mfaSetupCode').focus();
}

function closeMfaSetup() {
  el('mfaQr').replaceChildren();
  el('mfaSecret').value = '';
  hideModal('mfaSetupModal');
}

function showRecoveryCodes(codes) {
  el('recoveryCodesList').textContent = (codes || []).join('\n');
  el('recoveryCodesStatus').textContent = '';
  showModal('recoveryCodesModal');
}

function closeRecoveryCodes() {
  el('recoveryCodesList').textContent = '';
  hideModal('recoveryCodesModal');
}

async function turnOnMfa() {
  const code = el('mfaSetupCode').value.trim();
  const status = el('mfaSetupStatus');
  if (!checkFields(status, [[el('mfaSetupCode'), requiredProblem(code, 'enter the code the app shows')]])) return;
  status.textContent = 'checking…';
  let reply;
  try {
    reply = await invoke('admin_mfa_enable', adminArgs({ code }));
  } catch (e) {
    status.textContent = serverMessage(e);
    return;
  }
  closeMfaSetup();
  showRecoveryCodes(reply.recovery_codes);
  showBanner('2FA sign-in is on.', 'ok');
  drawMfaCard();
  if (isFullAdmin()) renderUsersView(true);
}

let mfaConfirmKind = null; // 'off' or 'codes'

function openMfaConfirm(kind) {
  mfaConfirmKind = kind;
  const off = kind === 'off';
  el('mfaConfirmTitle').textContent = off ? 'Turn off 2FA sign-in' : 'Make new recovery codes';
  const button = el('mfaConfirmBtn');
  button.textContent = off ? 'Turn Off' : 'Make New Codes';
  button.className = 'btn ' + (off ? 'btn-danger' : 'btn-primary');
  el('mfaConfirmStatus').textContent = off ? '' : 'Your old recovery codes stop working.';
  el('mfaConfirmPassword').value = '';
  el('mfaConfirmCode').value = '';
  showModal('mfaConfirmModal');
  el('mfaConfirmPassword').focus();
}

function closeMfaConfirm() {
  el('mfaConfirmPassword').value = '';
  hideModal('mfaConfirmModal');
}

async function submitMfaConfirm() {
  const password = el('mfaConfirmPassword').value;
  const code = el('mfaConfirmCode').value.trim();
  const status = el('mfaConfirmStatus');
  const empty = [[el('mfaConfirmPassword'), password], [el('mfaConfirmCode'), code]].filter(([, v]) => !v).map(([input]) => input);
  if (!checkFields(status, [[empty, empty.length ? 'your password and a code are both needed' : null]])) return;
  status.textContent = 'checking…';
  const off = mfaConfirmKind === 'off';
  let reply;
  try {
    reply = await invoke(off ? 'admin_mfa_disable' : 'admin_mfa_new_recovery_codes', adminArgs({ password, code }));
  } catch (e) {
    if (errorText(e).startsWith('UNAUTHORIZED')) {
      closeMfaConfirm();
      handleAdminError(e);
    } else {
      status.textContent = serverMessage(e);
    }
    return;
  }
  closeMfaConfirm();
  if (off) {
    showBanner('2FA sign-in is off.', 'ok');
    if (isFullAdmin()) renderUsersView(true);
  } else {
    showRecoveryCodes(reply.recovery_codes);
  }
  drawMfaCard();
}

// Device sign-in policy

export async function drawDeviceLoginCard() {
  const card = el('deviceLoginPolicyCard');
  const field = el('deviceLoginDays');
  if (!signedIn() || !isFullAdmin()) {
    card.classList.add('hidden');
    return;
  }
  if (document.activeElement === field) return;
  try {
    const policy = await invoke('admin_get_device_login', adminArgs());
    field.value = String(policy.expiry_days);
    card.classList.remove('hidden');
  } catch {
    card.classList.add('hidden');
  }
}

async function saveDeviceLogin() {
  const status = el('deviceLoginPolicyStatus');
  const raw = el('deviceLoginDays').value.trim();
  const days = raw === '' ? NaN : Number(raw);
  const valid = Number.isInteger(days) && days >= 0 && days <= 365;
  if (!checkFields(status, [[el('deviceLoginDays'), valid ? null : '0 to 365 days']])) return;
  status.textContent = 'saving…';
  try {
    await invoke('admin_set_device_login', adminArgs({ expiryDays: days }));
    status.textContent = days === 0 ? 'saved - never' : `saved - ${days} days`;
  } catch (e) {
    status.textContent = '';
    handleAdminError(e);
    showBanner('Could not save: ' + serverMessage(e), 'err');
  }
}

export function wireAccountCards() {
  mfaCardHooks.redraw = drawMfaCard;
  el('createApiTokenBtn').addEventListener('click', () => openCreateToken(null));
  el('createTokenSubmitBtn').addEventListener('click', createToken);
  el('createTokenCloseBtn').addEventListener('click', closeCreateToken);
  el('newTokenCopyBtn').addEventListener('click', () => copyInto('newTokenStatus', 'newTokenValue', el('newTokenValue').value,
    'copied', 'copy failed - it is selected, press Ctrl+C'));
  el('newTokenCloseBtn').addEventListener('click', closeNewToken);
  el('newTokenDoneBtn').addEventListener('click', closeNewToken);

  el('addServiceAccountBtn').addEventListener('click', openServiceAccountDialog);
  el('serviceAccountCreateBtn').addEventListener('click', createServiceAccount);
  el('serviceAccountCloseBtn').addEventListener('click', () => hideModal('serviceAccountModal'));
  el('serviceTokensNewBtn').addEventListener('click', () => openCreateToken(serviceTokensFor));
  el('serviceTokensCloseBtn').addEventListener('click', closeServiceTokens);

  el('mfaSetUpBtn').addEventListener('click', startMfaSetup);
  el('mfaSetupCloseBtn').addEventListener('click', closeMfaSetup);
  el('mfaSetupSubmitBtn').addEventListener('click', turnOnMfa);
  el('mfaSecretCopyBtn').addEventListener('click', () => copyInto('mfaSetupStatus', 'mfaSecret', el('mfaSecret').value.replace(/ /g, ''),
    'copied', 'select the text and copy it'));
  el('recoveryCodesCopyBtn').addEventListener('click', () => copyInto('recoveryCodesStatus', null, el('recoveryCodesList').textContent,
    'copied', 'select the text and copy it'));
  el('recoveryCodesCloseBtn').addEventListener('click', closeRecoveryCodes);
  el('recoveryCodesDoneBtn').addEventListener('click', closeRecoveryCodes);
  el('mfaNewCodesBtn').addEventListener('click', () => openMfaConfirm('codes'));
  el('mfaTurnOffBtn').addEventListener('click', () => openMfaConfirm('off'));
  el('mfaConfirmBtn').addEventListener('click', submitMfaConfirm);
  el('mfaConfirmCloseBtn').addEventListener('click', closeMfaConfirm);
  el('deviceLoginSaveBtn').addEventListener('click', saveDeviceLogin);
}
