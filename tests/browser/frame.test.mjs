// The page frame against the stand-in: header figures, refresh failures, contexts, the SRE
// entries and saved column widths. Also takes one screenshot per view.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {startStandin, launchBrowser, openPage, openDashboard, pod, job, node, waitFor, tableRows, shot} from './support.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const PODS = [pod({namespace: 'shop', name: 'web-a'}), pod({namespace: 'shop', name: 'web-b'}), pod({namespace: 'ops', name: 'tool'})];
// The header's totals are the sums of the node rows: 4.70c of 12.00c, 10Gi of 12Gi.
const GI = 2 ** 30;
const NODES = [node({name: 'n1', cpuCap: 4000, cpuUsed: 1500, memCap: 4 * GI, memUsed: 3 * GI}),
  node({name: 'n2', cpuCap: 4000, cpuUsed: 1600, memCap: 4 * GI, memUsed: 3 * GI}),
  node({name: 'n3', cpuCap: 4000, cpuUsed: 1600, memCap: 4 * GI, memUsed: 4 * GI})];

async function load(routes, {init} = {}) {
  const s = await startStandin({'/api/pods': PODS, '/api/namespaces': ['ops', 'shop'], ...routes});
  const page = await openPage(browser, s.url);
  if (init) await page.addInitScript(init);
  await openDashboard(page, {anyOutcome: true});
  return {s, page};
}

const figures = (page) => page.$$eval('.fig-val', (l) => l.map((e) => e.textContent));

test('header figures: the sums of the node rows, blank without them', async () => {
  const {s, page} = await load({'/api/nodes': NODES});
  try {
    assert.deepEqual(await figures(page), ['3', '4.70c / 12.00c · 39%', '10.0Gi / 12.0Gi · 83%', '3']);
    assert.deepEqual(await page.$$eval('.fig-pct', (l) => l.map((e) => e.className)), ['fig-pct c-green', 'fig-pct c-red']);
    assert.equal(s.hits['/api/stats'], undefined, 'the node list is summed, the totals are not asked for again');
    s.set('/api/nodes', {status: 500, body: {error: 'nodes is forbidden'}});
    await page.click('#refresh-btn');
    await waitFor(async () => (await figures(page))[0] === '-', {what: 'stats dropped'});
    assert.deepEqual(await figures(page), ['-', '-', '-', '3']);
    assert.match(await page.textContent('#refresh-meta'), /^refresh: \d/);
    assert.equal(await page.textContent('#status-msg'), 'ready', 'an optional endpoint fails silently');

    s.set('/api/nodes', NODES.map((n) => ({...n, cpuCap: 0, memUsed: 2 * GI})));
    await page.click('#refresh-btn');
    await waitFor(async () => (await figures(page))[0] === '3', {what: 'stats back'});
    assert.deepEqual(await figures(page), ['3', '4.70c / 0m · -', '6.0Gi / 12.0Gi · 50%', '3']);
  } finally {
    await s.stop();
  }
});

test('a failing pod list keeps the tables and says so', async () => {
  const {s, page} = await load({'/api/jobs': [job({name: 'j1'})], '/api/nodes': [node()]});
  try {
    assert.equal((await tableRows(page, 'pod-table')).length, 3);
    s.set('/api/pods', {status: 500, body: {error: 'pods is forbidden: User "x" cannot list'}});
    s.set('/api/jobs', []);
    await page.click('#refresh-btn');
    await waitFor(async () => (await page.textContent('#refresh-meta')) === 'refresh: error', {what: 'refresh error'});
    assert.equal(await page.textContent('#status-msg'), 'error: pods is forbidden: User "x" cannot list');
    assert.equal((await tableRows(page, 'pod-table')).length, 3);
    assert.equal(await page.evaluate(() => state.jobs.length), 1, 'nothing else is replaced either');

    // a body that isn't JSON reports the status and the text
    s.set('/api/pods', {status: 502, body: null, text: 'upstream down'});
    await page.click('#refresh-btn');
    await waitFor(async () => (await page.textContent('#status-msg')) === 'error: 502 upstream down', {what: 'text error'});
  } finally {
    await s.stop();
  }
});

