// Peer diagnostics, the row menu and the group suggestions.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageLab, Bridge, ENROLLED_CONFIG, fail, advance, settle, text, visible, peer } from './harness.mjs';

const lab = new PageLab();
before(() => lab.start());
after(() => lab.stop());

const RUNNING_WITH = (peers) => ({ running: true, peers, restarts: 0, relay_connected: false });

async function openWithPeer(bridgeExtra = {}, peerOverrides = {}) {
  const bridge = new Bridge({
    wg_load_config: ENROLLED_CONFIG,
    wg_tunnel_status: RUNNING_WITH([peer('alpha', peerOverrides)]),
    ...bridgeExtra,
  });
  const page = await lab.open(bridge);
  await settle(page);
  return { bridge, page };
}

function menuItems(page) {
  return page.$$eval('#rowMenuPanel .row-menu-item', (rows) => rows.map((r) => r.textContent));
}

test('without a session app: no Remote Access, and Connect holds the address items', async () => {
  const { bridge, page } = await openWithPeer();
  const row = page.locator('#peerRowsOverview .peer-row');
  assert.equal(await row.getByRole('button', { name: 'Remote access to alpha' }).count(), 0);
  await row.getByRole('button', { name: 'Connect to alpha' }).click();
  assert.deepEqual(await menuItems(page), ['Open Address…', 'Copy address']);
  await page.click('#rowMenuPanel .row-menu-item:text("Copy address")');
  await settle(page);
  assert.equal(await visible(page, 'rowMenuPanel'), false, 'a pick closes the menu');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '100.64.0.9');
  assert.equal(await text(page, 'bannerMessage'), 'Copied 100.64.0.9');
  assert.equal(bridge.callsOf('tarnssh_open').length, 0);
  await page.context().close();
});

test('session apps by operating system; ARD opens VNC; a failure re-checks the apps', async () => {
  const { bridge, page } = await openWithPeer({ tarnssh_available: true, tarnssh_bundled: false, tarnssh_open: null }, { os: 'macOS' });
  await advance(page, 1500);
  const remote = page.getByRole('button', { name: 'Remote access to alpha' });
  await remote.click();
  assert.deepEqual(await menuItems(page), ['VNC in TarnSSH', 'ARD in TarnSSH', 'SSH in TarnSSH']);
  await page.click('#rowMenuPanel .row-menu-item:text("ARD in TarnSSH")');
  await bridge.waitForCall('tarnssh_open');
  await settle(page);
  assert.deepEqual(bridge.callsOf('tarnssh_open')[0].args, { proto: 'vnc', host: '100.64.0.9', port: null, name: 'alpha', theme: 'slate' });
  assert.equal(await text(page, 'bannerMessage'), 'Opening alpha in TarnSSH');

  bridge.set('tarnssh_open', fail('TarnSSH is not installed'));
  const checks = bridge.callsOf('tarnssh_available').length;
  await remote.click();
  await page.click('#rowMenuPanel .row-menu-item:text("SSH in TarnSSH")');
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), "Couldn't open TarnSSH");
  assert.equal(await text(page, 'bannerDetail'), 'TarnSSH is not installed');
  assert.equal(bridge.callsOf('tarnssh_available').length, checks + 1);
  await page.context().close();
});

