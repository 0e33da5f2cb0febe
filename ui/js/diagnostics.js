// Peer diagnostics: ping, live metrics with their history, the connection path, traceroute,
// the sibling session apps and the Open Address dialog, for the Overview rows, the admin Peers
// table and the single-address resources.
import { el, invoke, showBanner, showModal, hideModal, isModalOpen, errorText, named } from './shell.js';
import { processInterface } from './bridge.js';
import { rowMenuKinds } from './rowmenu.js';
import { portProblem, showFieldProblem } from './checks.js';

export const PEER_HISTORY_CAP = 40;
const TRACEROUTE_TIMEOUT_MS = 30000;
const SVG_NS = 'http://www.w3.org/2000/svg';

export const siblingApps = { tarnsshInstalled: false, tarnsshBundled: false };

// Public keys of the peers whose metrics panel is open, and their history.
export const expandedPeers = new Set();
const peerHistory = new Map(); // key -> {rtt, rxRate, txRate}
const peerPrevBytes = new Map(); // key -> {rx, tx, at}

// Redraws the admin Peers table; set by that page.
export const peerTableHooks = { redraw: () => {} };

export async function refreshTarnsshAvailable() {
  try {
    siblingApps.tarnsshInstalled = (await invoke('tarnssh_available')) === true;
    siblingApps.tarnsshBundled = siblingApps.tarnsshInstalled && (await invoke('tarnssh_bundled')) === true;
  } catch {
    siblingApps.tarnsshInstalled = false;
    siblingApps.tarnsshBundled = false;
  }
}

// Formatting

export function fmtBytes(rate) {
  if (!(rate >= 1)) return '0 B/s';
  const units = ['B/s', 'KB/s', 'MB/s', 'GB/s'];
  let value = rate;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const text = value < 10 && unit > 0 ? value.toFixed(1) : String(Math.round(value));
  return text + ' ' + units[unit];
}

function isPrivateAddress(address) {
  if (/^(10\.|192\.168\.|169\.254\.)/.test(address)) return true;
  // IPv6 link-local (fe80::/10) and unique-local (fc00::/7) paths stay inside the site too.
  if (/^(fe[89ab][0-9a-f]|f[cd][0-9a-f]{2}):/i.test(address)) return true;
  const m = /^172\.(\d+)\./.exec(address);
  return !!m && Number(m[1]) >= 16 && Number(m[1]) <= 31;
}

// The address of an endpoint text, an IPv6 literal without its brackets.
export function endpointAddress(endpoint) {
  if (!endpoint) return '';
  const cut = endpoint.lastIndexOf(':');
  const address = cut < 0 ? endpoint : endpoint.slice(0, cut);
  return address.replace(/^\[(.*)\]$/, '$1');
}

export function derivePeerConnectionPath(peer) {
  if (!peer.confirmed) {
    if (peer.ice_state === 'new' || peer.ice_state === 'checking') return 'connecting';
    if (peer.ice_state === 'disconnected') return 'no-direct-path';
    return 'unreachable';
  }
  return isPrivateAddress(endpointAddress(peer.endpoint || '')) ? 'direct' : 'nat';
}

const PATH_BADGES = {
  direct: ['Direct LAN', 'direct'],
  nat: ['NAT-traversed', 'nat'],
  connecting: ['Connecting…', 'nat'],
  'no-direct-path': ['No direct path', 'unreachable'],
  unreachable: ['Unreachable', 'unreachable'],
};

export function pathBadge(path) {
  const [label, style] = PATH_BADGES[path];
  const badge = document.createElement('span');
  badge.className = 'path-badge ' + style;
  badge.textContent = label;
  return badge;
}

// Metric history

export function updatePeerMetricHistory(peers) {
  const now = Date.now();
  for (const peer of peers || []) {
    const key = peer.public_key_b64;
    if (!expandedPeers.has(key)) continue;
    const prev = peerPrevBytes.get(key);
    const seconds = prev ? (now - prev.at) / 1000 : 0;
    const rate = (current, before) => (seconds > 0 ? Math.max(0, (current - before) / seconds) : 0);
    const rxRate = prev ? rate(peer.rx_bytes, prev.rx) : 0;
    const txRate = prev ? rate(peer.tx_bytes, prev.tx) : 0;
    peerPrevBytes.set(key, { rx: peer.rx_bytes, tx: peer.tx_bytes, at: now });
    const history = peerHistory.get(key) || { rtt: [], rxRate: [], txRate: [] };
    const push = (list, value) => {
      list.push(value);
      if (list.length > PEER_HISTORY_CAP) list.shift();
    };
    push(history.rtt, peer.rtt_ms ?? null);
    push(history.rxRate, rxRate);
    push(history.txRate, txRate);
    peerHistory.set(key, history);
  }
}

