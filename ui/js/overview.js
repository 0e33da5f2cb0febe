// The Overview: this device's card with the connect switch, the cards for a lost coordination
// server and an expiring sign-in, the peers it reaches, the Join tunnel and sign-in dialogs,
// and the conversion between the saved configuration and the form fields.
import {
  state, el, invoke, showBanner, clearBanner, showModal, hideModal, switchView, errorText, placeChildren,
} from './shell.js';
import { askMfaCode, refreshOidcButtons, serverMessage, updateAdminFoot } from './admin.js';
import { refreshProfiles, refreshPublicKeyDisplay } from './settings.js';
import { overviewPeerButtons, peerRemoteItems, updatePeerMetricHistory } from './diagnostics.js';
import { openRowMenu } from './rowmenu.js';

const STATUS_POLL_MS = 1500;
const OVERVIEW_CONNECT_GRACE_MS = 30000;
const CONTROL_DOWN_GRACE_SECS = 12;
const DEVICE_LOGIN_WARN_SECS = 3 * 86400;
const DEFAULT_LISTEN_PORT = 51820;
const DEFAULT_STUN_PORT = 8788;

let pollTimer = null;
let overviewConnectStartedAt = 0;
let overviewSeenConnected = false;
let deviceLoginShownFor = null;

// Called with each tunnel status after the Overview has drawn it (peer diagnostics, the admin
// Peers table).
export const statusListeners = [];

// Configuration and form

export function isEnrolledConfig(config) {
  return !!(config && config.device_id && config.server_url);
}

export function applyConfig(config) {
  if (!config) return;
  state.lastLoadedConfig = config;
  el('privateKey').value = config.private_key_b64 || '';
  el('listenPort').value = config.listen_port || DEFAULT_LISTEN_PORT;
  el('tunnelAddress').value = config.tunnel_address || '';
  el('tunnelPrefix').value = config.tunnel_prefix ?? '';
  el('serverUrl').value = config.server_url || 'not enrolled';
  el('connectSwitch').disabled = !config.tunnel_address;
  el('autoConnectToggle').checked = config.auto_connect !== false;
  if (isEnrolledConfig(config)) {
    state.enrolled = { device_id: config.device_id, server_url: config.server_url };
    el('deviceIdField').value = config.device_id;
    refreshOidcButtons();
  }
}

// Empties every field a configuration fills, for a profile that has none yet.
export function resetConfigForm() {
  state.lastLoadedConfig = null;
  clearConnectError();
  el('privateKey').value = '';
  el('publicKey').value = '';
  el('listenPort').value = DEFAULT_LISTEN_PORT;
  el('tunnelAddress').value = '';
  el('tunnelPrefix').value = '';
  el('serverUrl').value = 'not enrolled';
  el('deviceIdField').value = '';
  el('connectSwitch').disabled = true;
  el('autoConnectToggle').checked = true;
}

export function buildConfig() {
  const prefix = el('tunnelPrefix').value.trim();
  return {
    private_key_b64: el('privateKey').value.trim(),
    listen_port: parseInt(el('listenPort').value, 10),
    tunnel_address: el('tunnelAddress').value.trim(),
    tunnel_prefix: prefix === '' ? 0 : parseInt(prefix, 10),
    server_url: state.enrolled ? state.enrolled.server_url : '',
    device_id: state.enrolled ? state.enrolled.device_id : null,
    device_token: null,
    stun_port: state.lastLoadedConfig?.stun_port ?? DEFAULT_STUN_PORT,
    auto_connect: el('autoConnectToggle').checked,
  };
}

// Connection state

export function setConnectedUi(isConnected) {
  state.connected = isConnected;
  const sw = el('connectSwitch');
  sw.classList.toggle('on', isConnected);
  sw.setAttribute('aria-checked', isConnected ? 'true' : 'false');
  el('connectionLabel').textContent = isConnected ? 'Connected' : 'Not connected';
  el('ownTunnelIp').textContent = isConnected ? el('tunnelAddress').value.trim() : '';
  el('connectIcon').classList.toggle('on', isConnected);
  // The peer card follows at once: a poll may be a second and a half away, or not running.
  renderOverviewPeers(isConnected, isConnected ? state.lastPeers : []);
}