test('the row menu opens under its anchor, 150 px wide from its right edge, and closes outside', async () => {
  const { page } = await openWithPeer();
  const anchor = page.getByRole('button', { name: 'Connect to alpha' });
  await anchor.click();
  const placed = await page.evaluate(async () => {
    const { rectLayoutScale } = await import('./js/rowmenu.js');
    const a = document.querySelector('[aria-label="Connect to alpha"]').getBoundingClientRect();
    const panel = document.getElementById('rowMenuPanel');
    const s = rectLayoutScale();
    return {
      top: parseFloat(panel.style.top), left: parseFloat(panel.style.left),
      wantTop: a.bottom * s + 4, wantLeft: Math.max(8, a.right * s - 150),
      gap: panel.getBoundingClientRect().top - a.bottom,
    };
  });
  assert.ok(Math.abs(placed.top - placed.wantTop) < 0.01, JSON.stringify(placed));
  assert.ok(Math.abs(placed.left - placed.wantLeft) < 0.01, JSON.stringify(placed));
  assert.ok(placed.gap > 0 && placed.gap < 6, 'drawn just under its anchor: ' + placed.gap);
  // An anchor at the left edge never puts the menu closer than 8 px to it.
  const left = await page.evaluate(async () => {
    const { openRowMenu } = await import('./js/rowmenu.js');
    const b = document.createElement('button');
    b.style.cssText = 'position:fixed;left:0;top:100px;width:30px';
    document.body.append(b);
    openRowMenu(b, 'peer-connect', { name: 'x', ip: '10.0.0.1' });
    return document.getElementById('rowMenuPanel').style.left;
  });
  assert.equal(left, '8px');
  await page.mouse.click(400, 10);
  assert.equal(await visible(page, 'rowMenuPanel'), false);
  await page.context().close();
});

function pingLines() {
  return [
    'PING 100.64.0.9 (100.64.0.9) 56(84) bytes of data.\n',
    '64 bytes from 100.64.0.9: icmp_seq=1 ttl=64 time=0.05 ms\r\n',
    '\n',
    '--- 100.64.0.9 ping statistics ---\n4 packets transmitted, 4 received, 0% packet loss, time 3003ms\n',
  ];
}

test('ping streams its lines, sums up the replies, and runs one at a time', async () => {
  const { bridge, page } = await openWithPeer();
  bridge.windowHandlers.spawn = { id: 7 };
  await page.locator('#peerRowsOverview').getByRole('button', { name: 'Ping', exact: true }).click();
  await settle(page);
  assert.deepEqual(bridge.windowOps.at(-1), { op: 'spawn', args: { program: 'ping', args: ['-c', '4', '100.64.0.9'] } });
  assert.equal(await text(page, 'pingTitle'), 'Ping — alpha');
  assert.equal(await text(page, 'pingTarget'), '100.64.0.9');
  assert.equal(await text(page, 'pingResult'), 'pinging…');
  assert.equal(await page.locator('#pingAgainBtn').isDisabled(), true);
  for (const line of pingLines()) {
    await page.evaluate((data) => window.tarnwickShellEvent({ id: 7, kind: 'stdout', data }), line);
  }
  assert.equal(await text(page, 'pingOutput'),
    'PING 100.64.0.9 (100.64.0.9) 56(84) bytes of data.\n64 bytes from 100.64.0.9: icmp_seq=1 ttl=64 time=0.05 ms\n\n--- 100.64.0.9 ping statistics ---\n4 packets transmitted, 4 received, 0% packet loss, time 3003ms\n');
  // Every line is seen whole, the statistics line too: a line too long for the dialog wraps.
  await page.evaluate(() => window.tarnwickShellEvent({
    id: 7, kind: 'stdout', data: 'rtt min/avg/max/mdev = 0.045/0.050/0.060/0.005 ms, pipe 2, ipg/ewma 1000.125/0.051 ms\n',
  }));
  assert.ok(await page.$eval('#pingOutput', (out) => out.scrollWidth <= out.clientWidth), 'nothing to scroll sideways for');
  const replyLines = await page.$eval('#pingOutput', (out) => {
    const range = document.createRange();
    const reply = out.firstChild.data.indexOf('64 bytes');
    range.setStart(out.firstChild, reply);
    range.setEnd(out.firstChild, out.firstChild.data.indexOf('\n', reply));
    return new Set([...range.getClientRects()].map((r) => r.top)).size;
  });
  assert.equal(replyLines, 1, 'a reply line stays one line');
  // The window's web view draws the text at its own size in boxes the page's zoom made smaller
  // (a reply to 127.0.0.1 broke before "ms" there): the longest reply to an IPv4 address fits
  // the output even so, in the narrowest window too.
  for (const width of [680, 820]) {
    await page.setViewportSize({ width, height: 620 });
    const fits = await page.$eval('#pingOutput', (out) => {
      const probe = document.createElement('div');
      probe.style.cssText = `white-space: pre; width: max-content; zoom: ${1 / parseFloat(getComputedStyle(document.documentElement).zoom)}`;
      probe.textContent = '64 bytes from 100.100.100.100: icmp_seq=4 ttl=255 time=0.055 ms';
      out.append(probe);
      const room = out.scrollWidth <= out.clientWidth;
      probe.remove();
      return room;
    });
    assert.ok(fits, `the longest reply line fits at ${width} px`);
  }
  await page.evaluate(() => window.tarnwickShellEvent({ id: 7, kind: 'close', data: 0 }));
  await settle(page);
  assert.equal(await text(page, 'pingResult'), '4/4 replies');
  assert.equal(await page.locator('#pingAgainBtn').isDisabled(), false);

  // No stream: the one-shot form; and when that fails too, "ping failed".
  bridge.windowHandlers.spawn = fail('streaming not allowed');
  bridge.windowHandlers.run = { code: 1, stdout: '', stderr: '3 packets transmitted, 0 packets received, 100% packet loss\n' };
  await page.click('#pingAgainBtn');
  await settle(page);
  assert.equal(await text(page, 'pingResult'), '0/3 replies');
  bridge.windowHandlers.run = fail('ping: not permitted');
  await page.click('#pingAgainBtn');
  await settle(page);
  assert.equal(await text(page, 'pingResult'), 'ping failed');
  assert.equal(await text(page, 'pingOutput'), 'ping: not permitted\n');
  await page.mouse.click(5, 300);
  assert.equal(await visible(page, 'pingModal'), false, 'the backdrop closes it');
  await page.context().close();
});