export function peerMetricHistory(key) {
  return peerHistory.get(key) || { rtt: [], rxRate: [], txRate: [] };
}

export function togglePeerExpand(publicKeyB64) {
  if (expandedPeers.has(publicKeyB64)) {
    expandedPeers.delete(publicKeyB64);
    peerHistory.delete(publicKeyB64);
    peerPrevBytes.delete(publicKeyB64);
  } else {
    expandedPeers.add(publicKeyB64);
  }
  peerTableHooks.redraw();
}

// Drawing

function svg(tag, attrs) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  return node;
}

let gradientCounter = 0;

export function sparkline(values, colour) {
  const box = svg('svg', { viewBox: '0 0 200 40', preserveAspectRatio: 'none', class: 'sparkline' });
  const points = (values || []).map((v) => v ?? 0);
  if (points.length === 1) {
    box.append(svg('circle', { cx: 100, cy: 20, r: 3, fill: colour }));
  } else if (points.length >= 2) {
    const scale = Math.max(...points, 1);
    const coords = points.map((v, i) => [
      (i * 200 / (points.length - 1)).toFixed(1),
      (40 - Math.max(1, v / scale * 40)).toFixed(1),
    ]);
    const line = coords.map(([x, y]) => `${x},${y}`).join(' ');
    const id = 'spark-grad-' + ++gradientCounter;
    const gradient = svg('linearGradient', { id, x1: 0, y1: 0, x2: 0, y2: 1 });
    gradient.append(svg('stop', { offset: 0, 'stop-color': colour, 'stop-opacity': 0.55 }));
    gradient.append(svg('stop', { offset: 1, 'stop-color': colour, 'stop-opacity': 0.03 }));
    const defs = svg('defs', {});
    defs.append(gradient);
    box.append(defs);
    box.append(svg('polygon', { points: `0,40 ${line} 200,40`, fill: `url(#${id})` }));
    box.append(svg('polyline', {
      points: line, fill: 'none', stroke: colour, 'stroke-width': 2, 'stroke-linejoin': 'round', 'stroke-linecap': 'round',
    }));
  }
  return box;
}

export function ringGauge(fill, label, colour, yellowAbove, redAbove, value) {
  const circumference = 2 * Math.PI * 40;
  const clamped = Math.min(100, Math.max(0, fill));
  const stroke = value != null && value > redAbove ? 'var(--red)' : value != null && value > yellowAbove ? 'var(--yellow)' : colour;
  const box = svg('svg', { viewBox: '0 0 92 92', width: 92, height: 92, class: 'ring-gauge' });
  box.append(svg('circle', { cx: 46, cy: 46, r: 40, fill: 'none', stroke: 'var(--border)', 'stroke-width': 8 }));
  const ring = svg('circle', {
    cx: 46, cy: 46, r: 40, fill: 'none', stroke, 'stroke-width': 8, 'stroke-linecap': 'round',
    'stroke-dasharray': circumference, 'stroke-dashoffset': circumference * (1 - clamped / 100),
    transform: 'rotate(-90 46 46)', class: 'ring-fill',
  });
  const text = svg('text', { x: 46, y: 51, 'text-anchor': 'middle', class: 'ring-label' });
  text.textContent = label;
  box.append(ring, text);
  return box;
}

function metricCard(title, ...children) {
  const card = document.createElement('div');
  card.className = 'metric-card';
  const heading = document.createElement('div');
  heading.className = 'metric-title';
  heading.textContent = title;
  card.append(heading, ...children);
  return card;
}

function div(className, textContent) {
  const node = document.createElement('div');
  node.className = className;
  if (textContent !== undefined) node.textContent = textContent;
  return node;
}

