// The admin session every admin page shares: the token held in memory only, the page gates,
// the sign-in cards with their second-factor prompt and single sign-on button, sign-out, and
// the quiet live refresh of the visible admin page.
import {
  state, el, invoke, showBanner, clearBanner, clearBannerAbout, showModal, hideModal, anyModalOpen, activeViewName, viewRenderers, errorText,
  singleQuestion, confirmAction, LEFT_PAGE,
} from './shell.js';

const ADMIN_REFRESH_MS = 5000;
// How long a page's own load may take before it shows that it waits.
const LOADING_SHOWN_AFTER_MS = 400;

// Admin pages by the id prefix of their cards, with the view that shows them.
const ADMIN_PAGES = {
  peers: 'peers',
  access: 'access',
  routes: 'routes',
  dns: 'dns',
  workloads: 'workloads',
  networks: 'networks',
  reverseProxy: 'reverse-proxy',
  users: 'users',
  audit: 'audit',
};
// Pages whose content a "user" role may not see.
const ADMINS_ONLY = new Set(['users', 'audit']);
// Pages the live refresh leaves alone: a reload would reset the audit log's paging and the
// workload page's inline forms.
const REFRESHED_VIEWS = {
  peers: 'peers',
  users: 'users',
  routes: 'routes',
  access: 'access',
  networks: 'networks',
  dns: 'dns',
  'network-detail': 'networkDetail',
  'reverse-proxy': 'reverseProxy',
};

// What each page fetches and draws once its gate lets it: (quiet) => promise. A page's own
// module registers its loader here.
export const adminPageLoaders = {};

let oidcOffer; // undefined until a server answered; then {serverUrl, name (null = none)}
let adminRefreshInFlight = false;

export function isFullAdmin() {
  return !!state.adminToken && state.adminRole === 'admin';
}

export function adminServerUrl() {
  const configured = state.currentAppSettings?.admin_server_url;
  if (configured) return configured;
  if (state.enrolled?.server_url) return state.enrolled.server_url;
  return '';
}

// Arguments every admin command carries besides its own.
export function adminArgs(extra) {
  return { serverUrl: adminServerUrl(), token: state.adminToken, ...extra };
}

// The server's own words inside an error text: the first JSON member "error" with a string
// value, decoded; otherwise the whole text.
export function serverMessage(e) {
  const text = errorText(e);
  const match = /"error"\s*:\s*"((?:[^"\\]|\\.)*)"/.exec(text);
  if (!match) return text;
  try {
    return JSON.parse('"' + match[1] + '"');
  } catch {
    return match[1];
  }
}

// An admin command failed: an expired or refused session ends here. True when it did.
export function handleAdminError(e) {
  if (errorText(e).startsWith('UNAUTHORIZED')) {
    clearAdminSession();
    return true;
  }
  return false;
}

// An action failed: an ended session says so and asks for a new sign-in; any other failure
// names the action. detail: a second line (the server's own words) or nothing.
export function showActionFailure(e, words, detail) {
  if (handleAdminError(e)) showBanner('Session expired', 'err', 'Log in again to ' + words + '.');
  else showBanner('Failed to ' + words + ': ' + errorText(e), 'err', detail);
}

// The other form the Networks and Reverse Proxy pages use: an ended session goes back to the
// sign-in card, and the banner names the action with the error as it came.
export function adminActionFailed(e, prefix, detail) {
  handleAdminError(e);
  showBanner(prefix + errorText(e), 'err', detail);
}

// One admin action: `busy` stands in `status` (a dialog's or an inline form's status line)
// while `run` makes the call. When the call fails the status line clears and the banner says
// why: `failText(e)` as it stands, or `failPrefix` before the error; `failDetail(e)` gives the
// banner's detail. When it succeeds the status line clears, `modal` closes, `done` shows and
// the page is drawn again. Status, modal and done may each be left out. True when the call
// succeeded.
export async function runAdminAction({ status, busy, run, failPrefix, failText, failDetail, modal, done, redraw }) {
  if (status) status.textContent = busy;
  try {
    await run();
  } catch (e) {
    if (status) status.textContent = '';
    const detail = failDetail ? failDetail(e) : undefined;
    if (failText) {
      handleAdminError(e);
      showBanner(failText(e), 'err', detail);
    } else {
      adminActionFailed(e, failPrefix, detail);
    }
    return false;
  }
  if (status) status.textContent = '';
  if (modal) hideModal(modal);
  if (done) showBanner(done, 'ok');
  await redraw();
  return true;
}