test('what ping writes before the shell has answered its spawn is shown too', async () => {
  const { bridge, page } = await openWithPeer();
  // The shell starts ping and its first lines reach the page before the answer with their id.
  bridge.windowHandlers.spawn = async () => {
    for (const line of pingLines().slice(0, 2)) {
      await page.evaluate((data) => window.tarnwickShellEvent({ id: 9, kind: 'stdout', data }), line);
    }
    return { id: 9 };
  };
  await page.locator('#peerRowsOverview').getByRole('button', { name: 'Ping', exact: true }).click();
  await settle(page);
  for (const line of pingLines().slice(2)) {
    await page.evaluate((data) => window.tarnwickShellEvent({ id: 9, kind: 'stdout', data }), line);
  }
  await page.evaluate(() => window.tarnwickShellEvent({ id: 9, kind: 'close', data: 0 }));
  await settle(page);
  assert.equal(await text(page, 'pingOutput'),
    'PING 100.64.0.9 (100.64.0.9) 56(84) bytes of data.\n64 bytes from 100.64.0.9: icmp_seq=1 ttl=64 time=0.05 ms\n\n--- 100.64.0.9 ping statistics ---\n4 packets transmitted, 4 received, 0% packet loss, time 3003ms\n');
  assert.equal(await text(page, 'pingResult'), '4/4 replies');
  await page.context().close();
});

