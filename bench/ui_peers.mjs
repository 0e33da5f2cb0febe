// The Peers admin page in headless Chromium: every status poll (1.5 s) redraws the table of
// all devices. Measures each redraw through the Performance API (the page's own measure: the
// redraw's script with the observers it wakes, then the style and layout it causes, forced at
// its end; painting is not in it) and the page's heap before and after, then traces a few more
// polls for the painting that follows a redraw; for a small mesh beside a large one. The last
// line is the p99 of the large one.
import { PageLab, Bridge, ENROLLED_CONFIG, peer, signInOn } from '../tests/ui/harness.mjs';

const POLL_MS = 1500;
const TRACE_SECONDS = Number(process.env.UI_PEERS_TRACE_SECONDS || 9);
const runs = [
  { devices: 100, seconds: Number(process.env.UI_PEERS_SMALL_SECONDS || 15) },
  { devices: 1000, seconds: Number(process.env.UI_PEERS_SECONDS || 60) },
];

// Handshakes age 1.5 s a poll and renew every two minutes (a WireGuard rekey); a few peers a
// poll lose their handshake and come back, and their status and "Last connected" change (a
// connected peer reads "just now", one that is not says how long ago its handshake was). Each
// device-list refresh (5 s) revokes or restores one device. So every redraw has some rows to
// change, as a real mesh's polls give.
const REKEY_SECS = 125;

function meshOf(count) {
  const devices = [];
  const peers = [];
  for (let i = 0; i < count; i++) {
    const key = Buffer.alloc(32, 0).fill(i % 251, 0, 16).fill(Math.floor(i / 251), 16).toString('base64');
    devices.push({
      id: 'dev-' + i, device_name: 'device-' + i, public_key_b64: key, tunnel_ip: `100.64.${i >> 8}.${i & 255}`,
      last_seen_at: 1700000000, group_name: i % 3 ? 'default' : 'ops', platform: ['linux', 'macos', 'windows'][i % 3],
      revoked: false, approved: true, owner_username: i % 5 ? null : 'owner', login_expires_at: null,
    });
    if (i % 2) peers.push(peer('device-' + i, { public_key_b64: key, last_handshake_secs_ago: (i * 7) % REKEY_SECS }));
  }
  return { devices, peers };
}

function peersAtPoll(peers, poll) {
  return peers.map((p, i) => ({
    ...p,
    handshake_complete: (i + poll) % 97 !== 0,
    last_handshake_secs_ago: Math.floor(p.last_handshake_secs_ago + poll * (POLL_MS / 1000)) % REKEY_SECS,
  }));
}

function devicesAtLoad(devices, load) {
  const flipped = (load * 37) % devices.length;
  return devices.map((d, i) => (i === flipped ? { ...d, revoked: !d.revoked } : d));
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

async function measure(lab, count, seconds) {
  const { devices, peers } = meshOf(count);
  let poll = 0;
  const bridge = new Bridge({
    wg_load_config: ENROLLED_CONFIG,
    wg_start_tunnel: null,
    wg_tunnel_status: () => {
      poll += 1;
      return { running: true, peers: peersAtPoll(peers, poll), restarts: 0, relay_connected: false };
    },
    admin_login: { token: 'bench', role: 'admin' },
    admin_list_devices: (args, load) => devicesAtLoad(devices, load),
    admin_list_groups: [{ group_name: 'default', device_count: 0 }, { group_name: 'ops', device_count: 0 }],
    admin_list_ldap_group_map: [],
  });
  const page = await lab.open(bridge, { clock: false });
  await signInOn(page, 'peers');
  await bridge.waitForCall('admin_list_devices');
  // The first drawing of the table builds every row: not a redraw, so not measured.
  await page.waitForFunction((n) => document.querySelectorAll('#peersTableBody tr').length === n, count);
  const cdp = await page.context().newCDPSession(page);
  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Runtime.getHeapUsage')).usedSize;
  };
  // The page keeps no entries of its own: an observer collects them as they come.
  await page.evaluate(() => {
    window.benchRedraws = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntriesByName('peers-redraw')) window.benchRedraws.push({ duration: e.duration, ...e.detail });
    }).observe({ type: 'measure' });
  });
  const heapBefore = await heap();
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  const entries = await page.evaluate(() => window.benchRedraws);
  const heapAfter = await heap();
  const paint = await paintPhase(page, cdp);
  await page.context().close();
  const sorted = (key) => entries.map((e) => e[key]).sort((a, b) => a - b);
  const durations = sorted('duration');
  return {
    count, redraws: durations.length, median: quantile(durations, 0.5), p99: quantile(durations, 0.99),
    script: quantile(sorted('script'), 0.5), layout: quantile(sorted('layout'), 0.5), changed: quantile(sorted('changed'), 0.5),
    heapGrowthKiB: (heapAfter - heapBefore) / 1024, paint,
  };
}

// What the measure leaves out, from a trace taken after it (tracing slows the page, so not
// during it): the frame's pre-paint, hover hit test, paint, layerization and commit on the
// page's main thread, per redraw on average.
const PAINT_EVENTS = new Set(['PrePaint', 'Paint', 'HitTest', 'Layerize', 'Commit']);

async function paintPhase(page, cdp) {
  const events = [];
  cdp.on('Tracing.dataCollected', (data) => events.push(...data.value));
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  const before = await page.evaluate(() => window.benchRedraws.length);
  await cdp.send('Tracing.start', { categories: 'devtools.timeline,__metadata', transferMode: 'ReportEvents' });
  await new Promise((resolve) => setTimeout(resolve, TRACE_SECONDS * 1000));
  await cdp.send('Tracing.end');
  await complete;
  const redraws = (await page.evaluate(() => window.benchRedraws.length)) - before;
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  let total = 0;
  for (const e of events) {
    if (e.ph === 'X' && PAINT_EVENTS.has(e.name) && (!main || (e.pid === main.pid && e.tid === main.tid))) total += e.dur / 1000;
  }
  return redraws > 0 ? total / redraws : NaN;
}

const lab = new PageLab();
await lab.start();
const results = [];
try {
  for (const run of runs) results.push(await measure(lab, run.devices, run.seconds));
} finally {
  await lab.stop();
}
console.log(`peers page redraw, one per status poll (${POLL_MS} ms), headless Chromium`);
console.log('time per redraw: its script and the observers it wakes, plus the style and layout it causes (forced at its end); not painting');
console.log(`paint: the frame's pre-paint, hover hit test, paint, layerize and commit per redraw, mean over ${TRACE_SECONDS} s traced afterwards`);
console.log('devices  redraws  rows changed  median ms  (script + layout)  p99 ms  heap growth KiB  then paint ms (traced)');
for (const r of results) {
  console.log(`${String(r.count).padStart(7)}  ${String(r.redraws).padStart(7)}  ${String(r.changed).padStart(12)}  ${r.median.toFixed(2).padStart(9)}  ${`(${r.script.toFixed(2)} + ${r.layout.toFixed(2)})`.padStart(17)}  ${r.p99.toFixed(2).padStart(6)}  ${r.heapGrowthKiB.toFixed(0).padStart(15)}  ${r.paint.toFixed(2).padStart(21)}`);
}
const [small, large] = results;
console.log(`ratio ${large.count}/${small.count} devices: median x${(large.median / small.median).toFixed(1)}, p99 x${(large.p99 / small.p99).toFixed(1)}`);
console.log(`peers redraw p99 ms: ${large.p99.toFixed(2)}`);
