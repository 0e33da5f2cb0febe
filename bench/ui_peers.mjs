// The Peers admin page in headless Chromium: every status poll (1.5 s) redraws the table of
// all devices. Measures each redraw through the Performance API and the page's heap before and
// after, for a small mesh beside a large one; the last line is the p99 of the large one.
import { PageLab, Bridge, ENROLLED_CONFIG, peer, signInOn } from '../tests/ui/harness.mjs';

const POLL_MS = 1500;
const runs = [
  { devices: 100, seconds: Number(process.env.UI_PEERS_SMALL_SECONDS || 15) },
  { devices: 1000, seconds: Number(process.env.UI_PEERS_SECONDS || 60) },
];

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
    if (i % 2) peers.push(peer('device-' + i, { public_key_b64: key, last_handshake_secs_ago: i % 200 }));
  }
  return { devices, peers };
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

async function measure(lab, count, seconds) {
  const { devices, peers } = meshOf(count);
  let tick = 0;
  const bridge = new Bridge({
    wg_load_config: ENROLLED_CONFIG,
    wg_start_tunnel: null,
    wg_tunnel_status: () => {
      tick += 1;
      return { running: true, peers: peers.map((p) => ({ ...p, last_handshake_secs_ago: (p.last_handshake_secs_ago + tick) % 300 })), restarts: 0, relay_connected: false };
    },
    admin_login: { token: 'bench', role: 'admin' },
    admin_list_devices: devices,
    admin_list_groups: [{ group_name: 'default', device_count: 0 }, { group_name: 'ops', device_count: 0 }],
    admin_list_ldap_group_map: [],
  });
  const page = await lab.open(bridge, { clock: false });
  await signInOn(page, 'peers');
  await bridge.waitForCall('admin_list_devices');
  const cdp = await page.context().newCDPSession(page);
  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Runtime.getHeapUsage')).usedSize;
  };
  await page.evaluate(() => performance.clearMeasures('peers-redraw'));
  const heapBefore = await heap();
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  const durations = await page.evaluate(() => performance.getEntriesByName('peers-redraw').map((e) => e.duration));
  const heapAfter = await heap();
  await page.context().close();
  durations.sort((a, b) => a - b);
  return {
    count, redraws: durations.length, median: quantile(durations, 0.5), p99: quantile(durations, 0.99),
    heapGrowthKiB: (heapAfter - heapBefore) / 1024,
  };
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
console.log('devices  redraws  median ms  p99 ms  heap growth KiB');
for (const r of results) {
  console.log(`${String(r.count).padStart(7)}  ${String(r.redraws).padStart(7)}  ${r.median.toFixed(2).padStart(9)}  ${r.p99.toFixed(2).padStart(6)}  ${r.heapGrowthKiB.toFixed(0).padStart(15)}`);
}
const [small, large] = results;
console.log(`ratio ${large.count}/${small.count} devices: median x${(large.median / small.median).toFixed(1)}, p99 x${(large.p99 / small.p99).toFixed(1)}`);
console.log(`peers redraw p99 ms: ${large.p99.toFixed(2)}`);
