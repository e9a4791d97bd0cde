// Pods view against the stand-in: filling, refreshing, filters, selection and keys.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {startStandin, launchBrowser, openPage, openDashboard, pod, waitFor, tableRows, shot} from './support.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// in the server's order: namespace, then name, by bytes
const PODS = [
  pod({namespace: 'batch', name: 'pending', status: 'Pending', isReady: false, ready: '0/0', nodeName: '', message: 'Unschedulable: 0/3 nodes are available',
    messageFull: 'Unschedulable: 0/3 nodes are available\n3 Insufficient cpu, preemption: 0/3 nodes are available', health: 'pending'}),
  pod({namespace: 'batch', name: 'report-1', status: 'Succeeded', message: 'Completed', ownerKind: 'CronJob', ownerName: 'report', health: 'done'}),
  pod({namespace: 'default', name: 'half', ready: '1/2', isReady: false, message: 'Running', nodeName: 'node-3', health: 'warn'}),
  pod({namespace: 'default', name: 'oom', isReady: false, message: 'CrashLoopBackOff: OOMKilled', restarts: 7, health: 'error'}),
  pod({namespace: 'shop', name: 'web-a', rawCpu: 300, cpuUsage: '300m', restarts: 1}),
  pod({namespace: 'shop', name: 'web-b', rawCpu: 0, cpuUsage: '-'}),
];
const NAMESPACES = ['batch', 'default', 'shop'];

async function setup(routes = {}) {
  const s = await startStandin({'/api/pods': PODS, '/api/namespaces': NAMESPACES, ...routes});
  const page = await openPage(browser, s.url);
  await openDashboard(page);
  return {s, page};
}

const names = async (page) => (await tableRows(page, 'pod-table')).map((r) => r[1]);
const selectedName = (page) => page.$eval('#pod-table tbody tr.selected', (tr) => tr.cells[1].textContent).catch(() => null);

