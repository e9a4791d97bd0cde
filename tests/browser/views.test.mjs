// The page's house against the stand-in: the address names the view, the registry's keys,
// headers built from the column descriptors, and one refresh in flight at a time.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {startStandin, launchBrowser, openPage, openDashboard, waitRefreshed, pod, job, node, waitFor, tableRows} from './support.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const PODS = [pod({namespace: 'shop', name: 'web-a'}), pod({namespace: 'shop', name: 'web-b'})];

const shown = (page) => page.$$eval('#main > .view', (l) => l.filter((s) => !s.hidden).map((s) => s.id));
const active = (page) => page.$$eval('.nav-link.active', (l) => l.map((a) => a.dataset.view));
const hash = (page) => page.evaluate(() => window.location.hash);

async function expectView(page, name, what) {
  assert.deepEqual([await shown(page), await active(page), await page.evaluate(() => state.view)],
      [['view-' + name], [name], name], what);
}

test('the address names the view: load, switch, back, forward and reload', async () => {
  const s = await startStandin({'/api/pods': PODS});
  const page = await openPage(browser, s.url);
  try {
    await openDashboard(page, {hash: '#nodes'});
    await expectView(page, 'nodes', 'loaded at #nodes');
    assert.match(await page.textContent('#node-summary'), /^no nodes$/);

    // A view's message leaves with it.
    await page.evaluate(() => { document.getElementById('status-msg').textContent = 'nodes said this'; });
    await page.click('a[data-view=jobs]');
    assert.equal(await hash(page), '#jobs');
    assert.equal(await page.textContent('#status-msg'), '');
    await page.mouse.click(700, 600);
    await page.keyboard.press('1');
    assert.equal(await hash(page), '#pods');
    await expectView(page, 'pods', 'key 1');

    await page.goBack();
    await waitFor(async () => (await page.evaluate(() => state.view)) === 'jobs', {what: 'back to jobs'});
    await expectView(page, 'jobs', 'back');
    await page.goBack();
    await waitFor(async () => (await page.evaluate(() => state.view)) === 'nodes', {what: 'back to nodes'});
    await page.goForward();
    await waitFor(async () => (await page.evaluate(() => state.view)) === 'jobs', {what: 'forward to jobs'});

    await page.reload();
    await waitRefreshed(page);
    assert.equal(await hash(page), '#jobs');
    assert.deepEqual([await shown(page), await active(page)], [['view-jobs'], ['jobs']], 'reload keeps the view');

    // a hash that names no view shows the pods, and a typed one switches
    await page.goto('/#no-such-view');
    await waitRefreshed(page);
    assert.deepEqual(await shown(page), ['view-pods']);
    await page.evaluate(() => { window.location.hash = '#traffic'; });
    await waitFor(async () => (await shown(page)).join() === 'view-traffic', {what: 'typed hash'});
    assert.equal(await hash(page), '#traffic');
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});

test('an address with a view\'s old name opens the view and shows its name', async () => {
  const s = await startStandin({'/api/pods': PODS});
  const page = await openPage(browser, s.url);
  try {
    for (const [old, name] of [['finops', 'costs'], ['load', 'traffic'], ['gemini', 'assistant']]) {
      await openDashboard(page, {hash: '#' + old});
      await expectView(page, name, 'loaded at #' + old);
      assert.equal(await hash(page), '#' + name, 'the address of #' + old);
    }
    // Typed into the address bar, and from a switch by name; the rewrite adds no history
    // entry, so back leaves the view instead of landing on the old name again.
    await page.evaluate(() => { window.location.hash = '#finops'; });
    await waitFor(async () => (await hash(page)) === '#costs', {what: 'typed old name rewritten'});
    await expectView(page, 'costs', 'typed #finops');
    await page.goBack();
    await waitFor(async () => (await page.evaluate(() => state.view)) === 'assistant', {what: 'back'});
    assert.equal(await hash(page), '#assistant');
    await page.evaluate(() => switchView('load'));
    await expectView(page, 'traffic', 'switchView by the old name');
    assert.equal(await hash(page), '#traffic');
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});

test('the tables\' headers and widths come from their columns', async () => {
  const s = await startStandin({'/api/pods': PODS});
  const page = await openPage(browser, s.url);
  try {
    await openDashboard(page);
    const head = (id) => page.$$eval(`#${id} thead th`, (l) => l.map((th) => [th.textContent, th.className]));
    const widths = (id) => page.$$eval(`#${id} col`, (l) => l.map((c) => c.style.width));
    assert.deepEqual(await head('pod-table'), [['NAMESPACE', ''], ['POD', ''], ['READY', ''], ['STATUS', ''],
      ['RESTARTS', 'num'], ['CPU', 'num'], ['MEM', 'num'], ['AGE', ''], ['NODE', ''], ['MESSAGE', '']]);
    const described = (name) => page.evaluate((n) => window[n].map((c) => c.width || ''), name);
    assert.deepEqual(await widths('pod-table'), await described('POD_COLUMNS'));
    assert.equal((await widths('pod-table')).at(-1), '', 'MESSAGE takes the room left over');
    assert.deepEqual((await head('job-table')).map(([t]) => t),
        ['NAMESPACE', 'JOB', 'COMPLETIONS', 'STATUS', 'DURATION', 'DEADLINE', 'AGE', 'OWNER', 'MESSAGE']);
    assert.deepEqual(await widths('job-table'), await described('JOB_COLUMNS'));
    // every row has a cell per header
    const cells = (await tableRows(page, 'pod-table')).map((r) => r.length);
    assert.deepEqual(cells, [10, 10]);
  } finally {
    await s.stop();
  }
});

test('one refresh in flight: requests while it runs make one more, the timer waits', async () => {
  const s = await startStandin({'/api/pods': PODS});
  const page = await openPage(browser, s.url);
  try {
    await openDashboard(page);
    // Start right after a timed refresh, so the next tick is seconds away.
    const seen = s.hits['/api/pods'];
    await waitFor(() => s.hits['/api/pods'] > seen, {timeout: 8000, what: 'timed refresh'});
    await waitRefreshed(page);
    const start = s.hits['/api/pods'];
    let answers = 0;
    s.set('/api/pods', () => ({status: 200, body: [pod({name: 'answer-' + ++answers})], delayMs: 1200}));
    for (let i = 0; i < 3; i++) await page.click('#refresh-btn');
    await page.waitForTimeout(400);
    assert.equal(s.hits['/api/pods'], start + 1, 'one request while the first is out');
    await waitFor(() => s.hits['/api/pods'] === start + 2, {timeout: 3000, what: 'the follow-up'});
    await waitFor(async () => (await tableRows(page, 'pod-table')).map((r) => r[1]).join() === 'answer-2',
        {timeout: 3000, what: 'the follow-up\'s rows'});
    assert.equal(s.hits['/api/pods'], start + 2, 'three clicks, two requests');
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});

test('a context switch takes the old cluster off the page, even when the new one fails', async () => {
  const s = await startStandin({
    '/api/pods': PODS, '/api/namespaces': ['shop'],
    '/api/jobs': [job({namespace: 'shop', name: 'old-job'})], '/api/nodes': [node({name: 'old-node'})],
    '/api/contexts': {contexts: ['a', 'b'], current: 'a'},
    '/api/contexts/switch': {current: 'b', status: 'switched'},
  });
  const page = await openPage(browser, s.url);
  try {
    await openDashboard(page);
    assert.equal((await tableRows(page, 'pod-table')).length, 2);
    for (const p of ['/api/pods', '/api/jobs', '/api/nodes', '/api/namespaces']) {
      s.set(p, {status: 500, body: {error: 'cluster b is down'}});
    }
    await page.selectOption('#ctx-select', 'b');
    await waitFor(async () => (await page.textContent('#refresh-meta')) === 'refresh: error', {what: 'failed refresh'});
    assert.equal(await page.textContent('#status-msg'), 'error: cluster b is down');
    assert.deepEqual(await tableRows(page, 'pod-table'), []);
    assert.equal(await page.textContent('#pod-count'), '0 pods');
    assert.deepEqual(await page.$$eval('.fig-val', (l) => l.map((e) => e.textContent)), ['-', '-', '-', '0']);
    await page.click('#pod-ns-ms .ms-btn');
    assert.deepEqual(await page.$$eval('#pod-ns-ms .ms-list input', (l) => l.map((i) => i.value)), []);
    await page.click('a[data-view=jobs]');
    assert.deepEqual(await tableRows(page, 'job-table'), []);
    await page.click('a[data-view=nodes]');
    assert.equal(await page.textContent('#node-summary'), 'no nodes');
    assert.equal(await page.$$eval('.node-card', (l) => l.length), 0);
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});
