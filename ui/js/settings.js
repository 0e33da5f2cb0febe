// The Settings view (preferences saved whole on every change, the device's configuration
// fields, identity, diagnostics, versions) and the profile picker of the sidebar.
import {
  state, el, invoke, showBanner, clearBanner, clearErrorBanner, showModal, hideModal, switchView, viewRenderers,
  confirmAction, openPathWithSystem, errorText, setOptions,
} from './shell.js';
import { clearAdminSession, forgetOidcOffer } from './admin.js';
import { forgetDevices } from './peers.js';
import { checkFields, requiredProblem, showFieldProblem } from './checks.js';
import {
  applyConfig, buildConfig, setConnectedUi, stopPolling, refreshStatus, openModal, resetConfigForm, reconnectTunnel,
  isEnrolledConfig,
} from './overview.js';

const DEFAULT_MTU = 1420;
const MIN_MTU = 1280;
const MAX_MTU = 1440;
const ADD_PROFILE = '__add__';

// Used when the settings cannot be read; absent keys read as the controls' defaults.
const SETTINGS_FALLBACK = {
  desktop_notifications: false,
  show_ui_at_login: false,
  stay_connected_after_quitting: true,
  reconnect_on_network_change: true,
  accept_peer_routes: true,
  advertise_own_routes: true,
  block_inbound_traffic: false,
  block_lan_access: true,
};

// Switches and the field each one saves, with the value an absent field reads as.
const SETTING_SWITCHES = [
  ['desktopNotificationsToggle', 'desktop_notifications', false],
  ['stayConnectedToggle', 'stay_connected_after_quitting', true],
  ['reconnectOnNetworkChangeToggle', 'reconnect_on_network_change', true],
  ['ipv6PeerPathsToggle', 'ipv6_peer_paths', true],
  ['acceptPeerRoutesToggle', 'accept_peer_routes', true],
  ['advertiseOwnRoutesToggle', 'advertise_own_routes', true],
  ['blockInboundTrafficToggle', 'block_inbound_traffic', false],
  ['blockLanAccessToggle', 'block_lan_access', true],
  ['showUiAtLoginToggle', 'show_ui_at_login', false],
];

function enrolledServerUrl() {
  return state.enrolled ? state.enrolled.server_url : '';
}

// Loading the view

export async function loadAppSettingsUi() {
  try {
    state.currentAppSettings = await invoke('tarn_load_settings');
  } catch {
    state.currentAppSettings = { ...SETTINGS_FALLBACK };
  }
  const s = state.currentAppSettings || { ...SETTINGS_FALLBACK };
  state.currentAppSettings = s;
  for (const [id, field, absent] of SETTING_SWITCHES) {
    el(id).checked = s[field] == null ? absent : !!s[field];
  }
  el('meshMtuInput').value = s.mesh_mtu || DEFAULT_MTU;
  el('adminServerUrlInput').value = s.admin_server_url || '';
  refreshExitNodeChoices();

  try {
    const supported = await invoke('tarn_autostart_supported');
    el('launchAtLoginRow').classList.toggle('hidden', supported !== true);
    el('showUiAtLoginRow').classList.toggle('hidden', supported !== true);
    if (supported === true) el('launchAtLoginToggle').checked = (await invoke('tarn_autostart_status')) === true;
  } catch {
    el('launchAtLoginRow').classList.add('hidden');
    el('showUiAtLoginRow').classList.add('hidden');
  }

  await Promise.all([
    invoke('tarn_config_folder').then((v) => { el('configFolderPath').value = v; }, () => {}),
    invoke('tarn_log_path').then((v) => { el('logFilePath').value = v; }, () => {}),
    invoke('tarn_client_version').then((v) => { el('aboutClientVersion').textContent = 'v' + v; }, () => {}),
    refreshServerVersion(),
  ]);
}

async function refreshServerVersion() {
  try {
    const version = await invoke('tarn_server_version');
    el('aboutServerVersion').textContent = version == null ? 'not connected yet' : 'v' + version;
  } catch {
    // left as it was
  }
}

