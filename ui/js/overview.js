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
import { checkFields } from './checks.js';

const STATUS_POLL_MS = 1500;
const OVERVIEW_CONNECT_GRACE_MS = 30000;
const CONTROL_DOWN_GRACE_SECS = 12;
const DEVICE_LOGIN_WARN_SECS = 3 * 86400;
const DEFAULT_LISTEN_PORT = 51820;
const DEFAULT_STUN_PORT = 8788;
// A peer's last handshake older than this means the peer is not reachable now (the backend's
// own threshold for `handshake_complete`).
const HANDSHAKE_FRESH_SECS = 180;

let pollTimer = null;
let overviewConnectStartedAt = 0;
let overviewSeenConnected = false;
let deviceLoginShownFor = null;
// A connect or disconnect on its way: 'connect', 'disconnect' or null. The card and the switch
// show it, and status answers that arrive meanwhile are not drawn.
let tunnelPending = null;
// One status request at a time: another asked for meanwhile runs when the answer is in.
let statusInFlight = false;
let statusAgain = false;
// Bumped by every change of the tunnel the page makes, so an answer to a request sent before
// it is not drawn over what the change showed.
let statusEpoch = 0;
// The watchdog is bringing the wanted tunnel back (from the last status): the switch stays on,
// the card says "Reconnecting…" and the peer list keeps its last entries, marked as waiting.
let reconnecting = false;
// The text of the last status failure shown on the card, or null.
let statusFailureShown = null;
// Whether the running tunnel pointed the system at its resolver, from the last status:
// {took, failure}, or null while nothing tells (no run, a change on its way, no answer yet).
let resolverHandover = null;
// Why the exit node the running tunnel chose carries no traffic (another tunnel on this
// computer holds the exit routes), from the last status; null while it works or nothing tells.
let exitNodeFailure = null;
// Why a crash of the tunnel helper would leave its changes of this computer behind (it cannot
// keep its journal), from the last status; null while it keeps it or nothing tells.
let journalWarning = null;
// Whether the coordination server's peer list reached the running tunnel (from the last
// status): before it, no peers means only that none is known yet.
let peerListReceived = false;
// Why the control channel has not opened, from the control status, while a connect attempt
// failed: {answered} (the server answered it with an HTTP error), or null while it is open,
// still on its first attempt, or nothing tells.
let controlFailure = null;
// The coordination server refused this device's credentials (from the control status): until
// it joins again the device is off the mesh, whatever the tunnel still holds, and every card
// says so.
let deviceRejected = false;
// When the coordination server last answered this page itself (a join, a sign-in), in Unix
// seconds: a control status down since before then tells of a channel older than that answer
// (a tunnel about to reconnect with the new identity), and the card waits for the channel's
// first verdict after it instead of saying the server cannot be reached.
let serverAnsweredAt = 0;

function serverAnswered() {
  serverAnsweredAt = Math.floor(Date.now() / 1000);
}

// Where the tunnel hands mesh names over when systemd-resolved does not take them, and what
// makes that work.
const RESOLVER_DIR = '/etc/resolver';
const RESOLVER_DIR_HINT =
  'To have them system-wide, start systemd-resolved, which takes the mesh names from the tunnel; or make ' +
  '/etc/resolver a folder (not a file) and run Tarnwick as root, so that the tunnel can write its files there.';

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
  if (!isConnected) {
    resolverHandover = null;
    exitNodeFailure = null;
  }
  drawDeviceCard();
  drawMeshDnsCard();
  drawExitNodeCard();
  // The peer card follows at once: a poll may be a second and a half away, or not running.
  renderOverviewPeers(isConnected, isConnected || reconnecting ? state.lastPeers : []);
}