// An action that takes something away (`remove` makes the call), once the page's confirm
// dialog says yes; the rest as for runAdminAction. The view is drawn again after a failure
// too, so that it shows what the server now holds, unless `redrawAfterFailure` is false: a
// page whose reload may itself fail aloud keeps the banner that says why the action failed.
export async function confirmedAdminDelete({ question, confirmLabel = 'Delete', remove, redrawAfterFailure = true, ...action }) {
  if (!(await confirmAction(question, confirmLabel))) return;
  if (!(await runAdminAction({ ...action, run: remove })) && redrawAfterFailure) action.redraw();
}

// Gates

function updateGate(prefix) {
  const notEnrolled = el(prefix + 'NotEnrolled');
  const login = el(prefix + 'LoginPrompt');
  const content = el(prefix + 'Content');
  const adminOnly = el(prefix + 'AdminOnly');
  const show = (node, on) => node?.classList.toggle('hidden', !on);
  const enrolled = !!state.enrolled;
  const session = enrolled && !!state.adminToken;
  const blockedRole = session && ADMINS_ONLY.has(prefix) && state.adminRole === 'user';
  show(notEnrolled, !enrolled);
  show(login, enrolled && !state.adminToken);
  show(adminOnly, blockedRole);
  show(content, session && !blockedRole);
  return session && !blockedRole;
}

export const updatePeersGateUi = () => updateGate('peers');
export const updateAccessGateUi = () => updateGate('access');
export const updateRoutesGateUi = () => updateGate('routes');
export const updateNetworksGateUi = () => updateGate('networks');
export const updateDnsGateUi = () => updateGate('dns');
export const updateWorkloadsGateUi = () => updateGate('workloads');
export const updateReverseProxyGateUi = () => updateGate('reverseProxy');
export const updateUsersGateUi = () => updateGate('users');
export const updateAuditGateUi = () => updateGate('audit');

export function updateAllGates() {
  for (const prefix of Object.keys(ADMIN_PAGES)) updateGate(prefix);
}

// Each page's loader runs its own gate again; the Users page draws the account's own cards
// even for a role that may not see its roster.
export async function renderAdminPage(prefix, quiet = false) {
  updateGate(prefix);
  if (!state.enrolled || !state.adminToken) return;
  const load = adminPageLoaders[prefix];
  if (!load) return;
  if (quiet) {
    await load(quiet);
    return;
  }
  await loadShowingWait(el(prefix + 'Content'), () => load(quiet));
}

// The load in progress of each page's content: only the latest one ends the waiting sign.
const latestLoads = new WeakMap();

// A page the person opened says that it waits once its answer is slow, in place of the old
// content, instead of showing that as if it were current. A load that ends after a newer one
// began (the person left and came back) leaves the newer one's sign alone.
export async function loadShowingWait(content, load) {
  if (!content) return load();
  const mine = {};
  latestLoads.set(content, mine);
  const timer = setTimeout(() => {
    content.classList.add('loading');
    content.setAttribute('aria-busy', 'true');
  }, LOADING_SHOWN_AFTER_MS);
  try {
    return await load();
  } finally {
    clearTimeout(timer);
    if (latestLoads.get(content) === mine) {
      content.classList.remove('loading');
      content.removeAttribute('aria-busy');
    }
  }
}

// Lists whose reload failed

// When each list (by the element that holds it) last came in whole.
const listLoadedAt = new WeakMap();

function clockTime(date) {
  return String(date.getHours()).padStart(2, '0') + ':' + String(date.getMinutes()).padStart(2, '0');
}