export function buildPeerMetricsPanel(device, livePeer) {
  const live = !!livePeer && livePeer.confirmed;
  const history = livePeer ? peerMetricHistory(livePeer.public_key_b64) : { rtt: [], rxRate: [], txRate: [] };
  const panel = div('metrics-panel');

  const rtt = livePeer?.rtt_ms ?? null;
  panel.append(metricCard('Latency (handshake RTT)',
    ringGauge(rtt == null ? 0 : Math.min(100, rtt / 300 * 100), rtt == null ? '—' : rtt + 'ms', 'var(--accent)', 80, 200, rtt),
    div('metric-note', live ? 'Updates on handshake/rekey (~every 2 min), not continuous.' : 'No active connection - nothing to measure yet.'),
    sparkline(history.rtt, 'var(--accent)')));

  const loss = (livePeer?.loss_pct ?? 0) * 100;
  panel.append(metricCard('Packet loss (estimated)',
    ringGauge(live ? loss : 0, live ? loss.toFixed(1) + '%' : '—', 'var(--green)', 2, 10, live ? loss : null),
    div('metric-note', live ? 'Estimated from WireGuard packet-counter gaps.' : 'No active connection - nothing to measure yet.')));

  const lastRx = history.rxRate.at(-1);
  const lastTx = history.txRate.at(-1);
  const rx = div('metric-rate rx', '↓ ' + fmtBytes(lastRx));
  const tx = div('metric-rate tx', '↑ ' + fmtBytes(lastTx));
  panel.append(metricCard('Throughput', rx, tx, sparkline(history.rxRate, 'var(--green)'), sparkline(history.txRate, 'var(--accent)')));

  const endpoint = livePeer?.endpoint || '';
  const candidates = livePeer?.candidates?.length ? livePeer.candidates : null;
  const candidateList = div('metric-value mono');
  if (candidates) for (const c of candidates) candidateList.append(div('', c));
  else candidateList.textContent = '—';
  panel.append(metricCard('Connection',
    livePeer ? pathBadge(derivePeerConnectionPath(livePeer)) : pathBadge('unreachable'),
    div('metric-label', 'Active endpoint'), div('metric-value mono', endpoint || '—'),
    div('metric-label', 'Known candidates'), candidateList));

  const address = endpointAddress(endpoint);
  const traceButton = document.createElement('button');
  traceButton.type = 'button';
  traceButton.className = 'btn btn-small btn-secondary';
  traceButton.textContent = 'Run Traceroute';
  traceButton.disabled = !address;
  traceButton.addEventListener('click', (event) => {
    event.stopPropagation();
    openTracerouteModalFor(device.device_name, address);
  });
  panel.append(metricCard('Path to peer (public endpoint)',
    div('metric-note', address
      ? `Traces the real internet path (hops/gateways) to ${address} - the peer's raw transport address before WireGuard encapsulation. Takes up to 30s.`
      : 'No known endpoint for this peer yet - connect first, then run a traceroute.'),
    traceButton));
  return panel;
}

// Ping

function pingSummary(text) {
  const m = /(\d+) packets transmitted, (\d+) (?:packets )?received/.exec(text);
  return m ? `${m[2]}/${m[1]} replies` : 'done';
}

function appendOutput(outputEl, chunk) {
  const line = String(chunk).replace(/\r/g, '').replace(/\n$/, '') + '\n';
  outputEl.textContent += line;
  outputEl.scrollTop = outputEl.scrollHeight;
  return line;
}

export async function pingPeer(target, resultEl, outputEl) {
  resultEl.textContent = 'pinging…';
  outputEl.textContent = '';
  outputEl.classList.remove('hidden');
  const args = ['-c', '4', target];
  const runner = processInterface();
  let collected = '';
  if (!runner) {
    resultEl.textContent = 'ping failed';
    appendOutput(outputEl, 'the desktop shell is not available');
    return;
  }
  let streaming;
  const done = new Promise((resolve) => {
    streaming = runner.spawn('ping', args, (event) => {
      if (event.kind === 'stdout' || event.kind === 'stderr') {
        collected += appendOutput(outputEl, event.data);
      } else if (event.kind === 'close') {
        resultEl.textContent = pingSummary(collected);
        resolve();
      } else if (event.kind === 'error') {
        resultEl.textContent = 'ping failed';
        appendOutput(outputEl, event.data);
        resolve();
      }
    });
  });
  try {
    await streaming;
  } catch {
    // No stream: the one-shot form, which answers once the ping is over.
    try {
      const out = await runner.run('ping', args);
      const text = String((out.stdout || '').trim() ? out.stdout : out.stderr || '').trim();
      appendOutput(outputEl, text);
      resultEl.textContent = pingSummary(text);
    } catch (e) {
      resultEl.textContent = 'ping failed';
      appendOutput(outputEl, errorText(e));
    }
    return;
  }
  await done;
}

