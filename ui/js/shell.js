// The frame every view builds on: page state, the command wrapper, views, themes, the banner,
// the confirm dialog, button icons and dialog conventions.
import { postCommand, unwrap, windowInterface } from './bridge.js';
import { shortName, unmarkWithin } from './checks.js';

// Page state shared by the views. Everything lives here, in memory, for the life of the page.
export const state = {
  enrolled: null, // {device_id, server_url} of the active profile, or null
  connected: false,
  lastLoadedConfig: null,
  lastPeers: [],
  lastTunnelRunning: false,
  adminToken: null,
  adminUser: null,
  adminRole: null,
  currentAppSettings: null,
  lastProfiles: [],
};

export function el(id) {
  return document.getElementById(id);
}

// Bumped by every change of view: the answer to a list fetched for a page the person has
// left since is not drawn, and its failure is not shown over the page they are on.
let visit = 0;
export const LEFT_PAGE = 'the page was left before its answer came';

// Resolves with the command's result or rejects with its error text (a string, never an Error).
export async function invoke(cmd, args) {
  const visitAtCall = visit;
  let reply;
  try {
    reply = await postCommand(cmd, args ?? {});
  } catch (e) {
    throw String(e?.message ?? e);
  }
  if (cmd.startsWith('admin_list_') && visit !== visitAtCall) throw LEFT_PAGE;
  return unwrap(reply);
}

// Render functions of the views, filled in by each view's module.
export const viewRenderers = {};

// Puts exactly `wanted` into parent, in that order, removing and moving only what is out of
// place: a list redrawn on every status poll keeps its unchanged nodes where they are, so the
// browser (and the button-icon observer) has nothing to redo for them.
export function placeChildren(parent, wanted) {
  if (!parent.firstElementChild) {
    parent.append(...wanted);
    return;
  }
  // Most polls change no order: that takes one walk and no set.
  let node = parent.firstElementChild;
  let i = 0;
  while (i < wanted.length && node === wanted[i]) {
    node = node.nextElementSibling;
    i += 1;
  }
  if (i === wanted.length && !node) return;
  const keep = new Set(wanted);
  for (node = parent.firstElementChild; node;) {
    const next = node.nextElementSibling;
    if (!keep.has(node)) node.remove();
    node = next;
  }
  let cursor = parent.firstElementChild;
  for (const child of wanted) {
    if (child === cursor) cursor = cursor.nextElementSibling;
    else parent.insertBefore(child, cursor);
  }
}

// Fills a select or option list with [label, value] entries unless it holds exactly those
// already: lists refilled on every refresh are left alone, since a rebuilt list makes the
// browser lay the page out anew.
export function setOptions(list, entries) {
  const options = list.children;
  const same = options.length === entries.length &&
    entries.every(([label, value], i) => options[i].textContent === label && options[i].value === value);
  if (!same) list.replaceChildren(...entries.map(([label, value]) => new Option(label, value)));
}

export function switchView(name) {
  visit += 1;
  for (const item of document.querySelectorAll('.nav-item')) {
    item.classList.toggle('active', item.dataset.view === name);
  }
  for (const view of document.querySelectorAll('.view')) {
    view.classList.toggle('active', view.id === 'view-' + name);
  }
}

export function activeViewName() {
  const view = document.querySelector('.view.active');
  return view ? view.id.slice('view-'.length) : null;
}

export function wireNavigation() {
  for (const item of document.querySelectorAll('.nav-item')) {
    if (item.disabled || item.dataset.view === 'none') continue;
    item.addEventListener('click', () => {
      const name = item.dataset.view;
      clearErrorBanner();
      switchView(name);
      const render = viewRenderers[name];
      if (render) Promise.resolve(render()).catch(() => {});
    });
  }
}

// Themes

const THEMES = ['slate', 'nebula'];
const THEME_KEY = 'tarnwick.theme';

export function applyTheme(name) {
  if (!THEMES.includes(name)) return;
  document.documentElement.setAttribute('data-theme', name);
  try {
    localStorage.setItem(THEME_KEY, name);
  } catch {
    // Not saved: the choice holds until the page is reloaded.
  }
  syncThemeChips();
}