// The switch and the label from one state, so that they never say different things.
function drawDeviceCard() {
  const sw = el('connectSwitch');
  const refused = deviceRejected && !tunnelPending;
  const on = tunnelPending ? tunnelPending === 'connect' : (state.connected || reconnecting) && !refused;
  sw.classList.toggle('on', on);
  sw.classList.toggle('pending', !!tunnelPending);
  sw.setAttribute('aria-checked', on ? 'true' : 'false');
  if (tunnelPending) sw.setAttribute('aria-busy', 'true');
  else sw.removeAttribute('aria-busy');
  let label = state.connected ? 'Connected' : 'Not connected';
  if (tunnelPending === 'connect') label = 'Connecting…';
  else if (tunnelPending === 'disconnect') label = 'Disconnecting…';
  else if (refused) label = 'Refused by the server';
  else if (reconnecting && !state.connected) label = 'Reconnecting…';
  el('connectionLabel').textContent = label;
  // The banner of a connect or a disconnect never says otherwise than the label: a tunnel that
  // went down (or came back) by itself takes it away.
  const banner = el('bannerMessage').textContent;
  if ((banner === 'Connected' && label !== 'Connected') || (banner === 'Disconnected' && label !== 'Not connected')) {
    clearBanner();
  }
  const up = state.connected && !tunnelPending && !refused;
  el('ownTunnelIp').textContent = up ? el('tunnelAddress').value.trim() : '';
  el('connectIcon').classList.toggle('on', up);
  drawJournalWarning();
}

// A connection whose clean-up after a crash is off says so on its card, in whatever state the
// card is: a crash would leave routes, tables and resolver files behind, and after one they
// stay there while the tunnel is brought back, waits for its next attempt or was given up.
function drawJournalWarning() {
  const shown = !!journalWarning;
  const box = el('journalWarning');
  box.classList.toggle('hidden', !shown);
  const text = shown ? journalWarning : '';
  if (box.textContent !== text) box.textContent = text;
}

// Marks a connect ('connect') or disconnect ('disconnect') as on its way, or ends it (null).
// The switch is disabled while one is; at the end it is enabled again.
export function setTunnelPending(kind) {
  tunnelPending = kind;
  statusEpoch += 1;
  // The next run tells for itself.
  if (kind) {
    resolverHandover = null;
    exitNodeFailure = null;
  }
  el('connectSwitch').disabled = !!kind;
  drawDeviceCard();
  drawMeshDnsCard();
  drawExitNodeCard();
  renderOverviewPeers(state.connected, state.connected ? state.lastPeers : []);
}

// Mesh names that do not resolve system-wide: the person reaches peers by address, or asks
// the tunnel's resolver directly. Said only of a run that is up and has told.
function drawMeshDnsCard() {
  const shown = state.connected && !tunnelPending && !deviceRejected && resolverHandover?.took === false;
  el('meshDnsCard').classList.toggle('hidden', !shown);
  if (!shown) return;
  const address = el('tunnelAddress').value.trim();
  let text = "Mesh names resolve only through the tunnel's own resolver" +
    (address ? ' at ' + address : '') + ', not system-wide.';
  if (resolverHandover.failure) {
    // An OS error ends without a full stop ("Permission denied"); the hint after it is a
    // sentence of its own.
    text += ' Last error: ' + resolverHandover.failure + (/[.!?]$/.test(resolverHandover.failure) ? '' : '.');
    // Without systemd-resolved the names are handed over in files there: say what would do.
    if (resolverHandover.failure.includes(RESOLVER_DIR)) text += ' ' + RESOLVER_DIR_HINT;
  }
  // Every poll comes here: an unchanged text is not written again.
  if (el('meshDnsText').textContent !== text) el('meshDnsText').textContent = text;
}