test('traceroute: hops, raw output, and the 30 s limit', async () => {
  const { bridge, page } = await openWithPeer();
  const open = () => page.evaluate(async () => (await import('./js/diagnostics.js')).openTracerouteModalFor('alpha', '203.0.113.5'));
  bridge.windowHandlers.run = { code: 0, stdout: 'traceroute to 203.0.113.5, 20 hops max\n 1  192.168.1.1  0.512 ms\n 2  *\n 3  203.0.113.5  9.1 ms\n', stderr: '' };
  await open();
  await settle(page);
  assert.deepEqual(bridge.windowOps.at(-1).args, { program: 'traceroute', args: ['-n', '-m', '20', '-w', '2', '-q', '1', '203.0.113.5'] });
  assert.equal(await text(page, 'tracerouteTitle'), 'Traceroute — alpha');
  assert.equal(await text(page, 'tracerouteStatus'), '2 hop(s)');
  assert.deepEqual(await page.$$eval('#tracerouteResult tr', (rows) => rows.map((r) => r.innerText.split('\t'))),
    [['1', '192.168.1.1', '0.512 ms'], ['3', '203.0.113.5', '9.1 ms']]);

  bridge.windowHandlers.run = { code: 1, stdout: '', stderr: 'traceroute: unknown host' };
  await page.click('#tracerouteAgainBtn');
  await settle(page);
  assert.equal(await text(page, 'tracerouteStatus'), 'no hops parsed (see raw output below)');
  assert.equal(await text(page, 'tracerouteResult'), 'traceroute: unknown host');

  const release = bridge.holdWindow('run');
  await page.click('#tracerouteAgainBtn');
  await advance(page, 29000);
  assert.equal(await text(page, 'tracerouteStatus'), 'running traceroute to 203.0.113.5…');
  await page.clock.runFor(1000);
  release({ code: 0, stdout: '', stderr: '' });
  await settle(page);
  assert.equal(await text(page, 'tracerouteStatus'), 'traceroute failed');
  assert.equal(await text(page, 'tracerouteResult'), 'timed out');
  await page.context().close();
});

test('Open Address: presets, another port, the saved choice, a failure in the dialog', async () => {
  const { bridge, page } = await openWithPeer({ web_page_open: null });
  const openDialog = async () => {
    await page.getByRole('button', { name: 'Connect to alpha' }).click();
    await page.click('#rowMenuPanel .row-menu-item:text("Open Address…")');
  };
  await openDialog();
  assert.equal(await text(page, 'webPageTitle'), 'Open Address - alpha');
  assert.equal(await page.inputValue('#webPageKind'), 'https:443');
  assert.equal(await text(page, 'webPagePreview'), 'https://100.64.0.9/');
  assert.equal(await visible(page, 'webPageOtherRow'), false);
  await page.selectOption('#webPageKind', 'other');
  assert.equal(await visible(page, 'webPageOtherRow'), true);
  await page.fill('#webPagePort', '70000');
  assert.equal(await text(page, 'webPagePreview'), '');
  assert.equal(await page.locator('#webPageOpenBtn').isDisabled(), true);
  await page.fill('#webPagePort', '8443');
  assert.equal(await text(page, 'webPagePreview'), 'https://100.64.0.9:8443/');
  await page.press('#webPagePort', 'Enter');
  await bridge.waitForCall('web_page_open');
  await settle(page);
  assert.deepEqual(bridge.callsOf('web_page_open')[0].args, { scheme: 'https', host: '100.64.0.9', port: 8443 });
  assert.equal(await visible(page, 'webPageModal'), false);
  assert.equal(await text(page, 'bannerMessage'), 'Opening https://100.64.0.9:8443/ in your browser');

  await openDialog();
  assert.equal(await page.inputValue('#webPageKind'), 'other', 'the last choice that opened');
  assert.equal(await page.inputValue('#webPagePort'), '8443');
  // While the browser starts, the dialog says so; a browser that failed is named by its words.
  let release = bridge.hold('web_page_open');
  await page.selectOption('#webPageKind', 'http:80');
  assert.equal(await text(page, 'webPagePreview'), 'http://100.64.0.9/');
  await page.click('#webPageOpenBtn');
  await settle(page);
  assert.equal(await text(page, 'webPageStatus'), 'opening http://100.64.0.9/…');
  assert.equal(await page.locator('#webPageOpenBtn').isDisabled(), true);
  const refused = 'could not open the link (exit status 3): Running as root without --no-sandbox is not supported. ' +
    'See https://crbug.com/638180. - a web browser will not run as root: start Tarnwick with sudo from your desktop ' +
    'account, or open the address in a browser yourself';
  release(fail(refused));
  await settle(page);
  assert.equal(await text(page, 'webPageStatus'), refused);
  assert.equal(await visible(page, 'webPageModal'), true);
  assert.equal(await page.locator('#webPageOpenBtn').isDisabled(), false);
  const status = await page.locator('#webPageStatus').boundingBox();
  const dialog = await page.locator('#webPageModal .modal').boundingBox();
  assert.ok(status.width > dialog.width * 0.8, 'the failure has the dialog\'s width, not a column beside the buttons');

  // Closed while it waits: the answer still comes, in the banner.
  release = bridge.hold('web_page_open');
  await page.click('#webPageOpenBtn');
  await settle(page);
  await page.click('#webPageCloseBtn');
  release(fail('could not open the link (exit status 1): browser: cannot open display'));
  await settle(page);
  assert.equal(await text(page, 'bannerMessage'), "Couldn't open http://100.64.0.9/");
  assert.equal(await text(page, 'bannerDetail'), 'could not open the link (exit status 1): browser: cannot open display');

  // A long name in the title: one line, cut with an ellipsis, the whole title in the tooltip.
  const long = 'n'.repeat(320);
  await page.evaluate(async (name) => (await import('./js/diagnostics.js')).openWebPageModal({ name, ip: '100.64.0.9' }), long);
  assert.equal(await page.getAttribute('#webPageTitle', 'title'), 'Open Address - ' + long);
  const title = await page.locator('#webPageTitle').boundingBox();
  assert.ok(title.height < 30 && title.width <= dialog.width, 'one line inside the dialog');
  await page.context().close();
});