test('the table fills, colours rows and follows refreshes', async () => {
  const {s, page} = await setup();
  try {
    const rows = await tableRows(page, 'pod-table');
    assert.deepEqual(rows.map((r) => r[1]), ['pending', 'report-1', 'half', 'oom', 'web-a', 'web-b']);
    assert.deepEqual(rows[0], ['batch', 'pending', '0/0', 'Pending', '0', '-', '-', '1h', '-', 'Unschedulable: 0/3 nodes are available']);
    assert.equal(await page.textContent('#pod-count'), '6 pods');
    assert.equal(await page.textContent('#s-pods'), '6');
    const classes = await page.$$eval('#pod-table tbody tr td:nth-child(4) .status', (l) => l.map((e) => e.className));
    assert.deepEqual(classes, ['status status-pending', 'status status-done', 'status status-warn', 'status status-err',
      'status status-ok', 'status status-ok']);
    // The cell keeps the short line; the tooltip has the whole text.
    assert.equal(await page.$eval('#pod-table tbody tr td:nth-child(10)', (td) => td.textContent), 'Unschedulable: 0/3 nodes are available');
    assert.equal(await page.$eval('#pod-table tbody tr td:nth-child(10)', (td) => td.title),
        'Unschedulable: 0/3 nodes are available\n3 Insufficient cpu, preemption: 0/3 nodes are available');
    await shot(page, 'pods');

    // The first row is selected; select the third, then a refresh adds a pod above it:
    // the selection keeps its position and so lands on another pod.
    assert.equal(await selectedName(page), 'pending');
    await page.click('#pod-table tbody tr:nth-child(3)');
    assert.equal(await selectedName(page), 'half');
    s.set('/api/pods', [pod({namespace: 'a-first', name: 'newcomer'}), ...PODS]);
    await page.click('#refresh-btn');
    await waitFor(async () => (await names(page))[0] === 'newcomer', {what: 'refreshed rows'});
    assert.equal(await selectedName(page), 'report-1');

    // the timer keeps refreshing on its own
    const before = s.hits['/api/pods'];
    await waitFor(() => s.hits['/api/pods'] > before, {timeout: 8000, what: 'timed refresh'});
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});

test('filters, sort buttons and the selection rules', async () => {
  const {s, page} = await setup();
  try {
    // "cronjobs" starts ticked (their pods shown); unticking it hides them.
    assert.equal(await page.isChecked('#hide-cron'), true);
    await page.check('#issues-only');
    assert.deepEqual(await names(page), ['pending', 'report-1', 'half', 'oom']);
    await page.uncheck('#hide-cron');
    assert.deepEqual(await names(page), ['pending', 'half', 'oom']);
    await page.uncheck('#issues-only');
    await page.check('#hide-cron');

    for (const [q, want] of [['node-3', ['half']], ['oomkilled', ['oom']], ['SHOP', ['web-a', 'web-b']], ['', null]]) {
      await page.fill('#search', q);
      if (want) assert.deepEqual(await names(page), want, q);
    }
    assert.equal((await names(page)).length, PODS.length);

    // Selecting the last row and narrowing moves the selection to the new last row.
    await page.click('#pod-table tbody tr:nth-child(6)');
    assert.equal(await selectedName(page), 'web-b');
    await page.fill('#search', 'batch');
    assert.deepEqual(await names(page), ['pending', 'report-1']);
    assert.equal(await selectedName(page), 'report-1');
    await page.fill('#search', 'nothing-matches');
    assert.equal((await names(page)).length, 0);
    assert.equal(await page.evaluate(() => state.selected), -1);
    assert.equal(await page.textContent('#pod-count'), '0 pods');
    await page.fill('#search', '');
    assert.equal(await selectedName(page), 'pending');

    await page.click('.sort-btn[data-sort=cpu]');
    assert.deepEqual(await names(page), ['web-a', 'pending', 'report-1', 'half', 'oom', 'web-b']);
    await page.click('.sort-btn[data-sort=restarts]');
    assert.deepEqual((await names(page)).slice(0, 2), ['oom', 'web-a']);
    const active = await page.$$eval('.sort-btn.active', (b) => b.map((e) => e.dataset.sort));
    assert.deepEqual(active, ['restarts']);
  } finally {
    await s.stop();
  }
});

test('namespace picker', async () => {
  const {s, page} = await setup();
  try {
    const label = () => page.textContent('#pod-ns-ms .ms-label');
    assert.equal(await label(), 'ALL');
    await page.click('#pod-ns-ms .ms-btn');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'ms-filter');
    assert.equal(await page.isChecked('#pod-ns-ms .ms-all'), true);
    await page.fill('#pod-ns-ms .ms-filter', 'SH');
    assert.deepEqual(await page.$$eval('#pod-ns-ms .ms-list input', (l) => l.map((e) => e.value)), ['shop']);
    await page.fill('#pod-ns-ms .ms-filter', '');
    await page.check('#pod-ns-ms .ms-list input[value=shop]');
    assert.equal(await label(), 'shop');
    assert.equal(await page.isChecked('#pod-ns-ms .ms-all'), false);
    assert.deepEqual(await names(page), ['web-a', 'web-b']);
    await page.check('#pod-ns-ms .ms-list input[value=batch]');
    assert.equal(await label(), '2 namespaces');
    assert.deepEqual(await names(page), ['pending', 'report-1', 'web-a', 'web-b']);
    await page.check('#pod-ns-ms .ms-all');
    assert.equal(await label(), 'ALL');
    assert.equal(await page.$$eval('#pod-ns-ms .ms-list input:checked', (l) => l.length), 0);
    assert.equal((await names(page)).length, PODS.length);

    await page.click('#pod-table tbody tr:nth-child(2)');
    assert.equal(await page.isVisible('#pod-ns-ms .ms-panel'), false, 'a click outside closes the panel');

    // A ticked namespace that disappears is dropped, and with it the filter.
    await page.click('#pod-ns-ms .ms-btn');
    await page.check('#pod-ns-ms .ms-list input[value=batch]');
    assert.equal((await names(page)).length, 2);
    s.set('/api/namespaces', ['default', 'shop']);
    await page.click('#refresh-btn');
    await waitFor(async () => (await label()) === 'ALL', {what: 'picker to drop batch'});
    assert.equal(await page.evaluate(() => state.nsSelected), null);
    assert.equal((await names(page)).length, PODS.length);
  } finally {
    await s.stop();
  }
});