// A failed start stays on the Overview until the next attempt, beside the switch it concerns.
export function showConnectError(text) {
  el('connectErrorText').textContent = text;
  el('connectErrorCard').classList.remove('hidden');
}

export function clearConnectError() {
  el('connectErrorText').textContent = '';
  el('connectErrorCard').classList.add('hidden');
}

export function startPolling() {
  stopPolling();
  pollTimer = setInterval(refreshStatus, STATUS_POLL_MS);
}

export function stopPolling() {
  clearInterval(pollTimer);
  pollTimer = null;
}

export async function notifyConnectedIfEnabled(detail) {
  try {
    if (!state.currentAppSettings?.desktop_notifications) return;
    if (typeof Notification === 'undefined') return;
    let permission = Notification.permission;
    if (permission !== 'granted') permission = await Notification.requestPermission();
    if (permission === 'granted') new Notification('Tarnwick connected', { body: detail });
  } catch {
    // ignored
  }
}

function connectedDetail() {
  let detail = el('tunnelAddress').value.trim();
  if (state.enrolled) detail += '\nvia ' + state.enrolled.server_url;
  return detail + '\nPeers appear as the server pushes them.';
}

function setSwitchPending(pending) {
  const sw = el('connectSwitch');
  sw.classList.toggle('pending', pending);
  sw.disabled = pending;
}

export async function toggleConnect() {
  clearBanner();
  clearConnectError();
  const sw = el('connectSwitch');
  const wasConnected = state.connected;
  setSwitchPending(true);
  sw.classList.toggle('on', !wasConnected);
  if (wasConnected) {
    try {
      await invoke('wg_stop_tunnel');
      showBanner('Disconnected', 'info', 'This device has left the mesh.');
    } catch (e) {
      showBanner("Couldn't disconnect", 'err', errorText(e));
    }
    setSwitchPending(false);
    setConnectedUi(false);
    stopPolling();
    refreshStatus();
    return;
  }
  const config = buildConfig();
  if (!config.tunnel_address) {
    sw.classList.remove('pending', 'on');
    sw.disabled = false;
    showBanner('No mesh resource yet', 'err', 'Add a Local Mesh resource first - this device has no tunnel address assigned.');
    return;
  }
  try {
    await invoke('wg_save_config', { config });
    try {
      await invoke('wg_start_tunnel', { config });
    } catch (e) {
      // Already up is what was asked for.
      if (!errorText(e).includes('already running')) throw e;
    }
    state.lastPeers = [];
    setConnectedUi(true);
    startPolling();
    const detail = connectedDetail();
    showBanner('Connected', 'ok', detail);
    notifyConnectedIfEnabled(detail);
  } catch (e) {
    sw.classList.remove('on');
    showConnectError("Couldn't connect: " + errorText(e));
    showBanner("Couldn't connect", 'err', errorText(e));
  }
  setSwitchPending(false);
}

// Status

export async function refreshStatus() {
  let status;
  try {
    status = await invoke('wg_tunnel_status');
  } catch {
    return;
  }
  const running = !!status.running;
  const peers = Array.isArray(status.peers) ? status.peers : [];
  state.lastPeers = peers;
  if (running !== state.connected) setConnectedUi(running);
  if (running) clearConnectError();
  el('sidebarDot').classList.toggle('on', running && peers.some((p) => p.handshake_complete));
  state.lastTunnelRunning = running;
  updatePeerMetricHistory(peers);
  renderOverviewPeers(running, peers);
  updateControlCard(running);
  updateDeviceLoginCard();
  updateAdminFoot();
  refreshProfiles();
  for (const listener of statusListeners) {
    try {
      listener(status);
    } catch {
      // a listener's failure never stops the poll
    }
  }
}

function peerLabel(peer) {
  return peer.device_name || (peer.public_key_b64 || '').slice(0, 12) + '…';
}