test('context switching', async () => {
  let answer = {status: 200, body: {current: 'b', status: 'switched'}};
  const {s, page} = await load({
    '/api/contexts': {contexts: ['a', 'b', 'c'], current: 'a'},
    '/api/contexts/switch': () => answer,
    '/api/nodes': NODES,
  });
  try {
    const options = () => page.$$eval('#ctx-select option', (l) => l.map((o) => o.value));
    await waitFor(async () => (await options()).length === 3, {what: 'contexts'});
    assert.equal(await page.inputValue('#ctx-select'), 'a');

    // Choosing the current one sends nothing.
    await page.evaluate(() => switchContext('a'));
    assert.equal(s.hits['/api/contexts/switch'], undefined);

    // Success clears everything bound to the old cluster and refreshes at once.
    await page.click('#pod-ns-ms .ms-btn');
    await page.check('#pod-ns-ms .ms-list input[value=shop]');
    await page.click('#pod-table tbody tr:nth-child(2)');
    await page.fill('#search', 'web');
    const pfPolls = s.hits['/api/portforward'];
    s.set('/api/pods', [pod({namespace: 'other', name: 'fresh'})]);
    s.set('/api/namespaces', ['other']);
    await page.selectOption('#ctx-select', 'b');
    await waitFor(async () => (await page.textContent('#status-msg')) === 'context: b', {what: 'switched'});
    assert.deepEqual(JSON.parse(s.bodies['/api/contexts/switch'][0]), {context: 'b'});
    assert.equal(await page.inputValue('#ctx-select'), 'b');
    assert.equal(await page.textContent('#pod-ns-ms .ms-label'), 'ALL');
    assert.equal(await page.evaluate(() => state.nsSelected), null);
    // The poll starts with the switch; its request reaches the stand-in a moment later.
    await waitFor(async () => s.hits['/api/portforward'] > pfPolls, {what: 'port forwards polled after the switch'});
    await page.fill('#search', '');
    await waitFor(async () => (await tableRows(page, 'pod-table')).map((r) => r[1]).join() === 'fresh', {what: 'new cluster rows'});
    assert.equal(await page.inputValue('#search'), '', 'searches are the operator\'s, they stay until changed');

    // A persisted-in-memory-only switch shows the warning.
    answer = {status: 200, body: {current: 'c', status: 'switched', warning: 'context switched in memory but failed to persist to kubeconfig: read-only'}};
    await page.selectOption('#ctx-select', 'c');
    await waitFor(async () => (await page.textContent('#status-msg')).startsWith('warning: '), {what: 'warning'});
    assert.equal(await page.textContent('#status-msg'), 'warning: context switched in memory but failed to persist to kubeconfig: read-only');

    // Failure: the message, and the drop-down goes back to the real current context.
    s.set('/api/contexts', {contexts: ['a', 'b', 'c'], current: 'c'});
    answer = {status: 500, body: {error: 'build config: cluster "nowhere" not found'}};
    await page.selectOption('#ctx-select', 'a');
    await waitFor(async () => (await page.textContent('#status-msg')).startsWith('context switch failed'), {what: 'failure'});
    assert.equal(await page.textContent('#status-msg'), 'context switch failed: build config: cluster "nowhere" not found');
    assert.equal(await page.inputValue('#ctx-select'), 'c');
    assert.equal(await page.isDisabled('#ctx-select'), false);
    assert.equal(await page.textContent('#ctx-status'), '');

    // An unreadable answer counts as an empty object.
    answer = {status: 502, body: null, text: '<html>bad gateway</html>'};
    await page.selectOption('#ctx-select', 'b');
    await waitFor(async () => (await page.textContent('#status-msg')) === 'context switch failed: 502', {what: 'status only'});
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});

test('context list failures and in-cluster operation', async () => {
  for (const [routes, status, options, msg] of [
    [{'/api/contexts': {contexts: [], current: ''}}, '', ['(none)'], 'ready'],
    [{'/api/contexts': {status: 500, body: {error: 'load kubeconfig: no such file'}}}, 'ctx err', ['(none)'],
      'contexts: load kubeconfig: no such file'],
  ]) {
    const {s, page} = await load(routes);
    try {
      await waitFor(async () => (await page.textContent('#status-msg')) === msg, {what: msg});
      assert.equal(await page.textContent('#ctx-status'), status);
      assert.deepEqual(await page.$$eval('#ctx-select option', (l) => l.map((o) => o.textContent + (o.disabled ? ':disabled' : ''))),
          options.map((o) => o + ':disabled'));
    } finally {
      await s.stop();
    }
  }
});

test('SRE entries follow the configuration answer', async () => {
  const cases = [
    [{configured: true, tenantId: 't', baseURL: 'http://127.0.0.1:1'}, true],
    [{configured: false, tenantId: '', baseURL: ''}, false],
    [{configured: 'yes'}, false],
    [{status: 500, body: {error: 'boom'}}, false],
  ];
  for (const [answer, shown] of cases) {
    const {s, page} = await load({'/api/sre/config': answer});
    try {
      await waitFor(() => s.hits['/api/sre/config'] === 1, {what: 'sre config asked'});
      await page.waitForTimeout(100);
      const visible = await page.$$eval('.nav-sre', (l) => l.map((a) => !a.hidden));
      assert.deepEqual(visible, [shown, shown, shown], JSON.stringify(answer));
      assert.equal(await page.$$eval('.nav-link:not([hidden])', (l) => l.length), shown ? 10 : 7);
    } finally {
      await s.stop();
    }
  }
});

test('column widths: drag, fit, save and restore', async () => {
  const {s, page} = await load({}, {init: () => {
    if (!sessionStorage.getItem('seeded')) {
      sessionStorage.setItem('seeded', '1');
      localStorage.setItem('brackenfold:cols:job-table', JSON.stringify([100, 100]));
    }
  }});
  try {
    const colWidths = (id) => page.$$eval(`#${id} col`, (l) => l.map((c) => c.style.width));
    assert.ok((await colWidths('job-table')).every((w) => !w.endsWith('px')), 'a list of the wrong length is ignored');

    // Dragging the POD column's grip widens it and the table; the widths are saved.
    const grip = page.locator('#pod-table th:nth-child(2) .col-grip');
    const box = await grip.boundingBox();
    const before = await page.$eval('#pod-table th:nth-child(2)', (th) => th.getBoundingClientRect().width);
    await page.mouse.move(box.x + 4, box.y + 5);
    await page.mouse.down();
    await page.mouse.move(box.x + 84, box.y + 5, {steps: 4});
    await page.mouse.up();
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('brackenfold:cols:pod-table')));
    assert.equal(saved.length, 10);
    assert.ok(saved.every(Number.isInteger));
    assert.ok(Math.abs(saved[1] - (before + 80)) <= 1, `dragged ${before} -> ${saved[1]}`);
    const tableWidth = await page.$eval('#pod-table', (t) => t.style.width);
    assert.equal(tableWidth, saved.reduce((a, b) => a + b, 0) + 'px');

    // Dragging far left stops at 48 px.
    const box3 = await page.locator('#pod-table th:nth-child(3) .col-grip').boundingBox();
    await page.mouse.move(box3.x + 4, box3.y + 5);
    await page.mouse.down();
    await page.mouse.move(box3.x - 400, box3.y + 5, {steps: 3});
    await page.mouse.up();
    assert.equal((await page.evaluate(() => JSON.parse(localStorage.getItem('brackenfold:cols:pod-table'))))[2], 48);

    // Double-click fits the widest cell text plus 22 px.
    await page.dblclick('#pod-table th:nth-child(1) .col-grip');
    const fitted = (await page.evaluate(() => JSON.parse(localStorage.getItem('brackenfold:cols:pod-table'))))[0];
    const widest = await page.evaluate(() => {
      const c = document.createElement('canvas').getContext('2d');
      const td = document.querySelector('#pod-table tbody td');
      c.font = getComputedStyle(td).font;
      const th = document.querySelector('#pod-table th');
      const body = Math.max(...state.filtered.map((p) => c.measureText(p.namespace).width));
      c.font = getComputedStyle(th).font;
      return Math.ceil(Math.max(body, c.measureText(th.textContent).width)) + 22;
    });
    assert.equal(fitted, widest);

    // After a reload the saved widths come back.
    const stored = await page.evaluate(() => localStorage.getItem('brackenfold:cols:pod-table'));
    await page.reload();
    await page.waitForSelector('#pod-table tbody tr');
    assert.deepEqual(await colWidths('pod-table'), JSON.parse(stored).map((w) => w + 'px'));
  } finally {
    await s.stop();
  }
});