let pingTarget = null;

export async function openPingModalFor(device) {
  pingTarget = device;
  el('pingTitle').textContent = 'Ping — ' + (device.device_name || '');
  el('pingTarget').textContent = device.tunnel_ip;
  el('pingResult').textContent = '—';
  el('pingOutput').textContent = '';
  el('pingOutput').classList.add('hidden');
  showModal('pingModal');
  await runPing();
}

async function runPing() {
  if (!pingTarget) return;
  // One run at a time: two never write into the same output.
  const again = el('pingAgainBtn');
  if (again.disabled) return;
  again.disabled = true;
  try {
    await pingPeer(pingTarget.tunnel_ip, el('pingResult'), el('pingOutput'));
  } finally {
    again.disabled = false;
  }
}

// Traceroute

export function parseTraceroute(text) {
  const hops = [];
  const pattern = /^\s*(\d+)(?:\s+([A-Za-z0-9.:*-]+))?(?:\s+\(?(\d{1,3}(?:\.\d{1,3}){3})\)?)?.*?(\d+(?:\.\d+)?)\s*ms/;
  for (const line of text.split('\n')) {
    const m = pattern.exec(line);
    if (!m) continue;
    hops.push({ hop: Number(m[1]), address: m[3] || m[2] || '*', ms: m[4] });
  }
  return hops;
}

let traceTarget = null;
let traceRun = 0;

export function openTracerouteModalFor(deviceName, targetIp) {
  traceTarget = { name: deviceName, ip: targetIp };
  el('tracerouteTitle').textContent = 'Traceroute — ' + (deviceName || '');
  el('tracerouteTarget').textContent = targetIp;
  el('tracerouteStatus').textContent = '—';
  showModal('tracerouteModal');
  runTraceroute();
}

export async function runTraceroute() {
  if (!traceTarget) return;
  const { ip } = traceTarget;
  const run = ++traceRun; // a newer run replaces this one's output
  const status = el('tracerouteStatus');
  const result = el('tracerouteResult');
  status.textContent = `running traceroute to ${ip}…`;
  result.replaceChildren();
  const runner = processInterface();
  let timer;
  try {
    if (!runner) throw 'the desktop shell is not available';
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject('timed out'), TRACEROUTE_TIMEOUT_MS);
    });
    const out = await Promise.race([runner.run('traceroute', ['-n', '-m', '20', '-w', '2', '-q', '1', ip]), timeout]);
    if (run !== traceRun) return;
    const text = String((out.stdout || '').length ? out.stdout : out.stderr || '');
    const hops = parseTraceroute(text);
    if (hops.length) {
      status.textContent = `${hops.length} hop(s)`;
      const table = document.createElement('table');
      table.className = 'trace-table';
      for (const hop of hops) {
        const row = table.insertRow();
        row.insertCell().textContent = String(hop.hop);
        row.insertCell().textContent = hop.address;
        row.insertCell().textContent = hop.ms ? hop.ms + ' ms' : '—';
      }
      result.append(table);
    } else {
      status.textContent = 'no hops parsed (see raw output below)';
      const pre = document.createElement('pre');
      pre.className = 'preview mono';
      pre.textContent = text || '(no output)';
      result.append(pre);
    }
  } catch (e) {
    if (run !== traceRun) return;
    status.textContent = 'traceroute failed';
    result.append(div('status-text', errorText(e)));
  } finally {
    clearTimeout(timer);
  }
}

// Sibling session apps

const PROTOCOLS = { windows: ['rdp', 'ssh'], macos: ['vnc', 'ard', 'ssh'], linux: ['ssh', 'vnc', 'rdp'] };

function protocolsFor(os) {
  return PROTOCOLS[String(os || '').toLowerCase()] || ['ssh', 'rdp', 'vnc'];
}

