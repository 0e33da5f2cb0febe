// The Audit Log page: server-side filters, paging with "Load more", and what it never does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PageLab, Bridge, ENROLLED_CONFIG, fail, settle, advance, text, visible, T0, signInOn } from './harness.mjs';

const lab = new PageLab();
before(() => lab.start());
after(() => lab.stop());

const NOW = T0 / 1000;

// count rows, newest first, the first with id `top`.
function rows(top, count) {
  return Array.from({ length: count }, (_, i) => ({
    id: top - i, created_at: NOW - i * 60, event_type: 'device.enrolled', actor: 'd' + (top - i),
    actor_username: null, target: 'laptop-' + (top - i), message: 'enrolled', source_ip: null,
  }));
}

async function openAudit(extra = {}, role = 'admin') {
  const bridge = new Bridge({
    wg_load_config: { ...ENROLLED_CONFIG, auto_connect: false },
    admin_login: { token: 'tok', role },
    admin_list_audit_log: [],
    ...extra,
  });
  const page = await lab.open(bridge);
  await signInOn(page, 'audit');
  await settle(page);
  return { bridge, page };
}

const shownIds = (page) => page.$$eval('#auditTableBody tr', (trs) => trs.map((tr) => tr.cells[3].textContent));
const args = (call) => {
  const { serverUrl, token, ...rest } = call.args;
  return rest;
};

test('columns, the actor fallback and the event filter labels', async () => {
  const { bridge, page } = await openAudit({
    admin_list_audit_log: [
      { id: 9, created_at: NOW, event_type: 'admin.login', actor: 'u1', actor_username: 'alice', target: null, message: 'signed in', source_ip: '192.0.2.4' },
      { id: 8, created_at: NOW - 5, event_type: 'resolve.granted', actor: 'svc-7', actor_username: null, target: 'db', message: 'granted <b>x</b>', source_ip: null },
    ],
  });
  assert.deepEqual(args(bridge.callsOf('admin_list_audit_log')[0]), { beforeId: null, limit: 50, eventType: null, target: null });
  assert.equal(bridge.callsOf('admin_list_audit_log')[0].args.actor, undefined);
  const cells = await page.$$eval('#auditTableBody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.deepEqual(cells, [
    [new Date(NOW * 1000).toLocaleString(), 'admin.login', 'alice', '', 'signed in', '192.0.2.4'],
    [new Date((NOW - 5) * 1000).toLocaleString(), 'resolve.granted', 'svc-7', 'db', 'granted <b>x</b>', ''],
  ]);
  assert.deepEqual(await page.$$eval('#view-audit thead th', (ths) => ths.map((th) => th.textContent)), ['Time', 'Event', 'Actor', 'Target', 'Message', 'IP']);
  const options = await page.$$eval('#auditEventFilter option', (os) => os.map((o) => [o.value, o.textContent]));
  assert.equal(options.length, 24);
  assert.deepEqual(options[0], ['', 'All events']);
  assert.deepEqual(options[13], ['group_policy.updated', 'Group policy changed']);
  assert.equal(await page.getAttribute('#auditSearch', 'placeholder'), 'Search by device, user, or group...');
  assert.equal(await visible(page, 'auditLoadMoreBtn'), false);

  // Not part of the live refresh: a reload would lose the pages loaded so far.
  await advance(page, 16000);
  assert.equal(bridge.callsOf('admin_list_audit_log').length, 1);
  await page.context().close();
});

test('paging: full pages offer more, the cursor follows the last row, an empty page ends it', async () => {
  const pages = [rows(500, 50), rows(450, 50), []];
  const { bridge, page } = await openAudit({ admin_list_audit_log: (a, n) => pages[n - 1] });
  assert.equal(await visible(page, 'auditLoadMoreBtn'), true);
  assert.equal(await page.getAttribute('#auditLoadMoreBtn', 'data-icon'), 'down');
  await page.click('#auditLoadMoreBtn');
  await settle(page);
  assert.equal(args(bridge.callsOf('admin_list_audit_log')[1]).beforeId, 451);
  assert.equal((await shownIds(page)).length, 100);
  await page.click('#auditLoadMoreBtn');
  await settle(page);
  assert.equal(args(bridge.callsOf('admin_list_audit_log')[2]).beforeId, 401);
  assert.equal((await shownIds(page)).length, 100);
  assert.equal(await visible(page, 'auditLoadMoreBtn'), false);
  await page.context().close();

  const short = await openAudit({ admin_list_audit_log: rows(49, 49) });
  assert.equal((await shownIds(short.page)).length, 49);
  assert.equal(await visible(short.page, 'auditLoadMoreBtn'), false);
  await short.page.context().close();
});