test('fill-mode columns trade width with their neighbour and follow the window', async () => {
  const {s, page} = await load({}, {init: () => {
    localStorage.setItem('brackenfold:cols:fill-t', JSON.stringify([100, 100, 200]));
  }});
  try {
    await page.setViewportSize({width: 1200, height: 800});
    await page.evaluate(() => {
      const wrap = el('div', {id: 'fill-wrap', style: 'position:fixed;left:0;top:0;width:800px;height:200px;overflow:auto;z-index:99;background:#000'});
      const t = el('table', {id: 'fill-t', class: 'grid'},
          el('thead', null, el('tr', null, el('th', null, 'A'), el('th', null, 'B'), el('th', null, 'C'))),
          el('tbody', null, el('tr', null, el('td', null, 'a'), el('td', null, 'a rather long cell text to fit'), el('td', null, 'c'))));
      wrap.append(t);
      document.body.append(wrap);
      makeResizable(t, 'fill');
    });
    const widths = () => page.$$eval('#fill-t col', (l) => l.map((c) => parseInt(c.style.width, 10)));
    // saved [100,100,200] scaled to the 800 px wrapper
    await waitFor(async () => (await widths()).join() === '200,200,400', {what: 'scaled to the wrapper'});
    assert.equal(await page.$$eval('#fill-t th:last-child .col-grip', (l) => l.length), 0, 'no grip on the last column');

    const grip = await page.locator('#fill-t th:nth-child(1) .col-grip').boundingBox();
    await page.mouse.move(grip.x + 4, grip.y + 5);
    await page.mouse.down();
    await page.mouse.move(grip.x + 504, grip.y + 5, {steps: 3});
    await page.mouse.up();
    assert.deepEqual(await widths(), [344, 56, 400], 'the pair keeps its sum, each at least 56');

    await page.dblclick('#fill-t th:nth-child(2) .col-grip');
    const [, b, c] = await widths();
    assert.ok(b > 56 && b + c === 456, `fit takes from the neighbour: ${b} + ${c}`);
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('brackenfold:cols:fill-t')));
    assert.deepEqual(saved, await widths());

    // A narrower wrapper scales everything; whole-pixel remainders go to the last column.
    await page.evaluate(() => { document.getElementById('fill-wrap').style.width = '601px'; });
    await waitFor(async () => (await widths()).reduce((x, y) => x + y, 0) === 601, {what: 'rescaled'});
    const w = await widths();
    const scaled = saved.map((x) => Math.floor((x * 601) / 800));
    assert.deepEqual(w.slice(0, 2), scaled.slice(0, 2));
    assert.equal(w[2], 601 - scaled[0] - scaled[1]);
  } finally {
    await s.stop();
  }
});

