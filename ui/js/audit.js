// The Audit Log page: the server's record of security events, newest first, fetched in pages
// and filtered on the server (the log grows without bound, so it is never fetched whole).
import { state, el, invoke, textCell } from './shell.js';
import {
  adminArgs, adminPageLoaders, handleAdminError, isFullAdmin, listLoadFailed, listLoaded, updateAuditGateUi,
} from './admin.js';

const PAGE_SIZE = 50;

let lastAuditRows = [];
let auditOldestId = null; // cursor for the next older page
let auditHasMore = false;
// Every fresh fetch starts a new generation; a reply of an older one is dropped, so a page
// appended after the filter changed can never land under the new rows.
let auditGeneration = 0;
let auditLoading = false;
let auditAskedTarget = null; // the search text of the rows on screen

function drawAuditRows() {
  const rows = lastAuditRows.map((entry) => {
    const row = document.createElement('tr');
    row.insertCell().textContent = new Date(entry.created_at * 1000).toLocaleString();
    row.insertCell().className = 'mono';
    row.cells[1].textContent = entry.event_type;
    textCell(row, entry.actor_username ?? entry.actor);
    textCell(row, entry.target ?? '');
    textCell(row, entry.message);
    const ip = row.insertCell();
    ip.className = 'mono';
    ip.textContent = entry.source_ip ?? '';
    return row;
  });
  el('auditTableBody').replaceChildren(...rows);
  el('auditLoadMoreBtn').classList.toggle('hidden', !auditHasMore);
}

export async function fetchAuditPage(append) {
  if (!state.enrolled || !state.adminToken) return;
  // One more page while one is on its way would ask with the same cursor twice.
  if (append && auditLoading) return;
  if (!append) auditGeneration += 1;
  const generation = auditGeneration;
  const eventType = el('auditEventFilter').value || null;
  const target = el('auditSearch').value.trim() || null;
  auditLoading = true;
  if (!append) auditAskedTarget = target;
  let rows;
  try {
    rows = (await invoke('admin_list_audit_log', adminArgs({
      beforeId: append ? auditOldestId : null, limit: PAGE_SIZE, eventType, target,
    }))) || [];
  } catch (e) {
    if (generation === auditGeneration) auditLoading = false;
    if (handleAdminError(e)) return;
    listLoadFailed(el('auditContent'), e, 'Failed to load audit log: ');
    return;
  }
  if (generation !== auditGeneration) return; // a newer fresh fetch owns the table now
  auditLoading = false;
  listLoaded(el('auditContent'));
  lastAuditRows = append ? [...lastAuditRows, ...rows] : rows;
  if (rows.length > 0) auditOldestId = rows[rows.length - 1].id;
  auditHasMore = rows.length === PAGE_SIZE;
  drawAuditRows();
}

function fetchFresh() {
  auditOldestId = null;
  return fetchAuditPage(false);
}

export async function renderAuditView() {
  updateAuditGateUi();
  if (!state.enrolled || !isFullAdmin()) return;
  await fetchFresh();
}

export function wireAuditPage() {
  adminPageLoaders.audit = renderAuditView;
  el('auditEventFilter').addEventListener('change', fetchFresh);
  // Searched on Enter and when the field is left, not on every keystroke.
  el('auditSearch').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') fetchFresh();
  });
  // Leaving the field with the text already searched (as a click on "Load more" does) keeps
  // the pages fetched so far.
  el('auditSearch').addEventListener('blur', () => {
    if ((el('auditSearch').value.trim() || null) !== auditAskedTarget) fetchFresh();
  });
  el('auditLoadMoreBtn').addEventListener('click', () => fetchAuditPage(true));
}