test('keys move the selection and respect focus and dialogs', async () => {
  const {s, page} = await setup();
  try {
    await page.keyboard.press('j');
    await page.keyboard.press('ArrowDown');
    assert.equal(await selectedName(page), 'half');
    await page.keyboard.press('k');
    assert.equal(await selectedName(page), 'report-1');
    for (let i = 0; i < 10; i++) await page.keyboard.press('j');
    assert.equal(await selectedName(page), 'web-b', 'stops at the last row');
    for (let i = 0; i < 10; i++) await page.keyboard.press('ArrowUp');
    assert.equal(await selectedName(page), 'pending', 'stops at the first row');
    assert.equal(await page.$eval('#pod-wrap', (w) => w.scrollTop), 0);

    // "/" focuses the search without typing itself; there j is typed and Escape leaves.
    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
    await page.keyboard.type('j');
    assert.equal(await page.inputValue('#search'), 'j');
    assert.equal(await selectedName(page), null);
    await page.keyboard.press('Escape');
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'search');
    await page.fill('#search', '');
    await page.locator('#search').blur();
    // a check box counts as an input too
    await page.focus('#issues-only');
    await page.keyboard.press('j');
    assert.equal(await selectedName(page), 'pending');
    await page.keyboard.press('Escape');

    // With the text viewer open, j does nothing and Escape closes it. Its body is text.
    await page.evaluate(() => openModal('logs · x', '<img src=x onerror="window.pwned=1">'));
    await page.keyboard.press('j');
    assert.equal(await selectedName(page), 'pending');
    assert.equal(await page.textContent('#modal-body'), '<img src=x onerror="window.pwned=1">');
    assert.equal(await page.$$eval('#modal-body img', (l) => l.length), 0);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#modal'), false);
    // the backdrop closes it, the box itself does not
    await page.evaluate(() => openModal('t', 'b'));
    await page.click('#modal-body');
    assert.equal(await page.isVisible('#modal'), true);
    await page.mouse.click(5, 5);
    assert.equal(await page.isVisible('#modal'), false);

    // r refreshes in the Pods view
    const hits = s.hits['/api/pods'];
    await page.keyboard.press('r');
    await waitFor(() => s.hits['/api/pods'] > hits, {what: 'refresh by key'});

    // g without a pod action panel opens the AI view; digits switch views
    await page.keyboard.press('g');
    assert.equal(await page.evaluate(() => state.view), 'assistant');
    await page.keyboard.press('Escape');  // out of the question field the hand-over focused
    for (const [key, view] of [['1', 'pods'], ['2', 'nodes'], ['3', 'rightsizing'], ['4', 'costs'], ['5', 'assistant'], ['1', 'pods']]) {
      await page.keyboard.press(key);
      assert.equal(await page.evaluate(() => state.view), view, key);
      assert.equal(await page.isVisible('#view-' + view), true);
      assert.equal(await page.$$eval('.nav-link.active', (l) => l.map((a) => a.dataset.view).join()), view);
    }
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});

test('an open dialog owns the keyboard', async () => {
  const {s, page} = await setup();
  try {
    await page.evaluate(() => {
      const start = el('button', {id: 'pf-start', type: 'button', onclick: () => { window.started = (window.started || 0) + 1; }}, 'start');
      document.querySelector('#pf-modal .dialog').append(start);
    });
    const show = (id) => page.evaluate((i) => { document.getElementById(i).hidden = false; }, id);
    const shown = (id) => page.evaluate((i) => !document.getElementById(i).hidden, id);
    // [dialog, key, still open afterwards]
    const cases = [
      ['shell-modal', 'Escape', true],
      ['patch-modal', 'Enter', true],
      ['patch-modal', 'Escape', false],
      ['pf-modal', 'x', true],
      ['pf-modal', 'Escape', false],
      ['container-modal', 'Enter', true],
      ['container-modal', 'Escape', false],
    ];
    for (const [id, key, open] of cases) {
      await show(id);
      await page.keyboard.press('j');
      await page.keyboard.press('2');
      await page.keyboard.press(key);
      assert.equal(await shown(id), open, `${id} after ${key}`);
      assert.equal(await selectedName(page), 'pending', `${id}: j is held`);
      assert.equal(await page.evaluate(() => state.view), 'pods', `${id}: 2 is held`);
      await page.evaluate((i) => { document.getElementById(i).hidden = true; }, id);
    }
    await show('pf-modal');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => window.started), 1, 'Enter presses start');
    // the shell outranks every other dialog
    await show('modal');
    await show('shell-modal');
    await page.keyboard.press('Escape');
    assert.equal(await shown('modal'), true);
  } finally {
    await s.stop();
  }
});

test('the confirmation box runs only the latest action', async () => {
  const {s, page} = await setup();
  try {
    await page.evaluate(() => {
      window.ran = [];
      confirm('first?', () => window.ran.push('first'));
      confirm('Delete pod shop/<b>web</b>?', () => window.ran.push('second'));
    });
    assert.equal(await page.textContent('#confirm-text'), 'Delete pod shop/<b>web</b>?');
    await page.keyboard.press('j');
    assert.equal(await selectedName(page), 'pending', 'keys are held while it is open');
    await page.keyboard.press('Enter');
    assert.deepEqual(await page.evaluate(() => window.ran), ['second']);
    assert.equal(await page.isVisible('#confirm'), false);
    // the handlers are detached: pressing the (hidden) button again runs nothing
    await page.evaluate(() => document.getElementById('confirm-ok').click());
    await page.evaluate(() => confirm('again?', () => window.ran.push('third')));
    await page.keyboard.press('Escape');
    await page.evaluate(() => confirm('once more?', () => window.ran.push('fourth')));
    await page.click('#confirm-cancel');
    assert.deepEqual(await page.evaluate(() => window.ran), ['second']);
  } finally {
    await s.stop();
  }
});
