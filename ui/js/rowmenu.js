// The two controls every table and dialog shares: the row action menu (one panel, refilled and
// placed under its anchor on every use) and the themed suggestion list that stands in for the
// web view's native popup on the group fields.
import { el } from './shell.js';

// Item lists per menu kind: (item) => [{label, danger, action}]. Each page registers its kinds.
export const rowMenuKinds = {};

let _rectLayoutScale = null;

// Web views disagree on whether element rectangles come in visual or layout pixels under the
// page zoom, while positions are always set in layout pixels; a probe tells which, once.
export function rectLayoutScale() {
  if (_rectLayoutScale !== null) return _rectLayoutScale;
  const zoom = parseFloat(getComputedStyle(document.documentElement).zoom) || 1;
  if (zoom === 1) {
    _rectLayoutScale = 1;
    return _rectLayoutScale;
  }
  const probe = document.createElement('div');
  probe.style.cssText = 'position:fixed;left:-20000px;top:-20000px;width:1000px;height:1px;visibility:hidden';
  document.body.append(probe);
  const width = probe.getBoundingClientRect().width;
  probe.remove();
  _rectLayoutScale = Math.abs(width - 1000) < Math.abs(width - 1000 * zoom) ? 1 : 1 / zoom;
  return _rectLayoutScale;
}

export function openRowMenu(anchor, kind, item) {
  const panel = el('rowMenuPanel');
  const items = (rowMenuKinds[kind] ? rowMenuKinds[kind](item) : []) || [];
  const rows = items.map((entry) => {
    const row = document.createElement('button');
    row.type = 'button';
    row.className = 'row-menu-item' + (entry.danger ? ' danger' : '');
    row.setAttribute('role', 'menuitem');
    row.textContent = entry.label;
    row.addEventListener('click', (event) => {
      event.stopPropagation();
      // The item goes with the menu: the row's own button keeps the focus, so a dialog the
      // action opens gives it back there when it closes.
      if (anchor.isConnected) anchor.focus();
      closeRowMenu();
      entry.action();
    });
    return row;
  });
  panel.replaceChildren(...rows);
  const rect = anchor.getBoundingClientRect();
  const scale = rectLayoutScale();
  let top = rect.bottom * scale + 4;
  let left = Math.max(8, rect.right * scale - 150);
  panel.style.top = top + 'px';
  panel.style.left = left + 'px';
  panel.classList.remove('hidden');
  // The whole panel stays in the window: near its right edge it moves left, near its foot it
  // opens above the anchor. Rectangles times the scale are layout pixels; the window's size
  // is in visual ones.
  const zoom = parseFloat(getComputedStyle(document.documentElement).zoom) || 1;
  const box = panel.getBoundingClientRect();
  const width = box.width * scale;
  const height = box.height * scale;
  const viewWidth = window.innerWidth / zoom;
  const viewHeight = window.innerHeight / zoom;
  left = Math.max(8, Math.min(left, viewWidth - width - 8));
  if (top + height > viewHeight - 8) top = Math.max(8, rect.top * scale - 4 - height);
  panel.style.top = top + 'px';
  panel.style.left = left + 'px';
}

export function closeRowMenu() {
  el('rowMenuPanel').classList.add('hidden');
}

export function isRowMenuOpen() {
  return !el('rowMenuPanel').classList.contains('hidden');
}

// The "⋮" button of a table row; shown only to a full administrator by the page that adds it.
// A table that handles its rows' clicks in one place opens the menu itself (openRowMenu).
export function bareRowMenuButton(what) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'row-menu-btn';
  button.textContent = '⋮';
  button.setAttribute('aria-label', 'More actions for ' + what);
  return button;
}

export function rowMenuButton(what, kind, item) {
  const button = bareRowMenuButton(what);
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    openRowMenu(button, kind, item);
  });
  return button;
}

export function installRowMenuOutsideClick() {
  document.addEventListener('click', (event) => {
    if (isRowMenuOpen() && !el('rowMenuPanel').contains(event.target)) closeRowMenu();
  });
}

// Suggestions

const SUGGESTION_LIMIT = 50;
const BLUR_CLOSE_MS = 120;
let suggPanel = null;
let suggInput = null;
let suggItems = [];
let suggIndex = -1;

function panelElement() {
  if (!suggPanel) {
    suggPanel = document.createElement('div');
    suggPanel.className = 'sugg-panel hidden';
    suggPanel.setAttribute('role', 'listbox');
    document.body.append(suggPanel);
  }
  return suggPanel;
}