export function renderOverviewPeers(running, peers) {
  if (!running) {
    overviewConnectStartedAt = 0;
    overviewSeenConnected = false;
  } else if (overviewConnectStartedAt === 0) {
    overviewConnectStartedAt = Date.now();
  }
  const connectedPeers = running ? peers.filter((p) => p.handshake_complete) : [];
  if (connectedPeers.length > 0) overviewSeenConnected = true;
  const spinning =
    running && connectedPeers.length === 0 && !overviewSeenConnected &&
    Date.now() - overviewConnectStartedAt < OVERVIEW_CONNECT_GRACE_MS;
  el('peersSpinnerOverview').classList.toggle('hidden', !spinning);

  const empty = el('peersEmptyOverview');
  let emptyText = '';
  if (!state.enrolled) emptyText = 'No peers yet - add a resource to enroll this device with a coordination server.';
  else if (!running) emptyText = 'Not connected - turn on the switch above to reach your peers.';
  else if (peers.length === 0) emptyText = 'No other peers in this mesh yet.';
  else if (connectedPeers.length === 0) emptyText = `No peers connected right now (${peers.length} still connecting).`;
  empty.textContent = emptyText;
  empty.classList.toggle('hidden', spinning || connectedPeers.length > 0);

  const seen = new Set();
  // Whether a peer with an address gets the remote-access button (the sibling app is there).
  const remote = peerRemoteItems({ ip: '-' }).length > 0;
  const rows = connectedPeers.map((peer) => {
    const key = peer.public_key_b64;
    const signature = [peerLabel(peer), peer.device_name, peer.tunnel_ip, peer.endpoint, peer.os, remote].join('\n');
    let cached = overviewRows.get(key);
    if (!cached || cached.signature !== signature) {
      cached = { signature, row: overviewPeerRow(peer) };
      overviewRows.set(key, cached);
    }
    seen.add(key);
    return cached.row;
  });
  for (const key of overviewRows.keys()) if (!seen.has(key)) overviewRows.delete(key);
  placeChildren(el('peerRowsOverview'), rows);
}

// The rows of the peer list by peer key, with what they show: every poll redraws the list, and
// on a large mesh nearly every row shows what it showed before and keeps its node.
const overviewRows = new Map();

function overviewPeerRow(peer) {
  const row = document.createElement('div');
  row.className = 'peer-row';
  const dot = document.createElement('span');
  dot.className = 'peer-dot' + (peer.handshake_complete ? ' on' : '');
  const text = document.createElement('div');
  text.className = 'peer-text';
  const name = document.createElement('div');
  name.className = 'peer-name';
  name.textContent = peerLabel(peer);
  const sub = document.createElement('div');
  sub.className = 'peer-sub mono';
  sub.textContent = (peer.tunnel_ip || peer.endpoint || '') + (peer.handshake_complete ? ' · connected' : ' · connecting…');
  text.append(name, sub);
  row.append(dot, text);
  if (peer.tunnel_ip) {
    const actions = document.createElement('div');
    actions.className = 'peer-actions';
    actions.append(...overviewPeerButtons(peer, openRowMenu));
    row.append(actions);
  }
  return row;
}