test('pure helpers: rates, paths, single addresses, sparklines, metrics without live data', async () => {
  const bridge = new Bridge();
  const page = await lab.open(bridge);
  const got = await page.evaluate(async () => {
    const d = await import('./js/diagnostics.js');
    const path = (endpoint, confirmed, ice) => d.derivePeerConnectionPath({ endpoint, confirmed, ice_state: ice });
    const spark = (values) => {
      const s = d.sparkline(values, 'red');
      return [s.querySelectorAll('circle').length, s.querySelector('polyline')?.getAttribute('points') ?? null];
    };
    const panel = d.buildPeerMetricsPanel({ device_name: 'alpha' }, null);
    return {
      rates: [1536, 10240, 0.5, null, 1023, 5 * 1024 * 1024, 3 * 1024 ** 4].map(d.fmtBytes),
      paths: [path('172.20.1.5:51820', true), path('172.32.0.1:51820', true), path('10.1.2.3:1', true),
        path('[2001:db8::1]:51820', true), path('', false, 'disconnected'), path('', false, 'checking'), path('', false, 'failed'),
        path('[fe80::1%eth0]:51820', true), path('[febf::1]:1', true), path('[fd12:3456::9]:51820', true), path('[fc00::1]:1', true),
        path('[fec0::1]:1', true), path('[fe00::1]:1', true), path('[fc::1]:1', true)],
      addresses: ['[2001:db8::1]:51820', '203.0.113.5:1', ''].map(d.endpointAddress),
      resources: ['10.0.0.5/32', '10.0.0.0/24', ' fd00::5/128 ', 'db.internal'].map((a) => d.resourceWebItems({ name: 'r', address: a }).map((i) => i.label)),
      sparks: [spark([]), spark([5]), spark([0, 10, null])],
      panelText: panel.innerText,
      traceButtonDisabled: panel.querySelector('button').disabled,
    };
  });
  assert.deepEqual(got.rates, ['1.5 KB/s', '10 KB/s', '0 B/s', '0 B/s', '1023 B/s', '5.0 MB/s', '3072 GB/s']);
  assert.deepEqual(got.paths, ['direct', 'nat', 'direct', 'nat', 'no-direct-path', 'connecting', 'unreachable',
    'direct', 'direct', 'direct', 'direct', 'nat', 'nat', 'nat']);
  assert.deepEqual(got.addresses, ['2001:db8::1', '203.0.113.5', '']);
  assert.deepEqual(got.resources, [['Open Address…', 'Copy address'], [], ['Open Address…', 'Copy address'], []]);
  assert.deepEqual(got.sparks, [[0, null], [1, null], [0, '0.0,39.0 100.0,0.0 200.0,39.0']]);
  assert.match(got.panelText, /Packet loss \(estimated\)\n*—/);
  assert.match(got.panelText, /No known endpoint for this peer yet - connect first, then run a traceroute\./);
  assert.equal(got.traceButtonDisabled, true);
  await page.context().close();
});