export function peerRemoteItems(peer) {
  if (!siblingApps.tarnsshInstalled || !peer.ip) return [];
  return protocolsFor(peer.os).map((proto) => ({
    label: proto.toUpperCase() + (siblingApps.tarnsshBundled ? '' : ' in TarnSSH'),
    action: () => openSession(peer, proto === 'ard' ? 'vnc' : proto),
  }));
}

async function openSession(peer, proto) {
  try {
    await invoke('tarnssh_open', {
      proto, host: peer.ip, port: null, name: peer.name || null, theme: document.documentElement.getAttribute('data-theme'),
    });
    showBanner(named`Opening ${peer.name || peer.ip}${siblingApps.tarnsshBundled ? '' : ' in TarnSSH'}`, 'ok');
  } catch (e) {
    showBanner(siblingApps.tarnsshBundled ? "Couldn't open the session" : "Couldn't open TarnSSH", 'err', errorText(e));
    refreshTarnsshAvailable();
  }
}

export function peerAddressItems(peer) {
  if (!peer.ip) return [];
  return [
    { label: 'Open Address…', action: () => openWebPageModal({ name: peer.name, ip: peer.ip }) },
    { label: 'Copy address', action: () => copyPeerAddress(peer.ip) },
  ];
}

export function peerConnectItems(peer) {
  return [...peerRemoteItems(peer), ...peerAddressItems(peer)];
}

export function resourceWebItems(resource) {
  const address = String(resource.address || '').trim().replace(/\/(32|128)$/, '');
  const single = /^\d{1,3}(\.\d{1,3}){3}$/.test(address) || (address.includes(':') && /^[0-9A-Fa-f:.]+$/.test(address));
  return single ? peerAddressItems({ name: resource.name, ip: address }) : [];
}

export async function copyPeerAddress(ip) {
  try {
    await navigator.clipboard.writeText(ip);
  } catch {
    const field = document.createElement('textarea');
    field.value = ip;
    document.body.append(field);
    field.select();
    document.execCommand('copy');
    field.remove();
  }
  showBanner('Copied ' + ip, 'ok');
}

// Open Address dialog

const WEB_PRESETS = { 'https:443': ['https', 443], 'https:8006': ['https', 8006], 'http:80': ['http', 80] };
let webTarget = null;

function webChoiceKey(ip) {
  return 'tarnwick.web.' + ip;
}

function currentWebChoice() {
  const kind = el('webPageKind').value;
  if (WEB_PRESETS[kind]) return { scheme: WEB_PRESETS[kind][0], port: WEB_PRESETS[kind][1] };
  const port = Number(el('webPagePort').value.trim());
  return { scheme: el('webPageScheme').value, port: Number.isInteger(port) && port >= 1 && port <= 65535 ? port : null };
}

function webAddress(scheme, ip, port) {
  const host = ip.includes(':') ? `[${ip}]` : ip;
  const isDefault = (scheme === 'https' && port === 443) || (scheme === 'http' && port === 80);
  return `${scheme}://${host}${isDefault ? '' : ':' + port}/`;
}

// "Open" waits for a port, and for an opening under way to end.
function updateWebButton() {
  el('webPageOpenBtn').disabled = !currentWebChoice().port || webOpening !== null;
}

function updateWebPreview() {
  const kind = el('webPageKind').value;
  el('webPageOtherRow').classList.toggle('hidden', kind !== 'other');
  const { scheme, port } = currentWebChoice();
  el('webPagePreview').textContent = port && webTarget ? webAddress(scheme, webTarget.ip, port) : '';
  updateWebButton();
  // "Open" waits for a port; one typed that can never be a port says why.
  const typed = el('webPagePort').value.trim();
  const problem = kind === 'other' && typed !== '' ? portProblem(typed) : null;
  showFieldProblem(el('webPagePort'), el('webPageStatus'), problem);
}

export function openWebPageModal(target) {
  webTarget = target;
  el('webPageTitle').textContent = 'Open Address - ' + (target.name || target.ip);
  setWebStatus('', false);
  let saved = null;
  try {
    saved = JSON.parse(localStorage.getItem(webChoiceKey(target.ip)) || 'null');
  } catch {
    saved = null;
  }
  const preset = saved && Object.entries(WEB_PRESETS).find(([, [s, p]]) => s === saved.scheme && p === saved.port);
  if (preset) {
    el('webPageKind').value = preset[0];
  } else if (saved && (saved.scheme === 'https' || saved.scheme === 'http') && Number.isInteger(saved.port)) {
    el('webPageKind').value = 'other';
    el('webPageScheme').value = saved.scheme;
    el('webPagePort').value = String(saved.port);
  } else {
    el('webPageKind').value = 'https:443';
  }
  updateWebPreview();
  showModal('webPageModal');
  el('webPageKind').focus();
}