export function syncThemeChips() {
  const current = document.documentElement.getAttribute('data-theme') || 'slate';
  for (const chip of document.querySelectorAll('.theme-chip')) {
    const on = chip.dataset.themeChoice === current;
    chip.classList.toggle('active', on);
    chip.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
}

export function wireThemeChips() {
  for (const chip of document.querySelectorAll('.theme-chip')) {
    chip.addEventListener('click', () => applyTheme(chip.dataset.themeChoice));
  }
  syncThemeChips();
}

// Banner

const BANNER_CLEAR_MS = 6000;
let bannerTimer = null;
// What the banner shown now is about (the list whose load failed), or null.
let bannerAbout = null;

// about: what the banner reports on, so that clearBannerAbout can take it away once that
// changed (a list that failed to load and then loaded).
export function showBanner(message, kind, detail, about = null) {
  // A page's failure to load, arriving after the person left it, is no news to them.
  if (String(message ?? '').includes(LEFT_PAGE) || String(detail ?? '').includes(LEFT_PAGE)) return;
  const banner = el('banner');
  // Callers pass server and OS error texts here: plain text only, never markup.
  el('bannerMessage').textContent = message == null ? '' : String(message);
  // A message with a shortened name (named) holds the whole text in its tooltip.
  el('bannerMessage').title = message?.whole && message.whole !== String(message) ? message.whole : '';
  el('bannerDetail').textContent = detail ? String(detail) : '';
  banner.className = kind;
  bannerAbout = about;
  clearTimeout(bannerTimer);
  bannerTimer = null;
  if (kind === 'ok' || kind === 'info') bannerTimer = setTimeout(clearBanner, BANNER_CLEAR_MS);
  makeRoomForBanner(banner.offsetHeight);
}

export function clearBanner() {
  clearTimeout(bannerTimer);
  bannerTimer = null;
  bannerAbout = null;
  el('bannerMessage').textContent = '';
  el('bannerMessage').title = '';
  el('bannerDetail').textContent = '';
  el('banner').className = '';
  makeRoomForBanner(0);
}

// An error is about what the user was doing where it showed: moving on to another view or
// tab takes it away, so it never sits over a page it says nothing about.
export function clearErrorBanner() {
  if (el('banner').className === 'err') clearBanner();
}

// A message that quotes names (a tagged template): each long name is cut with an ellipsis, so a
// 320-character name does not fill the banner over nine lines; `whole` keeps the whole text,
// which showBanner puts in the tooltip.
export function named(strings, ...names) {
  const join = (show) => strings.reduce((out, part, i) => out + part + (i < names.length ? show(names[i]) : ''), '');
  const message = new String(join(shortName));
  message.whole = join(String);
  return message;
}

// The banner about `about` goes, if it is still up: what it said no longer holds.
export function clearBannerAbout(about) {
  if (about && bannerAbout === about) clearBanner();
}

// The banner floats over the content's lower right corner; the content gets that much room
// below its last line, so nothing stays out of reach under it.
function makeRoomForBanner(height) {
  const room = height > 0 ? height + 20 : 0;
  document.documentElement.style.setProperty('--banner-room', room + 'px');
}

export function wireBanner() {
  el('bannerCloseBtn').addEventListener('click', clearBanner);
}

// Dialogs

// Puts each dialog written as <div data-dialog> in the shared frame from the document's
// template (overlay, box, head with its title and close button) and fills the action rows
// that ask for the common status line, Cancel and button. Runs before anything looks a
// dialog up; the ids are those the dialog's markup names.
export function buildDialogs() {
  const frame = el('dialogFrameTemplate').content.firstElementChild;
  for (const source of document.querySelectorAll('[data-dialog]')) {
    const overlay = frame.cloneNode(true);
    overlay.id = source.id;
    const box = overlay.firstElementChild;
    if (source.dataset.size) box.classList.add(source.dataset.size);
    box.setAttribute('aria-labelledby', source.dataset.titleId);
    const title = box.querySelector('h3');
    title.id = source.dataset.titleId;
    title.textContent = source.dataset.dialog;
    box.querySelector('.modal-close').id = source.dataset.closeId;
    box.append(...source.childNodes);
    source.replaceWith(overlay);
  }
  const actions = el('dialogActionsTemplate').content;
  for (const row of document.querySelectorAll('.modal-actions[data-button-id]')) {
    const filled = actions.cloneNode(true);
    filled.querySelector('.status-text').id = row.dataset.statusId;
    const button = filled.querySelector('.btn-primary');
    button.id = row.dataset.buttonId;
    button.textContent = row.dataset.button;
    row.replaceChildren(filled);
    for (const name of ['data-status-id', 'data-button-id', 'data-button']) row.removeAttribute(name);
  }
}

// The dialogs open now, the last opened last, each with the element that had the focus when
// it opened: Escape and Enter act on the top one, and closing gives the focus back.
const openDialogs = [];

const FIELD_SELECTOR = 'input:not([type=hidden]):not([type=checkbox]):not([type=radio]):not([readonly]), select, textarea';

// Shown (a hidden element or one inside a hidden dialog has no boxes) and enabled.
function usable(node) {
  return !!node && node.isConnected && !node.disabled && node.getClientRects().length > 0;
}

// The button Enter stands for: the last primary (or danger) button of the dialog's action
// rows that is shown, such as "Create", "Save" or "Turn Off".
function mainButton(overlay) {
  const buttons = [...overlay.querySelectorAll('.modal-actions .btn-primary, .modal-actions .btn-danger')].filter(usable);
  return buttons.length ? buttons[buttons.length - 1] : null;
}

function focusFirstField(overlay) {
  const field = [...overlay.querySelectorAll(FIELD_SELECTOR)].find(usable);
  const target = field || mainButton(overlay) || overlay.querySelector('.modal-close');
  target?.focus();
}

export function showModal(id) {
  const overlay = el(id);
  if (!overlay.classList.contains('hidden')) return;
  // A dialog hidden by other means than hideModal is no longer open.
  for (let i = openDialogs.length - 1; i >= 0; i -= 1) if (!isModalOpen(openDialogs[i].id)) openDialogs.splice(i, 1);
  const active = document.activeElement;
  openDialogs.push({ id, opener: active && active !== document.body ? active : null });
  unmarkWithin(overlay);
  const title = overlay.querySelector('.modal-head h3');
  if (title) title.title = title.textContent;
  overlay.classList.remove('hidden');
  focusFirstField(overlay);
}

export function hideModal(id) {
  const overlay = el(id);
  const hadFocus = overlay.contains(document.activeElement);
  overlay.classList.add('hidden');
  let index = openDialogs.length - 1;
  while (index >= 0 && openDialogs[index].id !== id) index -= 1;
  if (index < 0) return;
  const [{ opener }] = openDialogs.splice(index, 1);
  const lost = hadFocus || !document.activeElement || document.activeElement === document.body;
  if (lost && usable(opener)) opener.focus();
}

export function isModalOpen(id) {
  const overlay = el(id);
  return !!overlay && !overlay.classList.contains('hidden');
}

export function anyModalOpen() {
  return !!document.querySelector('.modal-overlay:not(.hidden)');
}

function topDialog() {
  for (let i = openDialogs.length - 1; i >= 0; i -= 1) {
    if (isModalOpen(openDialogs[i].id)) return el(openDialogs[i].id);
  }
  const shown = document.querySelectorAll('.modal-overlay:not(.hidden)');
  return shown.length ? shown[shown.length - 1] : null;
}

const TEXT_INPUT_TYPES = new Set(['text', 'password', 'number', 'search', 'email', 'url', 'tel']);

// Keyboard of every dialog: Escape cancels the top dialog through its own close button (so
// its own close handling runs), and Enter in one of its text fields does what its main button
// does. A field that takes Enter for itself (a chip field adding a group, a suggestion being
// picked) says so with preventDefault.
function onDialogKey(event) {
  if (event.defaultPrevented || event.isComposing) return;
  if (event.key === 'Escape') {
    const top = topDialog();
    if (!top) return;
    event.preventDefault();
    const close = top.querySelector('.modal-close');
    if (close) close.click();
    else top.classList.add('hidden');
    return;
  }
  if (event.key !== 'Enter' || event.shiftKey || event.altKey || event.ctrlKey || event.metaKey) return;
  const field = event.target;
  if (!(field instanceof HTMLInputElement) || !TEXT_INPUT_TYPES.has(field.type)) return;
  const overlay = field.closest('.modal-overlay');
  if (!overlay || overlay !== topDialog()) return;
  const button = mainButton(overlay);
  if (!button) return;
  event.preventDefault();
  button.click();
}

export function wireModalConventions() {
  document.addEventListener('click', (event) => {
    const trigger = event.target.closest?.('[data-modal-cancel]');
    if (!trigger) return;
    const overlay = trigger.closest('.modal-overlay');
    if (!overlay) return;
    const close = overlay.querySelector('.modal-close');
    if (close) close.click();
    else overlay.classList.add('hidden');
  });
  document.addEventListener('keydown', onDialogKey);
}

// Confirm dialog: the web view shows no script dialogs, so destructive actions ask here.

// A dialog that asks one question at a time: asking again answers the earlier question with
// `replaced`, so no caller is left waiting for a dialog that now asks something else.
export function singleQuestion(replaced) {
  let resolver = null;
  const settle = (answer) => {
    const resolve = resolver;
    resolver = null;
    if (resolve) resolve(answer);
  };
  return {
    ask() {
      settle(replaced);
      return new Promise((resolve) => {
        resolver = resolve;
      });
    },
    settle,
  };
}

const confirmQuestion = singleQuestion(false);

export function confirmAction(message, confirmLabel) {
  el('confirmMessage').textContent = String(message);
  el('confirmOkBtn').textContent = confirmLabel || 'Delete';
  showModal('confirmModal');
  el('confirmOkBtn').focus();
  return confirmQuestion.ask();
}

function settleConfirm(answer) {
  hideModal('confirmModal');
  confirmQuestion.settle(answer);
}

export function wireConfirmDialog() {
  el('confirmOkBtn').addEventListener('click', () => settleConfirm(true));
  el('confirmCancelBtn').addEventListener('click', () => settleConfirm(false));
  el('confirmCloseBtn').addEventListener('click', () => settleConfirm(false));
  el('confirmModal').addEventListener('click', (event) => {
    if (event.target === el('confirmModal')) settleConfirm(false);
  });
}

// Button icons, chosen from the label so that they follow a later relabelling.

const ICON_RULES = [
  [['cancel', 'close', 'dismiss'], 'x'],
  [['save', 'done', 'assign', 'approve', 'apply', 'copied'], 'check'],
  [['generate'], 'key'],
  [['create', 'add', 'new'], 'plus'],
  [['log in', 'login', 'sign in'], 'login'],
  [['delete', 'remove'], 'trash'],
  [['disconnect'], 'unlink'],
  [['enroll', 'connect'], 'link'],
  [['copy'], 'copy'],
  [['load more'], 'down'],
  [['refresh', 'restart', 'reload', 'retry', 'run again', 'ping again'], 'refresh'],
  [['ping', 'traceroute'], 'activity'],
  [['open'], 'external'],
].map(([words, icon]) => [new RegExp('^(?:' + words.join('|') + ')(?![\\p{L}\\p{N}_])', 'iu'), icon]);

const NO_ICON_CLASSES = ['modal-close', 'row-menu-btn', 'wb', 'switch', 'nav-item', 'settings-nav-item', 'detail-tab-btn', 'theme-chip', 'back-link'];

export function iconForLabel(label) {
  const text = label.trim();
  for (const [pattern, icon] of ICON_RULES) {
    if (pattern.test(text)) return icon;
  }
  return null;
}

function decorateButton(button) {
  const exempt =
    button.id === 'bannerCloseBtn' ||
    NO_ICON_CLASSES.some((c) => button.classList.contains(c)) ||
    button.querySelector('.glyph, svg, img');
  const icon = exempt ? null : iconForLabel(button.textContent || '');
  if (icon) {
    if (button.dataset.icon !== icon) button.dataset.icon = icon;
  } else if (button.hasAttribute('data-icon')) {
    button.removeAttribute('data-icon');
  }
}

function enclosingButton(node) {
  const element = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
  return element ? element.closest('button') : null;
}

function decorateWithin(node) {
  const button = enclosingButton(node);
  if (button) decorateButton(button);
  if (node.nodeType === Node.ELEMENT_NODE) for (const inner of node.querySelectorAll('button')) decorateButton(inner);
}

// A changed node can relabel only the button around it; the buttons inside a container come
// in as added nodes of their own. Searching each changed container again would make every
// table redraw pay for all the buttons of the table.
export function startButtonIconObserver() {
  decorateWithin(document.body);
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      const button = enclosingButton(record.target);
      if (button) decorateButton(button);
      for (const node of record.addedNodes) decorateWithin(node);
    }
  });
  observer.observe(document.body, { childList: true, subtree: true, characterData: true });
}