// A list that just came in whole is current: any mark of an earlier failure goes, and so does
// the banner that said the list failed to load.
export function listLoaded(holder) {
  if (!holder) return;
  clearBannerAbout(holder);
  listLoadedAt.set(holder, new Date());
  holder.classList.remove('stale');
  holder.querySelector(':scope > .stale-note')?.remove();
}

// A reload failed (also a quiet one, which shows no banner): what the list still shows is
// greyed under a line that says when it is from and why it is not newer, so it never passes
// for current. A session that ended locks the page instead, and the answer for a page the
// person has left says nothing about the list. A load the person asked for (not quiet) also
// says so in a banner: `loud` followed by the error; the banner goes when the list loads.
export function listLoadFailed(holder, e, loud = null) {
  const text = errorText(e);
  if (!holder || text === LEFT_PAGE || text.startsWith('UNAUTHORIZED')) return;
  if (loud) showBanner(loud + text, 'err', undefined, holder);
  let note = holder.querySelector(':scope > .stale-note');
  if (!note) {
    note = document.createElement('div');
    note.className = 'stale-note';
    note.setAttribute('role', 'status');
    holder.prepend(note);
  }
  const at = listLoadedAt.get(holder);
  note.textContent = at
    ? `As of ${clockTime(at)} - the reload failed: ${text}`
    : `Not loaded - ${text}`;
  holder.classList.add('stale');
}

// Session

export function updateAdminFoot() {
  const held = !!state.adminToken;
  el('adminSessionFoot').classList.toggle('hidden', !held);
  // Every status poll comes here: an unchanged name is not written again, since any write
  // makes the browser lay the page out anew.
  const user = held ? state.adminUser || 'signed in' : '';
  if (el('adminSessionUser').textContent !== user) el('adminSessionUser').textContent = user;
}

export function clearAdminSession() {
  state.adminToken = null;
  state.adminUser = null;
  state.adminRole = null;
  updateAllGates();
  updateAdminFoot();
}

export async function adminSignOut() {
  const token = state.adminToken;
  clearAdminSession();
  updateAdminFoot();
  showBanner('Signed out of the admin pages.', 'info', 'The tunnel is unaffected.');
  try {
    await invoke('admin_logout', { serverUrl: adminServerUrl(), token });
  } catch {
    // The pages are locked locally already.
  }
}

// The one code dialog of the page. Resolves with the trimmed code, or null when cancelled.
const codeQuestion = singleQuestion(null);

export function askMfaCode() {
  const input = el('mfaCodeInput');
  input.value = '';
  showModal('mfaCodeModal');
  input.focus();
  return codeQuestion.ask();
}

function settleCode(code) {
  hideModal('mfaCodeModal');
  codeQuestion.settle(code ? code : null);
}

function wireCodeDialog() {
  const submit = () => settleCode(el('mfaCodeInput').value.trim());
  const cancel = () => settleCode(null);
  el('mfaCodeSubmitBtn').addEventListener('click', submit);
  el('mfaCodeCancelBtn').addEventListener('click', cancel);
  el('mfaCodeCloseBtn').addEventListener('click', cancel);
}

export async function adminLogin(username, password) {
  const serverUrl = adminServerUrl();
  try {
    return await invoke('admin_login', { serverUrl, username, password, code: null });
  } catch (e) {
    if (!errorText(e).startsWith('MFA_REQUIRED')) throw e;
  }
  const code = await askMfaCode();
  if (!code) throw 'sign-in cancelled';
  // The second answer is final: a wrong code is not asked for again.
  return invoke('admin_login', { serverUrl, username, password, code });
}

function startSession(token, user, role) {
  state.adminToken = token;
  state.adminUser = user;
  state.adminRole = role;
  updateAllGates();
  updateAdminFoot();
}

function pageOfCard(card) {
  return card.id.slice(0, -'LoginPrompt'.length);
}