// "Connected" with an exit node that carries nothing would mislead: the card says why, under
// the switch, for as long as the run says so.
function drawExitNodeCard() {
  const shown = state.connected && !tunnelPending && !deviceRejected && !!exitNodeFailure;
  el('exitNodeCard').classList.toggle('hidden', !shown);
  if (shown && el('exitNodeText').textContent !== exitNodeFailure) {
    el('exitNodeText').textContent = exitNodeFailure;
  }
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
  // A tick while the last request is unanswered sends nothing.
  pollTimer = setInterval(() => {
    if (!statusInFlight) refreshStatus();
  }, STATUS_POLL_MS);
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

export async function toggleConnect() {
  if (tunnelPending) return;
  // The same credentials would only be refused again: turning on means joining again.
  if (deviceRejected) {
    openModal();
    return;
  }
  clearBanner();
  clearConnectError();
  if (state.connected || reconnecting) {
    setTunnelPending('disconnect');
    try {
      const left = await invoke('wg_stop_tunnel');
      // What the stop could not undo stays until the next start or clean-up removes it.
      if (left) showBanner('Disconnected, but ' + left, 'err', 'The next connect removes it.');
      else showBanner('Disconnected', 'info', 'This device has left the mesh.');
    } catch (e) {
      // Said only when the tunnel is still up: the backend answers a stop whose helper ended on
      // the way as done.
      showBanner("Couldn't disconnect", 'err', errorText(e));
    }
    state.connected = false;
    reconnecting = false;
    setTunnelPending(null);
    setConnectedUi(false);
    stopPolling();
    refreshStatus();
    return;
  }
  const config = buildConfig();
  if (!config.tunnel_address) {
    showBanner('No mesh resource yet', 'err', 'Add a Local Mesh resource first - this device has no tunnel address assigned.');
    return;
  }
  setTunnelPending('connect');
  try {
    await invoke('wg_save_config', { config });
    await startTunnel(config);
    forgetLastRun();
    state.connected = true;
    reconnecting = false;
    setTunnelPending(null);
    setConnectedUi(true);
    startPolling();
    const detail = connectedDetail();
    showBanner('Connected', 'ok', detail);
    notifyConnectedIfEnabled(detail);
  } catch (e) {
    setTunnelPending(null);
    // The card holds the error; a banner would only say it a second time.
    showConnectError("Couldn't connect: " + errorText(e));
  }
}

// A new run starts with nothing known of its peers or of its control channel.
function forgetLastRun() {
  state.lastPeers = [];
  peerListReceived = false;
  controlFailure = null;
}

async function startTunnel(config) {
  try {
    await invoke('wg_start_tunnel', { config });
  } catch (e) {
    // Already up is what was asked for.
    if (!errorText(e).includes('already running')) throw e;
  }
}

// Stops the running tunnel and starts it again with the form's configuration (a restart for a
// changed setting, or a new identity after joining again), with the switch pending meanwhile.
// Answers the error text of a failure, or null.
export async function reconnectTunnel() {
  setTunnelPending('connect');
  let failure = null;
  try {
    await invoke('wg_stop_tunnel');
    await startTunnel(buildConfig());
    forgetLastRun();
    state.connected = true;
  } catch (e) {
    failure = errorText(e);
    state.connected = false;
  }
  setTunnelPending(null);
  setConnectedUi(state.connected);
  if (state.connected) startPolling();
  else stopPolling();
  refreshStatus();
  return failure;
}

// Status

export async function refreshStatus() {
  if (statusInFlight) {
    statusAgain = true;
    return;
  }
  statusInFlight = true;
  try {
    await refreshStatusOnce();
  } finally {
    statusInFlight = false;
  }
  if (statusAgain) {
    statusAgain = false;
    refreshStatus();
  }
}

// A status failure (the helper does not answer, or ended and is being started again) is shown
// on the card in place of a state the page cannot know.
function showStatusFailure(text) {
  statusFailureShown = text;
  showConnectError(text);
}

function clearStatusFailure() {
  if (statusFailureShown === null) return;
  statusFailureShown = null;
  clearConnectError();
}

async function refreshStatusOnce() {
  const epoch = statusEpoch;
  let status;
  let failure = null;
  try {
    status = await invoke('wg_tunnel_status');
    if (typeof status?.failure === 'string' && status.failure) failure = status.failure;
  } catch (e) {
    failure = errorText(e);
  }
  // A change of the tunnel made meanwhile draws its own state; this answer predates it.
  if (tunnelPending) return;
  if (epoch !== statusEpoch) {
    statusAgain = true;
    return;
  }
  if (status === undefined) {
    showStatusFailure(failure);
    if (state.connected) setConnectedUi(false);
    el('sidebarDot').classList.remove('on');
    return;
  }
  const running = !!status.running && failure === null;
  const wasReconnecting = reconnecting;
  reconnecting = status.reconnecting === true && !running;
  // While the tunnel is being brought back its status lists no peers: the last list stays.
  const peers = reconnecting ? state.lastPeers : Array.isArray(status.peers) ? status.peers : [];
  state.lastPeers = peers;
  peerListReceived = running && (status.peer_list_received === true || peers.length > 0);
  if (running !== state.connected) setConnectedUi(running);
  else if (reconnecting !== wasReconnecting) drawDeviceCard();
  resolverHandover = running && typeof status.resolver_handover === 'boolean'
    ? { took: status.resolver_handover, failure: status.resolver_handover_failure || null }
    : null;
  drawMeshDnsCard();
  exitNodeFailure = running && typeof status.exit_node_failure === 'string' && status.exit_node_failure
    ? status.exit_node_failure
    : null;
  drawExitNodeCard();
  const journalTold = typeof status.journal_warning === 'string' && status.journal_warning ? status.journal_warning : null;
  // A plain stop undid the run's changes. While the tunnel is brought back, or after a failure
  // or a give-up, the changes of the helper that could not keep its journal are still there,
  // and a status without a live helper (the back-off) is silent about it: only news replaces
  // the warning then. A running tunnel's own word holds.
  if (!running && !reconnecting && failure === null) journalWarning = null;
  else if (running || journalTold) journalWarning = journalTold;
  drawJournalWarning();
  if (failure !== null) showStatusFailure(failure);
  else if (running) clearConnectError();
  else clearStatusFailure();
  if (failure === null) statusFailureShown = null;
  el('sidebarDot').classList.toggle('on', running && !deviceRejected && peers.some(peerFresh));
  state.lastTunnelRunning = running;
  if (!reconnecting) updatePeerMetricHistory(peers);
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

// Connected only while the last handshake is fresh; a status without the age goes by the flag.
export function peerFresh(peer) {
  if (!peer.handshake_complete) return false;
  return peer.last_handshake_secs_ago == null || peer.last_handshake_secs_ago < HANDSHAKE_FRESH_SECS;
}

function peerLabel(peer) {
  return peer.device_name || (peer.public_key_b64 || '').slice(0, 12) + '…';
}

// Peers that completed a handshake since the tunnel came up, by key: one whose handshake has
// gone stale stays listed as not reachable instead of vanishing or staying green.
const peersSeenConnected = new Set();

export function renderOverviewPeers(running, peers) {
  // Reconnecting: the last list, each peer waiting for the tunnel.
  const waiting = reconnecting && !running && !tunnelPending;
  if (!running && !waiting) {
    overviewConnectStartedAt = 0;
    overviewSeenConnected = false;
    peersSeenConnected.clear();
  } else if (overviewConnectStartedAt === 0) {
    overviewConnectStartedAt = Date.now();
  }
  const livePeers = running || waiting ? peers : [];
  if (!waiting) for (const p of livePeers) if (peerFresh(p)) peersSeenConnected.add(p.public_key_b64);
  const connectedPeers = waiting ? [] : livePeers.filter(peerFresh);
  const listed = livePeers.filter((p) => peersSeenConnected.has(p.public_key_b64));
  if (connectedPeers.length > 0) overviewSeenConnected = true;
  const connecting = tunnelPending === 'connect';
  // Peers the server has forgotten this device for are neither connected nor connecting.
  const refused = deviceRejected && !tunnelPending;
  // Until the server's list comes, the card says what it waits for: the list, or the server
  // itself once an attempt to reach it failed. A list that came empty means no other device.
  const unlisted = running && !peerListReceived && !refused;
  const unreached = unlisted && controlFailure !== null;
  const spinning = connecting || (unlisted && !unreached) || (
    !refused && running && peers.length > 0 && connectedPeers.length === 0 && !overviewSeenConnected &&
    Date.now() - overviewConnectStartedAt < OVERVIEW_CONNECT_GRACE_MS);
  el('peersSpinnerOverview').classList.toggle('hidden', !spinning);

  const empty = el('peersEmptyOverview');
  let emptyText = '';
  if (!state.enrolled) emptyText = 'No peers yet - use Join Tunnel above to enroll this device with a coordination server.';
  else if (tunnelPending === 'disconnect') emptyText = 'Disconnecting…';
  else if (refused) emptyText = 'Refused by the server - join again to reach your peers.';
  else if (waiting) emptyText = 'Reconnecting… peers show again once the tunnel is back.';
  else if (!running) emptyText = 'Not connected - turn on the switch above to reach your peers.';
  else if (unreached) {
    emptyText = controlFailure.answered
      ? `${serverName()} answers but refuses the control channel - peers show once it opens.`
      : `Can't reach ${serverName()} - peers show once it answers.`;
  } else if (unlisted) emptyText = '';
  else if (peers.length === 0) emptyText = 'No other peers in this mesh yet.';
  else if (listed.length === 0) emptyText = `No peers connected right now (${peers.length} still connecting).`;
  empty.textContent = emptyText;
  empty.classList.toggle('hidden', spinning || (listed.length > 0 && !connecting && !refused));

  const seen = new Set();
  // Whether a peer with an address gets the remote-access button (the sibling app is there).
  const remote = peerRemoteItems({ ip: '-' }).length > 0;
  const rows = (connecting || refused ? [] : listed).map((peer) => {
    const key = peer.public_key_b64;
    const signature = [peerLabel(peer), peer.device_name, peer.tunnel_ip, peer.endpoint, peer.os, remote, peerFresh(peer), waiting].join('\n');
    let cached = overviewRows.get(key);
    if (!cached || cached.signature !== signature) {
      cached = { signature, row: overviewPeerRow(peer, waiting) };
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

function overviewPeerRow(peer, waiting) {
  const row = document.createElement('div');
  row.className = 'peer-row' + (waiting ? ' waiting' : '');
  const dot = document.createElement('span');
  const fresh = peerFresh(peer) && !waiting;
  dot.className = 'peer-dot' + (fresh ? ' on' : '');
  const text = document.createElement('div');
  text.className = 'peer-text';
  const name = document.createElement('div');
  name.className = 'peer-name';
  name.textContent = peerLabel(peer);
  const sub = document.createElement('div');
  sub.className = 'peer-sub mono';
  let how = fresh ? ' · connected' : ' · not reachable';
  if (waiting) how = ' · waiting for the tunnel';
  sub.textContent = (peer.tunnel_ip || peer.endpoint || '') + how;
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

function serverName() {
  return state.enrolled ? serverHost(state.enrolled.server_url) : 'the coordination server';
}

// Keeps what the control status tells of a channel that has not opened, and redraws the peers
// card when that changed: it is what the card says while no peer list has come.
function noteControlFailure(status) {
  // A channel down since before the server last answered this page belongs to the run that
  // answer replaces.
  const failed = !!status && status.connected === false && status.down_since != null &&
    !!status.last_error && !(status.down_since < serverAnsweredAt);
  const next = failed ? { answered: /^HTTP error: /.test(status.last_error) } : null;
  if (next?.answered === controlFailure?.answered) return;
  controlFailure = next;
  if (state.connected) renderOverviewPeers(true, state.lastPeers);
}

export async function updateControlCard(running) {
  const card = el('controlDownCard');
  let status;
  try {
    status = await invoke('tarn_control_status');
  } catch {
    card.classList.add('hidden');
    noteControlFailure(null);
    return;
  }
  // A server that refused the device's credentials answers: only joining again helps, with the
  // tunnel on or off.
  const rejected = status?.rejected === true;
  el('deviceRejectedCard').classList.toggle('hidden', !rejected);
  if (rejected !== deviceRejected) {
    deviceRejected = rejected;
    drawDeviceCard();
    drawMeshDnsCard();
    drawExitNodeCard();
    renderOverviewPeers(state.connected, state.connected ? state.lastPeers : []);
    if (rejected) el('sidebarDot').classList.remove('on');
  }
  noteControlFailure(status);
  if (rejected) {
    card.classList.add('hidden');
    return;
  }
  const nowSecs = Date.now() / 1000;
  const downFor = status && status.down_since != null ? nowSecs - status.down_since : -1;
  const older = status?.down_since != null && status.down_since < serverAnsweredAt;
  if (!running || status.connected || status.down_since == null || older || downFor < CONTROL_DOWN_GRACE_SECS) {
    card.classList.add('hidden');
    return;
  }
  const minutes = Math.floor(downFor / 60);
  const howLong = minutes < 1 ? 'for under a minute' : minutes === 1 ? 'for a minute' : `for ${minutes} minutes`;
  const server = serverName();
  // A server that answered the channel's request with an HTTP status is reached: it refuses.
  const answered = /^HTTP error: /.test(status.last_error ?? '');
  let text = answered
    ? `${server} answers but refuses the control channel (${howLong}). The tunnel stays up with the peers it ` +
      'already knows, but new peers and changes wait until the channel opens again.'
    : `Can't reach ${server} (${howLong}). The tunnel stays up with the peers it already knows, ` +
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
  const empty = sso ? [] : [[el('deviceSignInUsername'), username], [el('deviceSignInPassword'), password]]
    .filter(([, value]) => !value).map(([input]) => input);
  if (!checkFields(status, [[empty, empty.length ? 'username and password required' : null]])) return;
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
  serverAnswered();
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

// The name a device joined with, by its device id: the saved configuration does not hold it,
// and joining again (a server that forgot the device) asks for it after a restart too.
function deviceNameKey(deviceId) {
  return 'tarnwick.deviceName.' + deviceId;
}

function rememberDeviceName(deviceId, name) {
  if (!deviceId) return;
  try {
    localStorage.setItem(deviceNameKey(deviceId), name);
  } catch {
    // Not kept: the next joining asks for the name again.
  }
}

function rememberedDeviceName(deviceId) {
  if (!deviceId) return '';
  try {
    return localStorage.getItem(deviceNameKey(deviceId)) || '';
  } catch {
    return '';
  }
}

export function openModal() {
  const current = el('serverUrl').value;
  el('enrollServerUrl').value = current === 'not enrolled' ? '' : current;
  const name = el('enrollDeviceName');
  if (!name.value.trim()) name.value = rememberedDeviceName(state.enrolled?.device_id);
  el('enrollStatus').textContent = '';
  showModal('addResourceModal');
}

function closeJoinDialog() {
  // A setup key is a secret: it does not wait in a hidden field for the next opening.
  el('enrollSetupKey').value = '';
  hideModal('addResourceModal');
}

// The listen port the settings show, as a number; none for a field that holds no port.
function shownListenPort() {
  const text = el('listenPort').value.trim();
  const port = /^[0-9]+$/.test(text) ? parseInt(text, 10) : NaN;
  return port <= 65535 ? port : null;
}

// A join saves the default port for a profile it makes: a port chosen in the settings before
// it (where another user's tunnel holds the default) is put back and saved. Should the save
// fail, the field still shows it and the next connect saves it.
async function keepListenPort(port, config) {
  if (port === null || port === config.listen_port) return;
  el('listenPort').value = port;
  const kept = buildConfig();
  try {
    await invoke('wg_save_config', { config: kept });
    state.lastLoadedConfig = kept;
  } catch {
    // said by the connect that saves it again
  }
}

async function enroll(sso) {
  const status = el('enrollStatus');
  const serverUrl = el('enrollServerUrl').value.trim();
  const setupKey = el('enrollSetupKey').value.trim();
  const deviceName = el('enrollDeviceName').value.trim();
  const empty = ['enrollServerUrl', 'enrollSetupKey', 'enrollDeviceName'].map(el).filter((input) => !input.value.trim());
  if (!checkFields(status, [[empty, empty.length ? 'all fields required' : null]])) return;
  const username = el('enrollUsername').value.trim() || null;
  const password = el('enrollPassword').value || null;
  const args = { serverUrl, setupKey, deviceName, username, password, mfaCode: null, sso };
  const port = shownListenPort();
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
  serverAnswered();
  applyConfig(config);
  if (config) await keepListenPort(port, config);
  rememberDeviceName(config?.device_id, deviceName);
  refreshPublicKeyDisplay();
  status.textContent = '';
  closeJoinDialog();
  switchView('overview');
  // What the enrolment changed shows now, not at the next poll: the peer card, the profile
  // picker's "(not joined)" and a refusal of the old credentials.
  renderOverviewPeers(state.connected, state.connected ? state.lastPeers : []);
  refreshProfiles();
  updateControlCard(state.connected);
  const enrolled = 'Enrolled - assigned tunnel address ' + (config?.tunnel_address ?? '');
  if (!state.connected) {
    showBanner(enrolled, 'ok');
    return;
  }
  // The running tunnel still holds the old identity: it reconnects with the new one.
  showBanner(enrolled, 'ok', 'Reconnecting with the new identity…');
  const failure = await reconnectTunnel();
  if (failure === null) {
    showBanner(enrolled, 'ok', 'Reconnected with the new identity.');
  } else {
    showConnectError("Couldn't connect: " + failure);
    clearBanner();
  }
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

  el('connectSwitch').addEventListener('click', toggleConnect);
  el('rejectedJoinBtn').addEventListener('click', openModal);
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
    // The card holds the error; a banner would only say it a second time.
    showConnectError('Auto-connect failed: ' + errorText(e));
  }
}