// Window buttons: the shell's own close rule decides what a close does.

function leaveWindowButtons() {
  el('wbClose').closest('.window-buttons')?.classList.add('hover-off');
}

export function wireWindowButtons() {
  const win = windowInterface();
  if (!win) return;
  const ignore = () => {};
  el('wbMin').addEventListener('click', () => win.minimize().catch(ignore));
  el('wbMax').addEventListener('click', async () => {
    try {
      if (await win.isMaximized()) await win.unmaximize();
      else await win.maximize();
    } catch {
      // ignored: the window stays as it is
    }
  });
  el('wbClose').addEventListener('click', () => {
    leaveWindowButtons();
    win.close().catch(ignore);
  });
  // The window hides (closed to the tray, or another window took it over) with the pointer
  // over a button: the web view hears of no leave, and would show the button hovered (the close
  // button red) when the window comes back. The hover look waits for the pointer to move again.
  window.addEventListener('blur', leaveWindowButtons);
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) leaveWindowButtons();
  });
  el('wbClose').closest('.window-buttons').addEventListener('pointermove', () => {
    el('wbClose').closest('.window-buttons').classList.remove('hover-off');
  });
  el('titlebarDrag').addEventListener('mousedown', (event) => {
    if (event.button !== 0) return;
    win.startDrag(event.screenX, event.screenY, event.button).catch(ignore);
  });
}

