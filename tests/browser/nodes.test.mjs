// Nodes view against the stand-in: cards, tiles and the capacity analysis.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {startStandin, launchBrowser, openPage, openDashboard, pod, node, waitFor, shot} from './support.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const GI = 2 ** 30;
// Three 4000m nodes; active pods request 9000m and use 2000m; memory and pod counts small.
const NODES = [
  node({name: 'worker-b', cpuCap: 4000, cpuUsed: 900, memCap: 16 * GI, memUsed: 2 * GI, podCount: 2}),
  node({name: 'worker-a', cpuCap: 4000, cpuUsed: 3400, memCap: 16 * GI, memUsed: 13 * GI, podCount: 1,
    ephHasUsed: true, ephUsed: 30 * GI, ephAvail: 70 * GI}),
  node({name: 'cp-1', role: 'control-plane', cpuCap: 4000, memCap: 16 * GI, ready: false, podCount: 0}),
];
const PODS = [
  pod({namespace: 'shop', name: 'api-1', cpuRequest: 3000, rawCpu: 1000, memRequest: 256 * 2 ** 20, rawMem: 100 * 2 ** 20}),
  pod({namespace: 'shop', name: 'api-2', cpuRequest: 3000, rawCpu: 600, memRequest: 256 * 2 ** 20, rawMem: 100 * 2 ** 20}),
  pod({namespace: 'shop', name: 'api-3', status: 'Pending', cpuRequest: 3000, rawCpu: 400}),
  pod({namespace: 'batch', name: 'done', status: 'Succeeded', cpuRequest: 64000, rawCpu: 64000}),
];

async function openNodes(routes) {
  const s = await startStandin(routes);
  const page = await openPage(browser, s.url);
  await openDashboard(page);
  await waitFor(() => page.evaluate(() => state.nodes.length > 0), {what: 'nodes'});
  await page.click('a[data-view=nodes]');
  return {s, page};
}

const capText = (page) => page.$eval('#consolidation-card', (c) => c.textContent);