function wirePanels() {
  for (const button of document.querySelectorAll('.settings-nav-item')) {
    button.addEventListener('click', () => {
      const name = button.dataset.settingsPanel;
      clearErrorBanner();
      for (const other of document.querySelectorAll('.settings-nav-item')) {
        const on = other === button;
        other.classList.toggle('active', on);
        other.setAttribute('aria-selected', on ? 'true' : 'false');
      }
      for (const panel of document.querySelectorAll('.settings-panel')) {
        panel.classList.toggle('hidden', panel.id !== 'settingsPanel-' + name);
      }
      if (name === 'about') refreshServerVersion();
    });
  }
}

// Saving

async function saveSettings() {
  if (!state.currentAppSettings) return;
  try {
    await invoke('tarn_save_settings', { settings: state.currentAppSettings });
  } catch (e) {
    showBanner('Failed to save setting: ' + errorText(e), 'err');
  }
}

function saveField(field, value) {
  // Before the first load there is nothing whole to save.
  if (!state.currentAppSettings) return Promise.resolve();
  state.currentAppSettings[field] = value;
  return saveSettings();
}

export function normaliseMtu(raw) {
  const value = Math.round(Number(raw));
  if (!Number.isFinite(value) || value === 0) return DEFAULT_MTU;
  return Math.min(MAX_MTU, Math.max(MIN_MTU, value));
}

// Exit node

export async function refreshExitNodeChoices() {
  const select = el('exitNodeSelect');
  if (document.activeElement === select || !state.currentAppSettings) return;
  let peers = [];
  try {
    peers = (await invoke('wg_tunnel_status'))?.peers || [];
  } catch {
    peers = [];
  }
  const offering = peers.filter((p) => p.offers_exit_node);
  const saved = state.currentAppSettings.exit_node || '';
  const options = [new Option('Automatic', ''), new Option('Off', 'off')];
  for (const peer of offering) {
    options.push(new Option(peer.device_name || peer.public_key_b64.slice(0, 12), peer.public_key_b64));
  }
  if (saved && saved !== 'off' && !offering.some((p) => p.public_key_b64 === saved)) {
    options.push(new Option('Saved exit node (not connected)', saved));
  }
  select.replaceChildren(...options);
  select.value = saved;

  const inUse = offering.filter((p) => p.exit_node_in_use).map((p) => p.device_name || 'a peer');
  let line;
  if (inUse.length >= 2) line = `Automatic is using one of ${inUse.join(', ')} - choose one to decide.`;
  else if (inUse.length === 1) line = `In use now: ${inUse[0]}.`;
  else if (offering.length > 0) line = 'No exit node in use now.';
  else line = 'No peer offers an exit node now.';
  el('exitNodeInUse').textContent = line;
}

async function onExitNodeChange() {
  const value = el('exitNodeSelect').value;
  await saveField('exit_node', value || null);
  // The choice is read when the tunnel starts.
  if (state.connected) await restartTunnel();
  el('exitNodeSelect').blur();
  refreshExitNodeChoices();
}

// Admin server address

async function onAdminServerUrlChange() {
  const input = el('adminServerUrlInput');
  const status = el('adminServerUrlStatus');
  const value = input.value.trim().replace(/\/+$/, '');
  const problem = value && !/^https?:\/\/[^\s/]/i.test(value) ? 'Enter an address starting with http:// or https://.' : null;
  showFieldProblem(input, status, problem);
  if (problem) return;
  if (!state.currentAppSettings) return;
  const saved = state.currentAppSettings.admin_server_url || '';
  if (value === saved) {
    status.textContent = '';
    return;
  }
  await saveField('admin_server_url', value || null);
  input.value = value;
  forgetOidcOffer();
  status.textContent = value ? `Saved. Admin pages now use ${value}.` : 'Saved. Admin pages use the Server URL.';
}

// Identity and configuration

async function onAutoConnectChange() {
  if (!state.lastLoadedConfig) return;
  const config = buildConfig();
  try {
    await invoke('wg_save_config', { config });
    state.lastLoadedConfig = config;
  } catch (e) {
    showBanner('Failed to save setting: ' + errorText(e), 'err');
  }
}

async function generateKeypair() {
  clearBanner();
  try {
    const pair = await invoke('wg_generate_keypair');
    el('privateKey').value = pair.private_key_b64;
    el('publicKey').value = pair.public_key_b64;
  } catch (e) {
    showBanner('Keypair generation failed: ' + errorText(e), 'err');
  }
}

export async function refreshPublicKeyDisplay() {
  const key = el('privateKey').value.trim();
  if (!key) return;
  try {
    el('publicKey').value = await invoke('wg_derive_public_key', { privateKeyB64: key });
  } catch {
    // a key still being typed
  }
}