async function submitLoginCard(card) {
  const username = card.querySelector('.admin-login-username').value.trim();
  const passwordField = card.querySelector('.admin-login-password');
  const password = passwordField.value;
  const status = card.querySelector('.admin-login-status');
  if (!username || !password) {
    status.textContent = 'username and password required';
    return;
  }
  clearBanner();
  status.textContent = 'logging in…';
  try {
    const reply = await adminLogin(username, password);
    status.textContent = '';
    passwordField.value = '';
    startSession(reply.token, username, reply.role);
    await renderAdminPage(pageOfCard(card)).catch(() => {});
  } catch (e) {
    status.textContent = '';
    // The server's code word is for the page; the person reads what follows it.
    showBanner('Login failed: ' + errorText(e).replace(/^UNAUTHORIZED: /, ''), 'err');
  }
}

function buildLoginCards() {
  const template = el('adminLoginTemplate');
  for (const card of document.querySelectorAll('[data-login-card]')) {
    card.replaceChildren(template.content.cloneNode(true));
    card.querySelector('.admin-login-btn').addEventListener('click', () => submitLoginCard(card));
    card.querySelector('.admin-login-password').addEventListener('keydown', (event) => {
      if (event.key === 'Enter') submitLoginCard(card);
    });
  }
}

// Single sign-on

export function forgetOidcOffer() {
  oidcOffer = undefined;
}

export async function refreshOidcButtons() {
  if (!state.enrolled) return;
  const serverUrl = adminServerUrl();
  if (!oidcOffer || oidcOffer.serverUrl !== serverUrl) {
    let info;
    try {
      info = await invoke('admin_oidc_info', { serverUrl });
    } catch {
      return; // asked again next time
    }
    oidcOffer = { serverUrl, name: info?.enabled === true ? info.name || 'single sign-on' : null };
  }
  for (const card of document.querySelectorAll('[data-login-card]')) {
    let button = card.querySelector('.admin-sso-btn');
    if (!oidcOffer.name) {
      button?.remove();
      continue;
    }
    if (!button) {
      button = document.createElement('button');
      button.type = 'button';
      button.className = 'btn btn-secondary admin-sso-btn';
      button.addEventListener('click', () => signInWithSso(card, button));
      const status = card.querySelector('.admin-login-status');
      status.parentNode.insertBefore(button, status);
    }
    button.textContent = 'Sign in with ' + oidcOffer.name;
  }
}

export async function signInWithSso(card, button) {
  const status = card.querySelector('.admin-login-status');
  clearBanner();
  status.textContent = 'finish signing in in your browser…';
  button.disabled = true;
  try {
    const session = await invoke('admin_oidc_sign_in', { serverUrl: adminServerUrl() });
    status.textContent = '';
    startSession(session.token, session.username, session.role);
    refreshActiveAdminView();
  } catch (e) {
    status.textContent = '';
    showBanner('Sign-in failed: ' + errorText(e), 'err');
  } finally {
    button.disabled = false;
  }
}

// Live refresh of the visible admin page

export async function refreshActiveAdminView() {
  if (adminRefreshInFlight || document.hidden || !state.enrolled || !state.adminToken) return;
  // A redraw under an open dialog or the row menu would pull the rows out from under it.
  if (anyModalOpen() || !el('rowMenuPanel').classList.contains('hidden')) return;
  const prefix = REFRESHED_VIEWS[activeViewName()];
  if (!prefix) return;
  adminRefreshInFlight = true;
  try {
    if (prefix === 'networkDetail') {
      if (updateGate('networks') && adminPageLoaders.networkDetail) await adminPageLoaders.networkDetail(true);
    } else {
      await renderAdminPage(prefix, true);
    }
  } catch {
    // quiet: the next tick tries again
  } finally {
    adminRefreshInFlight = false;
  }
}

function startLiveRefresh() {
  setInterval(refreshActiveAdminView, ADMIN_REFRESH_MS);
  window.addEventListener('focus', refreshActiveAdminView);
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) refreshActiveAdminView();
  });
}

export function wireAdminSession() {
  buildLoginCards();
  wireCodeDialog();
  el('adminSignOutBtn').addEventListener('click', adminSignOut);
  for (const [prefix, view] of Object.entries(ADMIN_PAGES)) {
    viewRenderers[view] = () => renderAdminPage(prefix);
  }
  updateAllGates();
}

export function startAdminRefresh() {
  startLiveRefresh();
  refreshOidcButtons();
}