function serverHost(url) {
  return url.replace(/^https?:\/\//, '');
}

export async function updateControlCard(running) {
  const card = el('controlDownCard');
  let status;
  try {
    status = await invoke('tarn_control_status');
  } catch {
    card.classList.add('hidden');
    return;
  }
  const nowSecs = Date.now() / 1000;
  const downFor = status && status.down_since != null ? nowSecs - status.down_since : -1;
  if (!running || status.connected || status.down_since == null || downFor < CONTROL_DOWN_GRACE_SECS) {
    card.classList.add('hidden');
    return;
  }
  const minutes = Math.floor(downFor / 60);
  const howLong = minutes < 1 ? 'for under a minute' : minutes === 1 ? 'for a minute' : `for ${minutes} minutes`;
  const server = state.enrolled ? serverHost(state.enrolled.server_url) : 'the coordination server';
  let text =
    `Can't reach ${server} (${howLong}). The tunnel stays up with the peers it already knows, ` +
    'but new peers and changes wait until the server answers again.';
  if (status.last_error) text += ' Last error: ' + status.last_error;
  el('controlDownText').textContent = text;
  card.classList.remove('hidden');
}

function localDateTime(unixSecs) {
  return new Date(unixSecs * 1000).toLocaleString();
}

export async function updateDeviceLoginCard() {
  let expiresAt = null;
  try {
    expiresAt = await invoke('tarn_device_login_expires_at');
  } catch {
    expiresAt = null;
  }
  if (!state.enrolled) expiresAt = null;
  const nowSecs = Date.now() / 1000;
  const expired = expiresAt != null && expiresAt <= nowSecs;
  const soon = expiresAt != null && !expired && expiresAt - nowSecs < DEVICE_LOGIN_WARN_SECS;
  const key = expired ? 'expired' : soon ? 'soon:' + expiresAt : 'none';
  // Same state as last drawn: leave it, so the text does not flicker every poll.
  if (key === deviceLoginShownFor) return;
  deviceLoginShownFor = key;
  const card = el('deviceLoginCard');
  card.classList.toggle('hidden', !expired && !soon);
  card.classList.toggle('expired', expired);
  if (expired) {
    el('deviceLoginText').textContent =
      'Your sign-in on this device has expired, so it is off the mesh. Sign in again to reconnect it.';
  } else if (soon) {
    el('deviceLoginText').textContent =
      `Your sign-in on this device expires ${localDateTime(expiresAt)}. Sign in again to keep it on the mesh.`;
  }
}

// A sign-in that the server answers with "MFA_REQUIRED:" is repeated once with the code the
// user gives; NO_CODE when the user gave none.
const NO_CODE = Symbol('no code');

async function invokeAskingForCode(cmd, args) {
  try {
    return await invoke(cmd, args);
  } catch (e) {
    if (!errorText(e).includes('MFA_REQUIRED:')) throw e;
  }
  const code = await askMfaCode();
  if (!code) return NO_CODE;
  return invoke(cmd, { ...args, mfaCode: code });
}

// Device sign-in dialog

async function offerSso(button, serverUrl) {
  button.classList.add('hidden');
  try {
    const info = await invoke('admin_oidc_info', { serverUrl });
    button.textContent = 'Sign in with ' + (info?.name || 'single sign-on');
    button.classList.toggle('hidden', info?.enabled !== true);
  } catch {
    button.classList.add('hidden');
  }
}

function openDeviceSignIn() {
  const username = el('deviceSignInUsername');
  username.value = state.adminUser || '';
  el('deviceSignInPassword').value = '';
  el('deviceSignInStatus').textContent = '';
  showModal('deviceSignInModal');
  (username.value ? el('deviceSignInPassword') : username).focus();
  offerSso(el('deviceSignInSsoBtn'), state.enrolled?.server_url || '');
}

function closeDeviceSignIn() {
  el('deviceSignInPassword').value = '';
  hideModal('deviceSignInModal');
}

async function submitDeviceSignIn(sso) {
  clearBanner();
  const status = el('deviceSignInStatus');
  const username = el('deviceSignInUsername').value.trim();
  const password = el('deviceSignInPassword').value;
  if (!sso && (!username || !password)) {
    status.textContent = 'username and password required';
    return;
  }
  status.textContent = sso ? 'finish signing in in your browser…' : 'signing in…';
  const args = sso ? { sso: true } : { username, password, mfaCode: null, sso: false };
  let expiresAt;
  try {
    expiresAt = await invokeAskingForCode('wg_device_sign_in', args);
  } catch (e) {
    status.textContent = serverMessage(errorText(e).replace(/^sign-in failed \([^)]*\): /, ''));
    return;
  }
  if (expiresAt === NO_CODE) {
    status.textContent = '';
    return;
  }
  closeDeviceSignIn();
  deviceLoginShownFor = null;
  updateDeviceLoginCard();
  showBanner(
    expiresAt == null
      ? 'Signed in - this device is on the mesh.'
      : `Signed in - this device stays on the mesh until ${localDateTime(expiresAt)}.`,
    'ok',
  );
}