async function openPath(fieldId, failure) {
  const path = el(fieldId).value;
  if (!path) return;
  try {
    await openPathWithSystem(path);
  } catch (e) {
    showBanner(failure + errorText(e), 'err');
  }
}

export async function restartTunnel() {
  if (!state.connected) {
    showBanner('Not connected', 'err', "There's no running tunnel to restart.");
    return;
  }
  const button = el('restartTunnelBtn');
  button.disabled = true;
  const failure = await reconnectTunnel();
  if (failure === null) showBanner('Tunnel restarted', 'ok');
  else showBanner('Restart failed', 'err', failure);
  button.disabled = false;
}

async function copyDiagnostics() {
  let client = 'unknown';
  let server = 'not connected yet';
  try {
    client = await invoke('tarn_client_version');
  } catch {
    // unknown
  }
  try {
    const version = await invoke('tarn_server_version');
    if (version != null) server = 'v' + version;
  } catch {
    // not connected yet
  }
  const text = [
    'Tarnwick client: v' + client,
    'Coordination server: ' + server,
    'Connected: ' + (state.connected ? 'yes' : 'no'),
    'Server URL: ' + (enrolledServerUrl() || 'not enrolled'),
  ].join('\n');
  const preview = el('diagnosticsPreview');
  preview.textContent = text;
  preview.classList.remove('hidden');
  try {
    await navigator.clipboard.writeText(text);
    showBanner('Copied to clipboard', 'ok');
  } catch (e) {
    showBanner("Couldn't copy to clipboard", 'err', errorText(e));
  }
}

// Profiles

function activeProfile() {
  return state.lastProfiles.find((p) => p.active) || null;
}

export async function refreshProfiles() {
  const select = el('profileSelect');
  let profiles;
  try {
    profiles = await invoke('tarn_list_profiles');
  } catch {
    select.classList.add('hidden');
    return;
  }
  state.lastProfiles = Array.isArray(profiles) ? profiles : [];
  select.classList.remove('hidden');
  const active = activeProfile();
  // Never rebuild under the user's open selection or typing.
  if (document.activeElement !== select) {
    const label = (p) => p.name + (p.enrolled ? '' : ' (not joined)');
    const entries = state.lastProfiles.map((p) => [label(p), p.id]);
    entries.push(['Add a profile…', ADD_PROFILE]);
    setOptions(select, entries);
    // A long name ends in an ellipsis in the sidebar; the whole of it shows on hover.
    select.title = active ? label(active) : '';
    if (active) {
      if (select.value !== active.id) select.value = active.id;
    } else if (select.selectedIndex !== 0) {
      select.selectedIndex = 0;
    }
  }
  if (document.activeElement !== el('profileNameInput')) {
    el('profileNameInput').value = active ? active.name : '';
  }
  const deleteButton = el('profileDeleteBtn');
  const isDefault = active?.id === 'default';
  deleteButton.disabled = isDefault;
  deleteButton.title = isDefault
    ? 'This is the profile the device started with - it holds the original device identity, so it cannot be deleted. Switch to another profile to delete that one.'
    : '';
}

export async function switchProfile(id) {
  const target = state.lastProfiles.find((p) => p.id === id);
  if (!target || target.active) return false;
  try {
    await invoke('tarn_switch_profile', { id });
  } catch (e) {
    showBanner('Could not switch profile: ' + errorText(e), 'err');
    refreshProfiles();
    return false;
  }
  setConnectedUi(false);
  stopPolling();
  clearAdminSession();
  state.enrolled = null;
  state.lastPeers = [];
  forgetDevices();
  // Nothing of the previous profile may be saved into this one by a later connect or save.
  resetConfigForm();
  let config = null;
  try {
    config = await invoke('wg_load_config');
    if (config) applyConfig(config);
  } catch (e) {
    showBanner('Could not load that profile: ' + errorText(e), 'err');
  }
  await refreshProfiles();
  refreshPublicKeyDisplay();
  switchView('overview');
  showBanner(
    `Switched to ${target.name}.`,
    'info',
    isEnrolledConfig(config) ? 'Connect to join this mesh.' : 'This profile has not joined a server yet - use Join Tunnel.',
  );
  refreshStatus();
  return true;
}