// The names a chip field holds already: the chips of the box its data-chips names.
function chosenNames(input) {
  const box = document.getElementById(input.dataset.chips || '');
  if (!box) return new Set();
  const names = [...box.querySelectorAll('.chip')].map((chip) =>
    [...chip.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim());
  return new Set(names);
}

export function suggestionsFor(input) {
  const list = document.getElementById(input.dataset.suggestList || '');
  if (!list) return [];
  const needle = input.value.trim().toLowerCase();
  const chosen = chosenNames(input);
  const out = [];
  for (const option of list.querySelectorAll('option')) {
    const value = option.value;
    if (!value || chosen.has(value) || (needle && !value.toLowerCase().includes(needle))) continue;
    out.push(value);
    if (out.length === SUGGESTION_LIMIT) break;
  }
  return out;
}

function positionSuggestions() {
  if (!suggInput || !suggPanel || suggPanel.classList.contains('hidden')) return;
  const scale = rectLayoutScale();
  const rect = suggInput.getBoundingClientRect();
  const viewport = window.innerHeight * scale;
  const top = rect.top * scale;
  const bottom = rect.bottom * scale;
  suggPanel.style.left = rect.left * scale + 'px';
  suggPanel.style.width = rect.width * scale + 'px';
  const below = viewport - bottom;
  if (below < 150 && top > below) {
    suggPanel.style.top = '';
    suggPanel.style.bottom = viewport - top + 4 + 'px';
  } else {
    suggPanel.style.bottom = '';
    suggPanel.style.top = bottom + 4 + 'px';
  }
}

function drawSuggestions() {
  const panel = panelElement();
  panel.replaceChildren(...suggItems.map((value, i) => {
    const row = document.createElement('div');
    row.className = 'sugg-item' + (i === suggIndex ? ' active' : '');
    row.setAttribute('role', 'option');
    row.textContent = value;
    // On press, not click, so the input keeps its focus.
    row.addEventListener('mousedown', (event) => {
      event.preventDefault();
      pickSuggestion(value);
    });
    return row;
  }));
}

function openSuggestions(input) {
  suggInput = input;
  suggItems = suggestionsFor(input);
  suggIndex = -1;
  if (suggItems.length === 0) {
    closeSuggestions();
    return;
  }
  drawSuggestions();
  panelElement().classList.remove('hidden');
  positionSuggestions();
}

export function closeSuggestions() {
  if (suggPanel) suggPanel.classList.add('hidden');
  suggIndex = -1;
}

function suggestionsOpen() {
  return !!suggPanel && !suggPanel.classList.contains('hidden');
}

function pickSuggestion(value) {
  const input = suggInput;
  if (!input) return;
  input.value = value;
  closeSuggestions();
  // No input type: the chip inputs take this as a pick and commit it at once.
  input.dispatchEvent(new InputEvent('input', { bubbles: true }));
  input.focus();
}

function onSuggestKey(event) {
  const input = event.currentTarget;
  if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
    event.preventDefault();
    if (!suggestionsOpen() || suggInput !== input) openSuggestions(input);
    if (suggItems.length === 0) return;
    const step = event.key === 'ArrowDown' ? 1 : -1;
    suggIndex = (suggIndex + step + suggItems.length) % suggItems.length;
    drawSuggestions();
    suggPanel.children[suggIndex]?.scrollIntoView({ block: 'nearest' });
  } else if (event.key === 'Enter') {
    if (suggestionsOpen() && suggIndex >= 0) {
      event.preventDefault();
      event.stopImmediatePropagation();
      pickSuggestion(suggItems[suggIndex]);
    } else if (suggestionsOpen()) {
      // The typed name is committed by the page: a list left open would only cover the field
      // below with names for a text that is gone.
      closeSuggestions();
    }
  } else if (event.key === 'Escape') {
    if (suggestionsOpen()) {
      event.preventDefault();
      event.stopPropagation();
      closeSuggestions();
    }
  }
}

export function initSuggestions() {
  for (const input of document.querySelectorAll('input[list]')) {
    input.dataset.suggestList = input.getAttribute('list');
    input.removeAttribute('list'); // the native popup never opens
    input.setAttribute('autocomplete', 'off');
    input.addEventListener('input', (event) => {
      // A pick sends an input event without a type; it closed the panel on purpose.
      if (event.inputType === undefined || event.inputType === '') return;
      openSuggestions(input);
    });
    input.addEventListener('focus', () => openSuggestions(input));
    input.addEventListener('blur', () => setTimeout(() => {
      if (suggInput === input) closeSuggestions();
    }, BLUR_CLOSE_MS));
    input.addEventListener('keydown', onSuggestKey);
  }
  window.addEventListener('resize', positionSuggestions);
  document.addEventListener('scroll', positionSuggestions, true);
}