test('capacity analysis: requests pin every node, live usage needs one', async () => {
  const {s, page} = await openNodes({'/api/nodes': NODES, '/api/pods': PODS});
  try {
    // The analysis is a calculation on what the page holds: it shows as the view opens.
    assert.match(await capText(page), /right-size to shrink/);
    assert.doesNotMatch(await capText(page), /analyzing/);

    const bars = await page.$$eval('#consolidation-card .cap-bar', (l) => l.map((b) => [...b.children].map((c) => c.textContent)));
    assert.deepEqual(bars, [
      ['current', '', '3', ''],
      ['needed now', '', '3', 'by requests · binding: cpu'],
      ['after right-sizing', '', '1', 'by live usage +30% · cpu + mem + pod-count'],
    ]);
    const tones = await page.$$eval('#consolidation-card .cap-fill', (l) => l.map((f) => f.className.split(' ')[1]));
    assert.deepEqual(tones, ['tone-yellow', 'tone-red', 'tone-green']);
    assert.equal(await page.$eval('#consolidation-card .badge', (b) => b.className), 'badge badge-green');
    assert.equal(await page.textContent('#consolidation-card .cap-verdict'),
        'All 3 nodes are pinned by requests, but live usage fits on 1. Right-size over-requested pods to free 2 nodes.');
    assert.deepEqual(await page.$$eval('#consolidation-card .cap-verdict b', (l) => l.map((b) => b.textContent)), ['requests', '2 nodes']);
    assert.equal(await page.textContent('#consolidation-card .cap-note'),
        "Scheduler is holding 7.00c cpu and 312Mi mem that pods reserved but aren't using - that's what keeps the extra capacity alive.");
    await shot(page, 'nodes');

    // Folding survives redraws; Enter on the head unfolds.
    await page.click('#consolidation-card .cap-head');
    assert.equal(await page.$$eval('#consolidation-card .cap-body', (l) => l.length), 0);
    const hits = s.hits['/api/pods'];
    await page.click('#refresh-btn');
    await waitFor(async () => s.hits['/api/pods'] > hits &&
        (await page.textContent('#refresh-meta')) !== 'refresh: loading', {what: 'refresh done'});
    assert.equal(await page.$$eval('#consolidation-card .cap-body', (l) => l.length), 0);
    await page.focus('#consolidation-card .cap-head');
    await page.keyboard.press('Enter');
    assert.equal(await page.$$eval('#consolidation-card .cap-body', (l) => l.length), 1);

    // Leaving and coming back shows it at once again.
    await page.keyboard.press('1');
    await page.keyboard.press('2');
    assert.match(await capText(page), /right-size to shrink/);

    // Dropping the requests frees nodes now.
    s.set('/api/pods', PODS.map((p) => ({...p, cpuRequest: p.cpuRequest / 10})));
    await page.click('#refresh-btn');
    await waitFor(async () => (await capText(page)).includes('2 nodes removable'), {what: 'removable badge'});
    assert.equal(await page.textContent('#consolidation-card .cap-verdict'),
        '3 nodes running, 1 needed for current reservations - 2 nodes can be drained now.');
    assert.equal(await page.$eval('#consolidation-card .badge', (b) => b.className), 'badge badge-yellow');

    // A pod that found no room: nothing is drained while it waits, and the card says why.
    s.set('/api/pods', [...PODS.map((p) => ({...p, cpuRequest: p.cpuRequest / 10})),
      pod({name: 'big', status: 'Pending', nodeName: '', cpuRequest: 3000})]);
    await page.click('#refresh-btn');
    await waitFor(async () => (await capText(page)).includes('Pending without a node'), {what: 'unscheduled note'});
    assert.doesNotMatch(await capText(page), /can be drained now|removable/);
    assert.equal(await page.textContent('#consolidation-card .cap-unscheduled'),
        '1 pod is Pending without a node - its requests count as demand, and no node can be drained while it waits.');
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});

test('cards, tiles and the hidden analysis', async () => {
  const {s, page} = await openNodes({
    '/api/nodes': NODES,
    '/api/pods': [pod({name: 'only-done', status: 'Succeeded'})],
  });
  try {
    assert.equal(await page.textContent('#node-summary'), '3 nodes · cpu 4.30c/12.00c · mem 15.0Gi/48.0Gi');
    // The header shows the same sums.
    assert.deepEqual(await page.$$eval('.fig-val', (l) => l.map((e) => e.textContent)),
        ['3', '4.30c / 12.00c · 36%', '15.0Gi / 48.0Gi · 31%', '1']);
    assert.equal(await page.isVisible('#consolidation-card'), false, 'only finished pods: no analysis');
    const heads = await page.$$eval('.node-card .node-name', (l) => l.map((e) => e.textContent));
    assert.deepEqual(heads, ['cp-1', 'worker-a', 'worker-b'], 'control plane first, then by name');
    const cp = await page.$eval('.node-card.cp .node-head', (h) => h.textContent);
    assert.equal(cp, 'cp-1◆ control-planeNotReady10d0/110 pods');
    const rows = await page.$$eval('.node-card', (cards) => cards.map((c) =>
      [...c.querySelectorAll('.node-row')].map((r) => [...r.children].map((e) => e.textContent).join('|'))));
    assert.deepEqual(rows[0], ['CPU||0%|0m / 4.00c', 'MEM||0%|0 / 16.0Gi', 'EPH|live usage n/a|-|100Gi cap']);
    assert.deepEqual(rows[1], ['CPU||85%|3.40c / 4.00c', 'MEM||81%|13.0Gi / 16.0Gi', 'EPH||30%|30.0Gi / 100Gi']);
    const fills = await page.$$eval('.node-card:nth-child(2) .bar-fill', (l) => l.map((f) => f.className));
    assert.deepEqual(fills, ['bar-fill bar-red', 'bar-fill bar-red', 'bar-fill bar-green']);

    const tiles = await page.$$eval('#node-stats .tile', (l) => l.map((t) => [...t.children].map((e) => e.textContent)));
    assert.deepEqual(tiles, [
      ['3', 'nodes', '2/3 ready · 1 control-plane'],
      ['36%', 'cpu used', '4.30c / 12.00c'],
      ['31%', 'memory used', '15.0Gi / 48.0Gi'],
      ['3', 'pods', '3 / 330 slots'],
      ['10%', 'storage used', '30.0Gi / 300Gi'],
    ]);

    // Without any storage summary the tile shows the capacity.
    s.set('/api/nodes', NODES.map((n) => ({...n, ephHasUsed: false})));
    await page.click('#refresh-btn');
    await waitFor(async () => (await page.textContent('#node-stats .tile:last-child .tile-label')) === 'storage', {what: 'storage tile'});
    assert.equal(await page.textContent('#node-stats .tile:last-child'), '300Gistoragecapacity');

    s.set('/api/nodes', []);
    await page.click('#refresh-btn');
    await waitFor(async () => (await page.textContent('#node-summary')) === 'no nodes', {what: 'no nodes'});
    assert.equal(await page.$$eval('#node-stats .tile', (l) => l.length), 0);
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});