function openNewProfileDialog() {
  el('newProfileName').value = '';
  el('newProfileStatus').textContent = '';
  showModal('newProfileModal');
  el('newProfileName').focus();
}

async function addProfile() {
  const name = el('newProfileName').value.trim();
  const status = el('newProfileStatus');
  if (!checkFields(status, [[el('newProfileName'), requiredProblem(name, 'give it a name')]])) return;
  let profile;
  try {
    profile = await invoke('tarn_create_profile', { name });
  } catch (e) {
    status.textContent = errorText(e);
    return;
  }
  hideModal('newProfileModal');
  await refreshProfiles();
  // A new profile has no server yet: go straight on to joining one.
  if (await switchProfile(profile.id)) openModal();
}

async function renameProfile() {
  const active = activeProfile();
  const name = el('profileNameInput').value.trim();
  const status = el('profileStatus');
  if (!active || !name || name === active.name) return;
  try {
    await invoke('tarn_rename_profile', { id: active.id, name });
    status.textContent = 'Renamed.';
    refreshProfiles();
  } catch (e) {
    status.textContent = errorText(e);
  }
}

async function deleteProfile() {
  const active = activeProfile();
  const other = state.lastProfiles.find((p) => !p.active);
  if (!active) return;
  if (!other) {
    showBanner('This is the only profile.', 'err', 'Add another one before deleting this.');
    return;
  }
  const question =
    `Delete the profile ${active.name}? This device's identity for that server is forgotten on this machine, ` +
    "and the profile's settings go with it. The device stays on that server until an admin deletes it there. " +
    `You will be switched to ${other.name}.`;
  if (!(await confirmAction(question, 'Delete Profile'))) return;
  if (!(await switchProfile(other.id))) return;
  try {
    await invoke('tarn_delete_profile', { id: active.id });
    await refreshProfiles();
    showBanner('Profile deleted.', 'ok');
  } catch (e) {
    showBanner('Could not delete the profile: ' + errorText(e), 'err');
  }
}

function wireProfiles() {
  const select = el('profileSelect');
  select.addEventListener('change', () => {
    const value = select.value;
    const active = activeProfile();
    if (value === ADD_PROFILE) {
      if (active) select.value = active.id;
      select.blur();
      openNewProfileDialog();
      return;
    }
    select.blur();
    switchProfile(value);
  });
  el('profileAddBtn').addEventListener('click', openNewProfileDialog);
  el('profileRenameBtn').addEventListener('click', renameProfile);
  el('profileDeleteBtn').addEventListener('click', deleteProfile);
  el('newProfileAddBtn').addEventListener('click', addProfile);
  el('newProfileCloseBtn').addEventListener('click', () => hideModal('newProfileModal'));
}

export function wireSettings() {
  wirePanels();
  for (const [id, field] of SETTING_SWITCHES) {
    el(id).addEventListener('change', () => saveField(field, el(id).checked));
  }
  el('meshMtuInput').addEventListener('change', () => {
    const mtu = normaliseMtu(el('meshMtuInput').value);
    el('meshMtuInput').value = mtu;
    saveField('mesh_mtu', mtu);
  });
  el('exitNodeSelect').addEventListener('change', onExitNodeChange);
  el('adminServerUrlInput').addEventListener('change', onAdminServerUrlChange);
  // A refused address stops being marked as soon as it is typed in again.
  el('adminServerUrlInput').addEventListener('input', () => showFieldProblem(el('adminServerUrlInput'), el('adminServerUrlStatus'), null));
  el('openConfigFolderBtn').addEventListener('click', () => openPath('configFolderPath', "Couldn't open the config folder: "));
  el('openLogFileBtn').addEventListener('click', () => openPath('logFilePath', "Couldn't open the log file: "));
  el('restartTunnelBtn').addEventListener('click', restartTunnel);
  el('copyDiagnosticsBtn').addEventListener('click', copyDiagnostics);
  viewRenderers.settings = loadAppSettingsUi;
}

// Wired with the dialogs, after the settings panels (the start-up order).
export function wireProfileAndIdentityControls() {
  wireProfiles();
  el('generateKeypairBtn').addEventListener('click', generateKeypair);
  el('autoConnectToggle').addEventListener('change', onAutoConnectChange);
  el('privateKey').addEventListener('blur', refreshPublicKeyDisplay);
}