test('metric history: only open panels are recorded, rates from byte counters, capped at 40', async () => {
  const bridge = new Bridge();
  const page = await lab.open(bridge);
  const history = await page.evaluate(async () => {
    const d = await import('./js/diagnostics.js');
    const key = 'K'.repeat(43) + '=';
    const sample = (rx, tx, rtt) => [{ public_key_b64: key, rx_bytes: rx, tx_bytes: tx, rtt_ms: rtt }, { public_key_b64: 'other', rx_bytes: 1, tx_bytes: 1 }];
    d.togglePeerExpand(key);
    d.updatePeerMetricHistory(sample(1000, 500, 12));
    const realNow = Date.now;
    let now = realNow();
    Date.now = () => now;
    now += 2000;
    d.updatePeerMetricHistory(sample(5000, 400, null));
    const two = structuredClone(d.peerMetricHistory(key));
    for (let i = 0; i < 50; i++) { now += 1000; d.updatePeerMetricHistory(sample(5000, 400, 1)); }
    Date.now = realNow;
    const capped = d.peerMetricHistory(key).rtt.length;
    d.togglePeerExpand(key);
    return { two, capped, afterClose: d.peerMetricHistory(key).rtt.length, other: d.peerMetricHistory('other').rtt.length };
  });
  assert.deepEqual(history.two, { rtt: [12, null], rxRate: [0, 2000], txRate: [0, 0] });
  assert.equal(history.capped, 40);
  assert.equal(history.afterClose, 0);
  assert.equal(history.other, 0);
  await page.context().close();
});

test('group suggestions: matching, limit, keys and picks', async () => {
  const bridge = new Bridge();
  const page = await lab.open(bridge);
  await page.evaluate(async () => {
    const list = document.createElement('datalist');
    list.id = 'groupOptions';
    for (const v of ['ops', 'Operators', 'dev', '']) list.append(new Option(v, v));
    const big = document.createElement('datalist');
    big.id = 'bigOptions';
    for (let i = 0; i < 80; i++) big.append(new Option('g' + i, 'g' + i));
    const input = document.createElement('input');
    input.id = 'groupField';
    input.setAttribute('list', 'groupOptions');
    const input2 = document.createElement('input');
    input2.id = 'bigField';
    input2.setAttribute('list', 'bigOptions');
    document.body.append(list, big, input, input2);
    window.__picks = [];
    input.addEventListener('input', (e) => { if (!e.inputType) window.__picks.push(input.value); });
    (await import('./js/rowmenu.js')).initSuggestions();
  });
  assert.equal(await page.getAttribute('#groupField', 'list'), null, 'the native popup is off');
  const shown = () => page.$$eval('.sugg-panel:not(.hidden) .sugg-item', (rows) => rows.map((r) => r.textContent + (r.classList.contains('active') ? '*' : '')));
  await page.click('#groupField');
  assert.deepEqual(await shown(), ['ops', 'Operators', 'dev']);
  await page.keyboard.type('op');
  assert.deepEqual(await shown(), ['ops', 'Operators']);
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await shown(), ['ops*', 'Operators']);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await shown(), ['ops*', 'Operators'], 'wraps to the first');
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await shown(), ['ops', 'Operators*'], 'and back to the last');
  await page.keyboard.press('Enter');
  assert.equal(await page.inputValue('#groupField'), 'Operators');
  assert.deepEqual(await page.evaluate(() => window.__picks), ['Operators']);
  assert.deepEqual(await shown(), []);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'groupField');
  await page.keyboard.type('x');
  assert.deepEqual(await shown(), [], 'no match closes the panel');

  await page.click('#bigField');
  assert.equal((await shown()).length, 50);
  await page.locator('.sugg-panel .sugg-item').nth(3).dispatchEvent('mousedown');
  assert.equal(await page.inputValue('#bigField'), 'g3');
  await page.context().close();
});