test('search is sent on Enter and on leaving the field; the event type starts again from the newest', async () => {
  const { bridge, page } = await openAudit({ admin_list_audit_log: (a) => rows(a.beforeId ? a.beforeId - 1 : 900, 50) });
  await page.click('#auditLoadMoreBtn');
  await settle(page);
  await page.click('#auditLoadMoreBtn');
  await settle(page);
  assert.equal((await shownIds(page)).length, 150);

  await page.fill('#auditSearch', '  laptop ');
  await settle(page);
  assert.equal(bridge.callsOf('admin_list_audit_log').length, 3, 'typing sends nothing');
  await page.press('#auditSearch', 'Enter');
  await settle(page);
  assert.deepEqual(args(bridge.callsOf('admin_list_audit_log')[3]), { beforeId: null, limit: 50, eventType: null, target: 'laptop' });
  // Leaving the field with the text already searched keeps the pages (a click on
  // "Load more" leaves it too).
  await page.click('#auditLoadMoreBtn');
  await settle(page);
  assert.equal(bridge.callsOf('admin_list_audit_log').length, 5);
  assert.equal(args(bridge.callsOf('admin_list_audit_log')[4]).beforeId, 851);

  await page.fill('#auditSearch', '');
  await page.click('#auditEventFilter');
  await settle(page);
  assert.deepEqual(args(bridge.callsOf('admin_list_audit_log')[5]), { beforeId: null, limit: 50, eventType: null, target: null });

  await page.selectOption('#auditEventFilter', 'route.created');
  await settle(page);
  assert.deepEqual(args(bridge.callsOf('admin_list_audit_log')[6]), { beforeId: null, limit: 50, eventType: 'route.created', target: null });
  assert.equal((await shownIds(page)).length, 50);
  await page.context().close();
});

test('"Load more" does nothing while a page is on its way, and a stale page never lands', async () => {
  const { bridge, page } = await openAudit({ admin_list_audit_log: rows(300, 50) });
  const release = bridge.hold('admin_list_audit_log');
  await page.click('#auditLoadMoreBtn');
  await page.click('#auditLoadMoreBtn');
  await page.click('#auditLoadMoreBtn');
  // (settle would wait for the held answer; any further call would have arrived by now)
  await bridge.waitForCall('admin_list_audit_log', 2);
  await page.waitForTimeout(200);
  assert.equal(bridge.callsOf('admin_list_audit_log').length, 2);
  release(rows(250, 50));
  await settle(page);
  assert.equal((await shownIds(page)).length, 100);
  assert.deepEqual((await shownIds(page)).slice(48, 52), ['laptop-252', 'laptop-251', 'laptop-250', 'laptop-249']);

  // An older page still on its way when the filter changes is dropped.
  let releaseOld;
  const oldPage = new Promise((resolve) => { releaseOld = resolve; });
  bridge.set('admin_list_audit_log', (a) => (a.beforeId ? oldPage : rows(80, 50)));
  await page.click('#auditLoadMoreBtn');
  await bridge.waitForCall('admin_list_audit_log', 3);
  await page.selectOption('#auditEventFilter', 'admin.login');
  await bridge.waitForCall('admin_list_audit_log', 4);
  await page.waitForTimeout(200);
  releaseOld(rows(200, 50));
  await settle(page);
  const ids = await shownIds(page);
  assert.equal(ids.length, 50);
  assert.equal(ids[0], 'laptop-80');
  // The fresh page owns the cursor: the next page continues below it.
  bridge.set('admin_list_audit_log', []);
  await page.click('#auditLoadMoreBtn');
  await settle(page);
  assert.equal(bridge.callsOf('admin_list_audit_log').at(-1).args.beforeId, 31);
  await page.context().close();
});

test('failures: an error banner, an expired session back to the sign-in card, the user role', async () => {
  const { bridge, page } = await openAudit({ admin_list_audit_log: fail('SERVICE_UNAVAILABLE: down for maintenance') });
  assert.equal(await text(page, 'bannerMessage'), 'Failed to load audit log: SERVICE_UNAVAILABLE: down for maintenance');
  bridge.set('admin_list_audit_log', fail('UNAUTHORIZED: session expired or invalid, please log in again'));
  await page.selectOption('#auditEventFilter', 'admin.logout');
  await settle(page);
  assert.equal(await visible(page, 'auditLoginPrompt'), true);
  assert.equal(await visible(page, 'auditContent'), false);
  await page.context().close();

  const reader = await openAudit({}, 'user');
  assert.equal(await visible(reader.page, 'auditAdminOnly'), true);
  assert.equal(await visible(reader.page, 'auditContent'), false);
  assert.equal(reader.bridge.callsOf('admin_list_audit_log').length, 0);
  await reader.page.context().close();
});
