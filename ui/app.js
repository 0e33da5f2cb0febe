// The page script: wires every view and runs the start-up sequence. Each view lives in its
// own module under js/.
import {
  buildDialogs, el, errorText, invoke, showBanner, wireNavigation, wireWindowButtons, wireThemeChips, wireConfirmDialog,
  wireBanner, wireModalConventions, startButtonIconObserver,
} from './js/shell.js';
import {
  wireAdminSession, startAdminRefresh, updatePeersGateUi, updateUsersGateUi,
} from './js/admin.js';
import {
  wireOverview, applyConfig, refreshStatus, autoConnect, isEnrolledConfig,
} from './js/overview.js';
import {
  wireSettings, wireProfileAndIdentityControls, loadAppSettingsUi, refreshPublicKeyDisplay,
} from './js/settings.js';
import { refreshTarnsshAvailable, wireDiagnosticsDialogs } from './js/diagnostics.js';
import { wireLengthLimits } from './js/checks.js';
import { installRowMenuOutsideClick, initSuggestions } from './js/rowmenu.js';
import { wirePeersPage } from './js/peers.js';
import { wireUsersPage } from './js/users.js';
import { wireAccountCards } from './js/account.js';
import { wireAccessPage } from './js/access.js';
import { wireRoutesPages } from './js/routes.js';
import { wireWorkloadsPage } from './js/workloads.js';
import { wireAuditPage } from './js/audit.js';
import { wireNetworksPages } from './js/networks.js';
import { wirePublishedServicesPage } from './js/published.js';

async function start() {
  buildDialogs();
  wireNavigation();
  wireWindowButtons();
  wireThemeChips();
  wireSettings();
  wireOverview();
  wireConfirmDialog();
  wireProfileAndIdentityControls();
  wireBanner();
  wireAdminSession();
  wirePeersPage();
  wireUsersPage();
  wireAccountCards();
  wireAccessPage();
  wireRoutesPages();
  wireWorkloadsPage();
  wireAuditPage();
  wireNetworksPages();
  wirePublishedServicesPage();
  startButtonIconObserver();
  startAdminRefresh();
  wireModalConventions();
  wireLengthLimits();
  wireDiagnosticsDialogs();
  installRowMenuOutsideClick();
  initSuggestions();

  let config = null;
  try {
    config = await invoke('wg_load_config');
  } catch (e) {
    // Nothing usable saved, and the backend says why (a damaged file it set aside).
    config = null;
    showBanner("Couldn't load the saved configuration", 'err', errorText(e));
  }
  if (config) {
    applyConfig(config);
    refreshPublicKeyDisplay();
  }

  updateUsersGateUi();
  updatePeersGateUi();
  refreshStatus();

  // The settings must be known before a connect can send a notification.
  await loadAppSettingsUi();

  if (!isEnrolledConfig(config)) {
    try {
      await invoke('ui_show_window');
    } catch {
      // the backend decides about the window anyway
    }
  }

  await autoConnect(config);
}

// Checked at load and on every focus, so installing the sibling app needs no restart.
refreshTarnsshAvailable();
window.addEventListener('focus', refreshTarnsshAvailable);

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', () => start().catch((e) => showBanner(String(e), 'err')));
} else {
  start().catch((e) => showBanner(String(e), 'err'));
}

