// Right-sizing: the view's pure rules, the view and patch dialog against a stand-in, and
// the whole road on the real binaries (kubesim, brackenfold, brackenfold-history).
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {existsSync, mkdtempSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {spawnSync} from 'node:child_process';
import {
  freePort, launchBrowser, openDashboard, openPage, pod, realBinaries, shot, startChild, startReal,
  startStandin, stopChild, tableRows, waitFor,
} from './support.mjs';
import {
  initialFields, rowAction, summary, visibleRows, windowLabel, windowShort,
} from '../../static/js/model/rightsizing.js';

const MI = 2 ** 20;

function row(o = {}) {
  return {
    namespace: 'shop', workload: 'web', ownerKind: 'Deployment', replicas: 2, cpuRequest: 1000,
    cpuP95: 500, cpuPeak: 600, memRequest: 512 * MI, memP95: 256 * MI, memPeak: 300 * MI,
    samples: 720, windowMins: 359, verdict: 'OK', verdictCls: 'verdict-ok', verdictKind: 'ok', suggestCpu: 0,
    suggestMem: 0, ...o,
  };
}

// ---------------------------------------------------------------------------
// Pure rules

test('window label, banner and filters', () => {
  assert.deepEqual([360, 90, 45, 0, undefined, 120].map(windowShort), ['6h', '1.5h', '45m', '6h', '6h', '2h']);
  assert.equal(windowLabel(360), '6h history · p95 + peak per pod');

  const mixed = [
    row({workload: 'a', verdict: 'UPSIZE CPU'}),
    row({workload: 'b', verdict: 'DOWNSIZE'}),
    row({workload: 'c', verdict: 'DOWNSIZE MEM'}),
    row({workload: 'd', verdict: 'LEARNING'}),
  ];
  const s = summary(mixed, 360);
  assert.equal(s.tone, 'up');
  assert.equal(s.heading, '1 workload under-provisioned - p95 near the request');
  assert.deepEqual(s.learningLine, {count: '1 workload still ', tail: ' - need 6h of history before advising.'});
  assert.equal(summary(mixed.slice(1, 3), 90).heading, '2 workloads over-provisioned - safe to downsize');
  assert.equal(summary([row()], 90).heading, 'allocation looks right-sized over the 1.5h window');
  assert.equal(summary([row()], 90).learningLine, null);

  const rows = [
    row({namespace: 'b', workload: 'z', verdict: 'OK'}),
    row({namespace: 'b', workload: 'y', verdict: 'NO REQ'}),
    row({namespace: 'a', workload: 'x', verdict: 'LEARNING'}),
    row({namespace: 'a', workload: 'w', verdict: 'DOWNSIZE CPU'}),
  ];
  const names = (l) => l.map((r) => r.namespace + '/' + r.workload);
  assert.deepEqual(names(visibleRows(rows)), ['a/w', 'a/x', 'b/y', 'b/z']);
  assert.deepEqual(names(visibleRows(rows, {issuesOnly: true})), ['a/w', 'b/y']);
  assert.deepEqual(names(visibleRows(rows, {ns: 'b'})), ['b/y', 'b/z']);
  assert.deepEqual(names(visibleRows(rows, {search: 'downSIZE'})), ['a/w']);
});

test('patch proposals and the action cell', () => {
  const cases = [
    [{rawCpu: 0, cpuRequest: 30}, '10m'],
    [{rawCpu: 200}, '260m'],
    [{rawCpu: 0, cpuRequest: 1000}, '200m'],
    [{rawCpu: 3}, '10m'],
  ];
  for (const [p, want] of cases) assert.equal(initialFields(pod(p)).cpuReq, want, JSON.stringify(p));
  assert.equal(initialFields(pod({rawMem: 10 * MI})).memReq, '64Mi');
  assert.equal(initialFields(pod({rawMem: 100 * MI})).memReq, '130Mi');
  assert.equal(initialFields(pod({rawMem: 0, memRequest: 1024 * MI})).memReq, '205Mi');
  assert.deepEqual(initialFields(pod({cpuLimit: 500, memLimit: 100 * MI})), {cpuReq: '10m', memReq: '64Mi', cpuLim: '500m', memLim: '100Mi'});
  // Near the floor (10m, 16Mi): nothing proposed is less, whatever the pod shows.
  const floor = [
    [{rawCpu: 0.001, rawMem: 1, cpuLimit: 1, memLimit: 1}, {cpuReq: '10m', memReq: '64Mi', cpuLim: '10m', memLim: '16Mi'}],
    [{rawCpu: -5, rawMem: -1, cpuRequest: -100, memRequest: -1, cpuLimit: 9, memLimit: 16 * MI - 1},
      {cpuReq: '10m', memReq: '64Mi', cpuLim: '10m', memLim: '16Mi'}],
    [{cpuLimit: 11, memLimit: 16 * MI + 1}, {cpuReq: '10m', memReq: '64Mi', cpuLim: '11m', memLim: '17Mi'}],
  ];
  for (const [p, want] of floor) assert.deepEqual(initialFields(pod(p)), want, JSON.stringify(p));
  assert.deepEqual(initialFields(pod()), {cpuReq: '10m', memReq: '64Mi', cpuLim: '', memLim: ''});

  const pods = [
    pod({namespace: 'shop', name: 'web-5d4-a', status: 'Succeeded', ownerKind: 'ReplicaSet', ownerName: 'web-5d4'}),
    pod({namespace: 'shop', name: 'web-5d4-b', status: 'Running', ownerKind: 'ReplicaSet', ownerName: 'web-5d4'}),
  ];
  assert.equal(rowAction(row({verdict: 'DOWNSIZE'}), pods).pod.name, 'web-5d4-b');
  assert.equal(rowAction(row({verdict: 'DOWNSIZE'}), pods.slice(0, 1)).kind, 'none');
  assert.equal(rowAction(row({verdict: 'OK'}), pods).kind, 'none');
  assert.equal(rowAction(row({namespace: 'kube-system', verdict: 'UPSIZE MEM'}), []).kind, 'managed');
});

// ---------------------------------------------------------------------------
// The view against a stand-in

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const REPORT = {
  ready: true, windowMins: 360, rows: [
    row({namespace: 'shop', workload: 'web', verdict: 'UPSIZE CPU', verdictCls: 'verdict-up', verdictKind: 'up', cpuP95: 950}),
    row({namespace: 'shop', workload: 'idle', verdict: 'DOWNSIZE', verdictCls: 'verdict-down', verdictKind: 'down', cpuP95: 100,
      memP95: 50 * MI, suggestCpu: 240, suggestMem: 251658240}),
    row({namespace: 'shop', workload: 'gone', verdict: 'DOWNSIZE', verdictCls: 'verdict-down', verdictKind: 'down'}),
    row({namespace: 'kube-system', workload: 'coredns', verdict: 'UPSIZE MEM', verdictCls: 'verdict-up', verdictKind: 'up'}),
    row({namespace: 'shop', workload: 'fresh', verdict: 'LEARNING', verdictCls: 'verdict-none', verdictKind: 'none'}),
    row({namespace: 'shop', workload: 'bare', verdict: 'NO REQ', verdictCls: 'verdict-none', verdictKind: 'none', cpuRequest: 0}),
  ],
};
const PODS = [
  pod({namespace: 'shop', name: 'web-5d4-a', ownerKind: 'ReplicaSet', ownerName: 'web-5d4', rawCpu: 200,
    rawMem: 100 * MI, cpuRequest: 1000, memRequest: 512 * MI}),
  pod({namespace: 'shop', name: 'idle-1', ownerKind: 'StatefulSet', ownerName: 'idle'}),
  pod({namespace: 'shop', name: 'gone-1', status: 'Failed', ownerKind: 'StatefulSet', ownerName: 'gone'}),
];

async function openView(routes) {
  const s = await startStandin({'/api/pods': PODS, '/api/namespaces': ['kube-system', 'shop'],
    '/api/rightsizing': REPORT, ...routes});
  const page = await openPage(browser, s.url);
  await openDashboard(page, {hash: '#rightsizing'});
  return {s, page};
}

test('view: banner, tones, verdicts, managed tag and patch buttons', async () => {
  const {s, page} = await openView();
  try {
    await waitFor(async () => (await tableRows(page, 'rs-table')).length === 6, {what: 'rows'});
    assert.equal(await page.textContent('#rs-window'), '6h history · p95 + peak per pod');
    assert.equal(await page.getAttribute('#rs-summary', 'class'), 'rs-summary rs-up');
    assert.equal(await page.textContent('#rs-summary .rs-head'), '2 workloads under-provisioned - p95 near the request');
    assert.equal(await page.textContent('#rs-summary .rs-learning'),
        '1 workload still learning - need 6h of history before advising.');
    const rows = await tableRows(page, 'rs-table');
    assert.deepEqual(rows.map((r) => r[0] + '/' + r[1]),
        ['kube-system/coredns ×2', 'shop/bare ×2', 'shop/fresh ×2', 'shop/gone ×2', 'shop/idle ×2', 'shop/web ×2']);
    const idle = rows[4];
    assert.equal(idle[8], 'DOWNSIZE→ 240m · 240Mi');
    assert.equal(idle[9], 'patch');
    assert.equal(rows[3][9], '-'); // no active pod of "gone"
    assert.equal(rows[0][9], 'managed');
    assert.equal(rows[5][9], 'patch');
    assert.equal(await page.getAttribute('#rs-table tbody tr:nth-child(1) .rs-managed', 'title'),
        'Platform-managed namespace - patch via the EKS add-on/operator, not here.');
    // P95 tones: web at 95 % is hot, idle at 10 % cool.
    assert.match(await page.getAttribute('#rs-table tbody tr:nth-child(6) td:nth-child(4)', 'class'), /rs-hot/);
    assert.match(await page.getAttribute('#rs-table tbody tr:nth-child(5) td:nth-child(4)', 'class'), /rs-cool/);
    assert.equal(await page.getAttribute('#rs-table tbody tr:nth-child(6) td:nth-child(2)', 'title'),
        'Deployment/web · 2 replicas · 720 samples · 6.0h');
    await shot(page, 'rightsizing');

    await page.check('#rs-issues-only');
    assert.deepEqual((await tableRows(page, 'rs-table')).map((r) => r[1]),
        ['coredns ×2', 'bare ×2', 'gone ×2', 'idle ×2', 'web ×2']);
    await page.fill('#rs-search', 'nothing-like-this');
    assert.deepEqual(await tableRows(page, 'rs-table'), [['no workloads.']]);
    await page.fill('#rs-search', '');
    await page.uncheck('#rs-issues-only');

    // The namespace choice asks the server for that namespace.
    const before = s.hits['/api/rightsizing'];
    await page.selectOption('#rs-ns-select', 'kube-system');
    await waitFor(() => s.hits['/api/rightsizing'] > before, {what: 'namespace fetch'});
    assert.deepEqual((await tableRows(page, 'rs-table')).map((r) => r[1]), ['coredns ×2']);
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});

test('view: not configured, failures and an empty namespace', async () => {
  const reason = 'Usage history unavailable - sign in to your Brackenfold account to enable rightsizing.';
  const {s, page} = await openView({'/api/rightsizing': {ready: false, reason, windowMins: 90, rows: []}});
  try {
    await waitFor(async () => JSON.stringify(await tableRows(page, 'rs-table')) === JSON.stringify([[reason]]),
        {what: 'reason'});
    assert.equal(await page.isHidden('#rs-summary'), true);
    assert.equal(await page.textContent('#rs-window'), '1.5h history · p95 + peak per pod');

    s.set('/api/rightsizing', {status: 502, body: {error: 'history unavailable: server returned 401'}});
    await page.evaluate(() => loadReport());
    assert.deepEqual(await tableRows(page, 'rs-table'), [['history unavailable: server returned 401']]);

    s.set('/api/rightsizing', {ready: true, windowMins: 45, rows: []});
    await page.selectOption('#rs-ns-select', 'shop');
    await waitFor(async () => JSON.stringify(await tableRows(page, 'rs-table')) === '[["no workloads in shop."]]',
        {what: 'empty namespace'});
    assert.equal(await page.textContent('#rs-summary .rs-head'), 'allocation looks right-sized over the 45m window');
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});

test('patch dialog: proposal, dry run on every edit, refusal, apply after confirmation', async () => {
  const owner = {namespace: 'shop', kind: 'Deployment', name: 'web', containers: [
    {name: 'app', requests: {cpu: '1'}, limits: {}}, {name: 'proxy', requests: {}, limits: {}}]};
  const bodies = [];
  const patch = (req, raw) => {
    const b = JSON.parse(raw);
    bodies.push(b);
    const parts = [];
    if (b.requests.cpu || b.requests.memory) parts.push('--requests=' + [b.requests.cpu && 'cpu=' + b.requests.cpu, b.requests.memory && 'memory=' + b.requests.memory].filter(Boolean).join(','));
    if (b.limits.cpu || b.limits.memory) parts.push('--limits=' + [b.limits.cpu && 'cpu=' + b.limits.cpu, b.limits.memory && 'memory=' + b.limits.memory].filter(Boolean).join(','));
    if (!parts.length) return {status: 400, body: {error: 'at least one of requests/limits must be set'}};
    const command = 'kubectl set resources -n shop deployment/web -c ' + b.container + ' ' + parts.join(' ');
    return b.dryRun ? {status: 'dryrun', command} : {status: 'applied', command, output: 'deployment.apps/web resource requirements updated'};
  };
  const {s, page} = await openView({
    '/api/pod/shop/web-5d4-a/owner': owner,
    '/api/owner/shop/Deployment/web/patch': patch,
  });
  try {
    await waitFor(async () => (await tableRows(page, 'rs-table')).length === 6, {what: 'rows'});
    await page.click('#rs-table tbody tr:nth-child(6) button.rs-patch');
    await page.waitForSelector('#patch-modal:not([hidden])');
    assert.equal(await page.textContent('#patch-title'), 'patch · shop/web-5d4-a');
    await waitFor(async () => (await page.textContent('#patch-cmd')) !== '-', {what: 'preview'});
    assert.equal(await page.textContent('#patch-meta'), 'controller: Deployment/web in shop · 2 containers');
    assert.equal(await page.inputValue('#patch-cpu-req'), '260m');
    assert.equal(await page.inputValue('#patch-mem-req'), '130Mi');
    assert.equal(await page.inputValue('#patch-cpu-lim'), '');
    assert.equal(await page.textContent('#patch-cmd'),
        'kubectl set resources -n shop deployment/web -c app --requests=cpu=260m,memory=130Mi');

    await page.selectOption('#patch-container', '1');
    await page.fill('#patch-mem-lim', ' 1Gi ');
    await waitFor(async () => (await page.textContent('#patch-cmd')).endsWith('--limits=memory=1Gi'), {what: 'edit preview'});
    assert.equal(await page.textContent('#patch-cmd'),
        'kubectl set resources -n shop deployment/web -c proxy --requests=cpu=260m,memory=130Mi --limits=memory=1Gi');

    for (const id of ['#patch-cpu-req', '#patch-mem-req', '#patch-mem-lim']) await page.fill(id, '');
    await waitFor(async () => (await page.textContent('#patch-error')) !== '', {what: 'refusal'});
    assert.equal(await page.textContent('#patch-cmd'), 'at least one of requests/limits must be set');
    assert.equal(await page.textContent('#patch-error'), 'at least one of requests/limits must be set');
    assert.ok(bodies.every((b) => b.dryRun === true));

    // Declined: nothing is sent.
    await page.fill('#patch-cpu-req', '300m');
    await waitFor(async () => (await page.textContent('#patch-error')) === '', {what: 'valid again'});
    const sent = bodies.length;
    page.once('dialog', (d) => d.dismiss());
    await page.click('#patch-apply');
    assert.equal(bodies.length, sent);

    let asked = '';
    page.once('dialog', (d) => { asked = d.message(); d.accept(); });
    const refreshes = s.hits['/api/pods'];
    await page.click('#patch-apply');
    await waitFor(async () => (await page.textContent('#patch-result')) === 'deployment.apps/web resource requirements updated',
        {what: 'applied'});
    assert.equal(asked, 'Apply new requests/limits to Deployment/web in shop?\n\nThis will trigger a rolling update on the controller.');
    assert.deepEqual(bodies.at(-1), {container: 'proxy', requests: {cpu: '300m', memory: ''}, limits: {cpu: '', memory: ''}, dryRun: false});
    assert.equal(await page.textContent('#status-msg'), 'patched Deployment/web');
    await waitFor(() => s.hits['/api/pods'] > refreshes, {timeout: 8000, what: 'page refresh'});

    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#patch-modal'), true);

    // A pod without a controller: the dialog explains and offers nothing.
    s.set('/api/pod/shop/idle-1/owner', {status: 400, body: {error: 'pod has no owner (standalone) - cannot patch a controller'}});
    await page.click('#rs-table tbody tr:nth-child(5) button.rs-patch');
    await waitFor(async () => (await page.textContent('#patch-meta')).startsWith('cannot resolve'), {what: 'owner failure'});
    assert.equal(await page.textContent('#patch-meta'), 'cannot resolve controller: pod has no owner (standalone) - cannot patch a controller');
    assert.match(await page.textContent('#patch-form'), /kubectl edit/);
    assert.equal(await page.isDisabled('#patch-apply'), true);
    await page.mouse.click(5, 5); // the backdrop closes it
    assert.equal(await page.isHidden('#patch-modal'), true);

    // kube- pods are never patched.
    await page.evaluate(() => openPatch({namespace: 'kube-system', name: 'coredns-1'}));
    assert.equal(await page.textContent('#status-msg'),
        'kube-system is platform-managed - change it via the EKS add-on / operator, not a live patch');
    assert.equal(await page.isHidden('#patch-modal'), true);
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});

// One workload's usage as /api/rightsizing/series answers it: n buckets a minute apart.
function series(o = {}, n = 40) {
  const t0 = Date.UTC(2026, 0, 1, 6, 0);
  const pts = (base, spread) => Array.from({length: n}, (_, i) =>
    [t0 + i * 60000, base + (i % 5) * spread, base + (i % 5) * spread + 3 * spread]);
  return {ready: true, source: 'prometheus', namespace: 'shop', workload: 'web', windowMins: 360,
    samples: n, cpuRequest: 1000, memRequest: 512 * MI, suggestCpu: 0, suggestMem: 0, verdict: 'OK',
    cpu: pts(500, 40), mem: pts(200 * MI, 4 * MI), ...o};
}

test('usage chart: opened from the keyboard, band and lines, too few samples, failures, patch dialog', async () => {
  const seriesOf = {
    web: series(),
    idle: series({workload: 'idle', source: 'history', suggestCpu: 240, suggestMem: 251658240}),
    fresh: series({workload: 'fresh', samples: 2}, 2),
    bare: {status: 502, body: {error: 'history unavailable: prometheus sent NaN for shop/bare-1: not a finite usage figure'}},
  };
  const {s, page} = await openView({
    '/api/rightsizing/series': (req) => seriesOf[new URL(req.url, 'http://x').searchParams.get('workload')],
    '/api/pod/shop/web-5d4-a/owner': {namespace: 'shop', kind: 'Deployment', name: 'web',
      containers: [{name: 'app', requests: {}, limits: {}}]},
    '/api/owner/shop/Deployment/web/patch': {status: 'dryrun', command: 'kubectl set resources'},
  });
  const chartText = () => page.textContent('#rs-chart');
  try {
    await waitFor(async () => (await tableRows(page, 'rs-table')).length === 6, {what: 'rows'});
    // Keyboard: the workload's name is a button; Enter opens the chart under its row.
    const web = '#rs-table tbody tr:nth-child(6) button.rs-wl';
    await page.focus(web);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#rs-chart svg.uc-svg');
    assert.equal(await page.getAttribute(web, 'aria-expanded'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'web');
    assert.equal(await page.$$eval('#rs-chart svg.uc-svg', (l) => l.length), 2);
    assert.deepEqual(await page.$$eval('#rs-chart figcaption', (l) => l.map((e) => e.textContent)),
        ['CPU per pod, 40 samples from Prometheus', 'memory per pod, 40 samples from Prometheus']);
    // Values up the side in the figure's unit, clock times along the bottom.
    const axis = await page.$$eval('#rs-chart .uc-cpu .uc-axis', (l) => l.map((e) => e.textContent));
    assert.deepEqual(axis.slice(0, 3), ['0m', '500m', '1.00c']);
    assert.equal(axis.slice(3).filter((t) => /^\d\d:\d\d$/.test(t)).length, 3, axis.join(' '));
    assert.equal(await page.$$eval('#rs-chart .uc-cpu .uc-request', (l) => l.length), 1);
    assert.equal(await page.$$eval('#rs-chart .uc-suggest', (l) => l.length), 0);
    assert.match(await page.getAttribute('#rs-chart .uc-cpu .uc-band', 'd'), /^M[\d.]+ [\d.]+ (L[\d.]+ [\d.]+ ){79}Z$/);
    assert.equal(await page.textContent('#rs-chart .uc-cpu .uc-legend'), 'median – peak per podrequest 1.00c');
    await shot(page, 'rightsizing-chart');
    await page.keyboard.press('Enter');
    await waitFor(async () => (await page.$('#rs-chart')) === null, {what: 'chart closed'});
    assert.equal(await page.getAttribute(web, 'aria-expanded'), 'false');

    // A downsize: the recommendation is drawn too.
    await page.click('#rs-table tbody tr:nth-child(5) button.rs-wl');
    await page.waitForSelector('#rs-chart .uc-suggest', {state: 'attached'});
    assert.match(await chartText(), /recommended 240m/);
    assert.match(await chartText(), /40 samples from the history service/);

    // Two samples are no curve: it says so instead of drawing a flat line.
    await page.click('#rs-table tbody tr:nth-child(3) button.rs-wl');
    await waitFor(async () => (await chartText()).startsWith('too few'), {what: 'too few'});
    assert.equal(await chartText(), 'too few samples (2) to chart fresh yet - the usage shows once the window fills.');
    assert.equal(await page.$$eval('#rs-chart svg', (l) => l.length), 0);

    await page.click('#rs-table tbody tr:nth-child(2) button.rs-wl');
    await waitFor(async () => (await chartText()).startsWith('history unavailable'), {what: 'failure'});
    assert.equal(await chartText(), 'history unavailable: prometheus sent NaN for shop/bare-1: not a finite usage figure');

    // The patch dialog shows the workload's chart as well.
    await page.click('#rs-table tbody tr:nth-child(6) button.rs-patch');
    await page.waitForSelector('#patch-chart svg.uc-svg');
    assert.equal(await page.$$eval('#patch-chart svg.uc-svg', (l) => l.length), 2);
    await shot(page, 'rightsizing-patch-chart');
    await page.keyboard.press('Escape');
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});

// ---------------------------------------------------------------------------
// The real binaries

const historyBin = process.env.BF_HISTORY_BINARY;
const haveReal = realBinaries() && historyBin && existsSync(historyBin);

test('real: seeded history gives verdicts and the dialog patches the Deployment through kubectl', {
  skip: haveReal ? false : 'BF_BINARY, KUBESIM_BINARY and BF_HISTORY_BINARY must name built binaries',
}, async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'bf-rs-'));
  const profile = path.join(dir, 'profile.json');
  writeFileSync(profile, JSON.stringify({workloads: [
    {ns: 'shop', workload: 'api', ownerKind: 'Deployment', replicas: 2, cpuReq: 100, memReq: 128 * MI,
      cpu: 110, cpuPeak: 130, mem: 100 * MI, memPeak: 120 * MI},
    {ns: 'shop', workload: 'db', ownerKind: 'StatefulSet', replicas: 1, cpuReq: 500, memReq: 1024 * MI,
      cpu: 100, cpuPeak: 150, mem: 300 * MI, memPeak: 400 * MI},
    {ns: 'kube-system', workload: 'coredns', ownerKind: 'Deployment', replicas: 1, cpuReq: 100, memReq: 70 * MI,
      cpu: 5, cpuPeak: 8, mem: 20 * MI, memPeak: 30 * MI},
  ]}));
  const db = path.join(dir, 'h.db');
  const seeded = spawnSync(historyBin, ['seed', '-db', db, '-profile', profile, '-hours', '7']);
  assert.equal(seeded.status, 0, String(seeded.stderr));
  writeFileSync(path.join(dir, 'token'), 'browser-token\n', {mode: 0o600});
  const hport = await freePort();
  const hist = await startChild(historyBin, ['-addr', '127.0.0.1:' + hport, '-db', db, '-token-file', path.join(dir, 'token')],
      /brackenfold-history listening on/);
  let real = null;
  try {
    real = await startReal({env: {BRACKENFOLD_SERVER: 'http://127.0.0.1:' + hport, BRACKENFOLD_TOKEN: 'browser-token'}});
    const page = await openPage(browser, real.url);
    await openDashboard(page, {hash: '#rightsizing'});
    await waitFor(async () => (await tableRows(page, 'rs-table')).length >= 3, {timeout: 15000, what: 'report rows'});
    const rows = await tableRows(page, 'rs-table');
    const byName = Object.fromEntries(rows.map((r) => [r[0] + '/' + r[1].split(' ')[0], r]));
    assert.match(byName['shop/api'][8], /^UPSIZE CPU/);
    assert.equal(byName['shop/api'][9], 'patch');
    assert.match(byName['shop/db'][8], /^DOWNSIZE/);
    assert.equal(byName['kube-system/coredns'][8], 'OK');
    assert.equal(byName['kube-system/coredns'][9], 'managed');
    assert.equal(await page.getAttribute('#rs-summary', 'class'), 'rs-summary rs-up');

    const apiRow = rows.findIndex((r) => r[0] === 'shop' && r[1].startsWith('api'));
    await page.click(`#rs-table tbody tr:nth-child(${apiRow + 1}) button.rs-patch`);
    await waitFor(async () => (await page.textContent('#patch-cmd')).startsWith('kubectl'), {what: 'dry run'});
    // The first pod of the workload in the page's list: the crash-looping one, without usage
    // figures, so 20 % of its requests (memory at the 64Mi floor) and its limits as they are.
    assert.equal(await page.textContent('#patch-title'), 'patch · shop/api-7d9f8b6c5-q8w2n');
    assert.equal(await page.textContent('#patch-meta'), 'controller: Deployment/api in shop · 1 container');
    assert.equal(await page.textContent('#patch-cmd'),
        'kubectl set resources -n shop deployment/api -c api --requests=cpu=20m,memory=64Mi --limits=cpu=500m,memory=256Mi');
    page.once('dialog', (d) => d.accept());
    await page.click('#patch-apply');
    await waitFor(async () => /^(deployment|error)/.test(await page.textContent('#patch-result')), {timeout: 30000, what: 'kubectl'});
    assert.equal(await page.textContent('#patch-result'), 'deployment.apps/api resource requirements updated');
    assert.deepEqual(page.errors, []);
  } finally {
    if (real) await real.stop();
    await stopChild(hist.child);
    rmSync(dir, {recursive: true, force: true});
  }
});