// Join tunnel dialog

export function openModal() {
  const current = el('serverUrl').value;
  el('enrollServerUrl').value = current === 'not enrolled' ? '' : current;
  el('enrollStatus').textContent = '';
  showModal('addResourceModal');
}

function closeJoinDialog() {
  // A setup key is a secret: it does not wait in a hidden field for the next opening.
  el('enrollSetupKey').value = '';
  hideModal('addResourceModal');
}

async function enroll(sso) {
  const status = el('enrollStatus');
  const serverUrl = el('enrollServerUrl').value.trim();
  const setupKey = el('enrollSetupKey').value.trim();
  const deviceName = el('enrollDeviceName').value.trim();
  if (!serverUrl || !setupKey || !deviceName) {
    status.textContent = 'all fields required';
    return;
  }
  const username = el('enrollUsername').value.trim() || null;
  const password = el('enrollPassword').value || null;
  const args = { serverUrl, setupKey, deviceName, username, password, mfaCode: null, sso };
  // An earlier attempt's failure says nothing about this one.
  clearBanner();
  status.textContent = sso ? 'finish signing in in your browser…' : 'enrolling…';
  let config;
  try {
    config = await invokeAskingForCode('wg_enroll', args);
    if (config === NO_CODE) {
      status.textContent = '';
      return;
    }
  } catch (e) {
    status.textContent = '';
    const text = errorText(e);
    if (text.includes('USER_REQUIRED:')) {
      el('enrollSignInBlock').classList.remove('hidden');
      el('enrollUsername').focus();
      showBanner('This setup key requires you to sign in.', 'info');
      offerSso(el('enrollSsoBtn'), serverUrl);
      return;
    }
    showBanner('Enrollment failed: ' + text, 'err');
    return;
  }
  applyConfig(config);
  refreshPublicKeyDisplay();
  status.textContent = '';
  closeJoinDialog();
  switchView('overview');
  // What the enrolment changed shows now, not at the next poll: the peer card and the
  // profile picker's "(not joined)".
  renderOverviewPeers(state.connected, state.connected ? state.lastPeers : []);
  refreshProfiles();
  showBanner('Enrolled - assigned tunnel address ' + (config?.tunnel_address ?? ''), 'ok');
}

export function wireOverview() {
  el('joinTunnelBtn').addEventListener('click', openModal);
  el('addResourceCloseBtn').addEventListener('click', closeJoinDialog);
  el('addResourceModal').addEventListener('click', (event) => {
    if (event.target === el('addResourceModal')) closeJoinDialog();
  });
  el('enrollSubmitBtn').addEventListener('click', () => enroll(false));
  el('enrollSsoBtn').addEventListener('click', () => enroll(true));

  el('deviceLoginBtn').addEventListener('click', openDeviceSignIn);
  el('deviceSignInCloseBtn').addEventListener('click', closeDeviceSignIn);
  el('deviceSignInSubmitBtn').addEventListener('click', () => submitDeviceSignIn(false));
  el('deviceSignInSsoBtn').addEventListener('click', () => submitDeviceSignIn(true));
  el('deviceSignInPassword').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') submitDeviceSignIn(false);
  });

  el('connectSwitch').addEventListener('click', toggleConnect);
}

// Start-up: connect an enrolled profile that asks for it, unless the tunnel already runs.
export async function autoConnect(config) {
  if (!isEnrolledConfig(config) || !config.tunnel_address || config.auto_connect === false) return;
  try {
    const status = await invoke('wg_tunnel_status');
    if (status?.running) {
      setConnectedUi(true);
      startPolling();
      return;
    }
  } catch {
    // fall through to a start
  }
  try {
    await invoke('wg_start_tunnel', { config });
    setConnectedUi(true);
    startPolling();
    notifyConnectedIfEnabled(`${config.tunnel_address} (auto-connected on startup)`);
  } catch (e) {
    showConnectError('Auto-connect failed: ' + errorText(e));
    showBanner('Auto-connect failed: ' + errorText(e), 'err');
  }
}