export function openPathWithSystem(path) {
  const win = windowInterface();
  if (!win) return Promise.reject('the desktop shell is not available');
  return win.openPath(path).catch((e) => {
    throw String(e?.message ?? e);
  });
}

// A name or description in a table cell: wrapped within a bounded width and cut after a few
// lines, the whole text as its tooltip, so that a long one never pushes the row's other
// columns and its menu out of view.
export function clippedText(text, className = '') {
  const box = document.createElement('div');
  box.className = className ? 'cell-text ' + className : 'cell-text';
  box.append(...breakableWords(text));
  box.title = text;
  return box;
}

// A table cell of plain text from the server or a person, added to the row.
export function textCell(row, text) {
  const td = row.insertCell();
  td.append(...breakableWords(text));
  return td;
}

// A word longer than this is too long for a column: it alone may break inside itself.
const LONG_WORD = 25;
// A word of ASCII letters and digits alone gives the browser no place to break inside it. Any
// other character may (a hyphen above all, as in device names, but also a dash, "?" or a letter
// of a script written without spaces), and the browser breaks there before it widens a column.
const PLAIN_WORD = /^[A-Za-z0-9]*$/;

// The text as nodes: each word too long for a column in a box of its own that may break
// anywhere; every other word breaks only at its ends, so its column keeps it whole.
export function breakableWords(text) {
  const nodes = [];
  let plain = '';
  const box = (className, word) => {
    if (plain) nodes.push(document.createTextNode(plain));
    plain = '';
    const span = document.createElement('span');
    span.className = className;
    span.textContent = word;
    nodes.push(span);
  };
  // The split keeps the words at the odd places, the blanks between them at the even ones.
  String(text ?? '').split(/(\S+)/).forEach((part, i) => {
    if (i % 2 === 1 && part.length >= LONG_WORD) box('long-token', part);
    else if (i % 2 === 1 && !PLAIN_WORD.test(part)) box('whole-word', part);
    else plain += part;
  });
  if (plain) nodes.push(document.createTextNode(plain));
  return nodes;
}

// A directory name (an LDAP DN) as nodes that may break after each comma: written without
// spaces it is one word as wide as the whole name, which widened its table past the card and
// pushed the row's buttons out. Each part is kept whole as other words are.
export function directoryNameWords(dn) {
  return String(dn ?? '').split(/(?<=,)/).flatMap((part, i) => [...(i ? [document.createElement('wbr')] : []), ...breakableWords(part)]);
}

// The text of a failure, for the banner or a status line.
export function errorText(e) {
  return String(e?.message ?? e);
}