// The opening under way; a newer one (the dialog opened again) takes over its dialog.
let webOpening = null;

function setWebStatus(message, failed) {
  const status = el('webPageStatus');
  status.textContent = message;
  status.classList.toggle('status-error', failed);
}

// Opening waits until the browser took the address or failed (a browser that cannot start
// may take seconds to say so): the dialog says it is opening meanwhile. Its answer is always
// shown: in the dialog while that still shows this address, otherwise in the banner.
async function openWebPage() {
  if (!webTarget || webOpening) return;
  const { scheme, port } = currentWebChoice();
  if (!port) return;
  const target = webTarget;
  const address = webAddress(scheme, target.ip, port);
  const mine = {};
  webOpening = mine;
  const button = el('webPageOpenBtn');
  button.disabled = true;
  setWebStatus(`opening ${address}…`, false);
  const stillHere = () => isModalOpen('webPageModal') && webTarget === target;
  let failure = null;
  try {
    await invoke('web_page_open', { scheme, host: target.ip, port });
  } catch (e) {
    failure = errorText(e);
  }
  if (webOpening === mine) webOpening = null;
  if (failure !== null) {
    if (stillHere()) {
      setWebStatus(failure, true);
      updateWebButton();
    } else {
      showBanner(`Couldn't open ${address}`, 'err', failure);
    }
    return;
  }
  try {
    localStorage.setItem(webChoiceKey(target.ip), JSON.stringify({ scheme, port }));
  } catch {
    // not remembered
  }
  if (stillHere()) hideModal('webPageModal');
  showBanner(`Opening ${address} in your browser`, 'ok');
}

function closeOnBackdrop(id) {
  el(id).addEventListener('click', (event) => {
    if (event.target === el(id)) hideModal(id);
  });
}

export function wireDiagnosticsDialogs() {
  el('pingCloseBtn').addEventListener('click', () => hideModal('pingModal'));
  el('pingAgainBtn').addEventListener('click', runPing);
  closeOnBackdrop('pingModal');
  el('tracerouteCloseBtn').addEventListener('click', () => hideModal('tracerouteModal'));
  el('tracerouteAgainBtn').addEventListener('click', runTraceroute);
  closeOnBackdrop('tracerouteModal');
  el('webPageCloseBtn').addEventListener('click', () => hideModal('webPageModal'));
  closeOnBackdrop('webPageModal');
  for (const id of ['webPageKind', 'webPageScheme']) el(id).addEventListener('change', updateWebPreview);
  el('webPagePort').addEventListener('input', updateWebPreview);
  el('webPageOpenBtn').addEventListener('click', openWebPage);

  rowMenuKinds['peer-remote'] = peerRemoteItems;
  rowMenuKinds['peer-connect'] = peerAddressItems;
}

// The buttons of an Overview peer row.
export function overviewPeerButtons(peer, openMenu) {
  const target = { name: peer.device_name || '', ip: peer.tunnel_ip, os: peer.os ?? null };
  const label = target.name || target.ip;
  const buttons = [];
  const ping = document.createElement('button');
  ping.type = 'button';
  ping.className = 'btn btn-small btn-secondary';
  ping.textContent = 'Ping';
  ping.addEventListener('click', () => openPingModalFor({ device_name: peer.device_name, tunnel_ip: peer.tunnel_ip }));
  buttons.push(ping);
  const menuButton = (text, kind, aria) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn btn-small btn-secondary';
    b.textContent = text;
    b.setAttribute('aria-label', aria);
    b.addEventListener('click', (event) => {
      event.stopPropagation();
      openMenu(b, kind, target);
    });
    return b;
  };
  if (peerRemoteItems(target).length) buttons.push(menuButton('Remote Access ▾', 'peer-remote', 'Remote access to ' + label));
  buttons.push(menuButton('Connect ▾', 'peer-connect', 'Connect to ' + label));
  return buttons;
}