test('one screenshot per view', async () => {
  const nodes = [node({name: 'cp-1', role: 'control-plane', cpuUsed: 1200, memUsed: 3 * 2 ** 30, podCount: 2}),
    node({name: 'worker-1', cpuUsed: 3500, memUsed: 7 * 2 ** 30, podCount: 1, ephHasUsed: true, ephUsed: 3e10, ephAvail: 7e10})];
  const {s, page} = await load({'/api/nodes': nodes,
    '/api/sre/config': {configured: true, tenantId: 't', baseURL: ''},
    '/api/portforward': [{id: 'pf-1-8080', namespace: 'shop', pod: 'web-a', podPort: 80, localPort: 8080, started: '2024-01-01T00:00:00Z'}]});
  try {
    await waitFor(() => page.isVisible('#pf-bar'), {what: 'port-forward bar'});
    assert.equal(await page.textContent('#pf-bar'), 'port-forwards:8080→ shop/web-a:80×');
    await waitFor(() => page.isVisible('.nav-sre'), {what: 'sre entries'});
    const views = await page.$$eval('.nav-link', (l) => l.map((a) => a.dataset.view));
    assert.equal(views.length, 10);
    for (const v of views) {
      await page.click(`.nav-link[data-view="${v}"]`);
      await shot(page, 'view-' + v);
    }
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});
