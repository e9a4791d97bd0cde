// The traffic view: its pure model first, then the page against canned answers (pickers,
// the two modes, error boxes, the count-down, the four charts) and end to end through the
// real server, kubectl and kubesim.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {pathToFileURL} from 'node:url';
import {sourceDir, startStandin, startReal, realBinaries, launchBrowser, openPage, pod, waitFor, shot} from './support.mjs';

const model = await import(pathToFileURL(path.join(sourceDir, 'static/js/model/traffic.js')).href);

// ---------------------------------------------------------------------------
// Model

test('offered pods, namespaces and the pickers', () => {
  const infra = (ns) => ns.startsWith('kube-') || ns === 'monitoring';
  const pods = [
    pod({namespace: 'shop', name: 'web-2', ownerKind: 'ReplicaSet'}),
    pod({namespace: 'shop', name: 'Web-1', ownerKind: 'ReplicaSet'}),
    pod({namespace: 'shop', name: 'db-0', ownerKind: 'StatefulSet'}),
    pod({namespace: 'apps', name: 'api', ownerKind: 'ReplicaSet'}),
    pod({namespace: 'kube-system', name: 'coredns', ownerKind: 'ReplicaSet'}),
    pod({namespace: 'monitoring', name: 'grafana', ownerKind: 'ReplicaSet'}),
    pod({namespace: 'shop', name: 'agent', ownerKind: 'DaemonSet'}),
    pod({namespace: 'shop', name: 'bare'}),
  ];
  const offered = model.offeredPods(pods, infra);
  assert.deepEqual(offered.map((p) => p.name), ['web-2', 'Web-1', 'api']);
  const nss = model.namespacesOf(offered);
  assert.deepEqual(nss, ['apps', 'shop']);
  assert.equal(model.pickNamespace(nss, 'shop', 'apps'), 'shop');
  assert.equal(model.pickNamespace(nss, 'gone', 'apps'), 'apps');
  assert.equal(model.pickNamespace(nss, '', 'kube-system'), 'apps');
  assert.equal(model.pickNamespace([], 'shop', 'shop'), '');
  // Without a previous choice or a selection: the first namespace with a running pod.
  assert.equal(model.pickNamespace(nss, '', '', ['shop']), 'shop');
  assert.equal(model.pickNamespace(nss, '', '', []), 'apps');
  const mixed = [pod({namespace: 'shop', name: 'a', status: 'Pending'}), pod({namespace: 'shop', name: 'c'}),
    pod({namespace: 'shop', name: 'b', status: 'Failed'}), pod({namespace: 'apps', name: 'x', status: 'Pending'})];
  assert.equal(model.defaultPod(mixed, 'shop'), 'c');
  assert.equal(model.defaultPod(mixed, 'apps'), 'x');
  assert.equal(model.defaultPod(mixed, 'none'), '');
  assert.deepEqual(model.podsIn(offered, 'shop'), ['Web-1', 'web-2'].sort((a, b) => a.localeCompare(b)));
  assert.deepEqual(model.parsePodValue(model.podValue('shop', 'a|b')), {ns: 'shop', name: 'a|b'});
  assert.equal(model.parsePodValue(''), null);
});

test('texts of endpoints and the target hint', () => {
  assert.equal(model.endpointText({scheme: 'http', port: 8080, path: '/healthz', label: 'readiness probe', source: 'readinessProbe'}),
      'http://:8080/healthz · readiness probe (readinessProbe)');
  assert.equal(model.targetHint('', 'http', '80', '/'), '');
  assert.equal(model.targetHint('web-1', 'https', '8443', ' /x '), 'port-forward → https://web-1:8443/x');
  assert.equal(model.targetHint('web-1', 'http', '', '  '), 'port-forward → http://web-1:?/');
});

test('request bodies of both modes', () => {
  const f = {ns: 'shop', pod: 'web-1', port: '8080', scheme: 'http', path: '  ', samples: '',
    method: 'POST', threads: '', ramp: '', duration: '', body: ' {"a":1} ', contentType: ''};
  assert.deepEqual(model.probePayload(f),
      {namespace: 'shop', pod: 'web-1', port: 8080, scheme: 'http', path: '/', samples: 5});
  assert.deepEqual(model.loadPayload(f), {namespace: 'shop', pod: 'web-1', port: 8080, scheme: 'http',
    path: '/', method: 'POST', threads: 1, rampSeconds: 0, durationSeconds: 1,
    body: '{"a":1}', contentType: 'application/json'});
  for (const method of ['GET', 'DELETE', 'HEAD']) {
    const p = model.loadPayload({...f, method});
    assert.equal('body' in p || 'contentType' in p, false, method);
  }
  assert.equal('body' in model.loadPayload({...f, body: '   '}), false);
  assert.equal(model.usablePort(''), null);
  assert.equal(model.usablePort('0'), null);
  assert.equal(model.usablePort('x'), null);
  assert.equal(model.usablePort('80'), 80);
});

test('tones, count-down and chart labels', () => {
  assert.deepEqual([49.9, 50, 199, 200].map(model.probeTone), ['good', 'warn', 'warn', 'bad']);
  assert.deepEqual([199, 200, 499, 500].map(model.loadTone), ['good', 'warn', 'warn', 'bad']);
  assert.deepEqual([0, 0.1, 5, 5.1].map(model.errorTone), ['good', 'warn', 'warn', 'bad']);
  assert.deepEqual([200, 302, 404, 503, 0].map(model.codeTone), ['good', 'warn', 'bad', 'bad', '']);
  assert.equal(model.countdownLeft(30, 2400), 28);
  assert.equal(model.countdownLeft(30, 45000), 0);
  assert.deepEqual(model.splitLabel('100-250'), ['100-', '250']);
  assert.deepEqual(model.splitLabel('<100ms'), ['<100ms']);
  assert.deepEqual(model.timeLabelIndexes(0), []);
  assert.deepEqual(model.timeLabelIndexes(1), [0]);
  assert.deepEqual(model.timeLabelIndexes(7), [0, 3, 6]);
});

// ---------------------------------------------------------------------------
// The page against canned answers

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

const PODS = [
  pod({namespace: 'shop', name: 'web-7d9f-b2', ownerKind: 'ReplicaSet', ownerName: 'web-7d9f'}),
  pod({namespace: 'shop', name: 'web-7d9f-a1', ownerKind: 'ReplicaSet', ownerName: 'web-7d9f'}),
  pod({namespace: 'shop', name: 'db-0', ownerKind: 'StatefulSet', ownerName: 'db'}),
  pod({namespace: 'apps', name: 'api-5c-x', ownerKind: 'ReplicaSet', ownerName: 'api-5c'}),
  pod({namespace: 'kube-system', name: 'coredns-1-a', ownerKind: 'ReplicaSet', ownerName: 'coredns-1'}),
  pod({namespace: 'monitoring', name: 'grafana-1-a', ownerKind: 'ReplicaSet', ownerName: 'grafana-1'}),
  pod({namespace: 'shop', name: 'agent-x', ownerKind: 'DaemonSet', ownerName: 'agent'}),
];

const ENDPOINTS = {endpoints: [
  {scheme: 'http', port: 8080, path: '/healthz', label: 'readiness probe', source: 'readinessProbe', container: 'web'},
  {scheme: 'https', port: 8443, path: '/', label: 'svc web', source: 'service'},
]};

const PROBE = {
  target: 'http://web-7d9f-a1.shop:8080/healthz', proto: 'HTTP/1.1', okCount: 2, count: 3,
  samples: [
    {dnsMs: 0, connectMs: 0.31, tlsMs: 0, waitMs: 12.5, transferMs: 0.2, totalMs: 13.01, status: 200, bytes: 2},
    {dnsMs: 0, connectMs: 0, tlsMs: 0, waitMs: 0, transferMs: 0, totalMs: 3, status: 0, bytes: 0, err: 'connection reset by peer'},
    {dnsMs: 0, connectMs: 0.29, tlsMs: 0, waitMs: 250.5, transferMs: 0.2, totalMs: 251, status: 503, bytes: 9},
  ],
  dns: {min: 0, avg: 0, max: 0}, connect: {min: 0.29, avg: 0.3, max: 0.31}, tls: {min: 0, avg: 0, max: 0},
  wait: {min: 12.5, avg: 131.5, max: 250.5}, transfer: {min: 0.2, avg: 0.2, max: 0.2}, total: {min: 13.01, avg: 132.01, max: 251},
};

const LOAD = {
  target: 'GET http://web-7d9f-a1.shop:8080/healthz', threads: 20, samples: 12345, errors: 12,
  errorPct: 0.1, throughput: 411.5, durationS: 30, avgMs: 48.26, minMs: 2, maxMs: 1250,
  p50Ms: 40, p90Ms: 120, p95Ms: 300, p99Ms: 800, stdDev: 33.4, peakRps: 480, peakAvgMs: 90.5,
  histogram: [
    {label: '<100ms', count: 11000, pct: 89.1}, {label: '100-250', count: 1000, pct: 8.1},
    {label: '250-500', count: 300, pct: 2.4}, {label: '500-1s', count: 160, pct: 1.3},
    {label: '1-2s', count: 5, pct: 0}, {label: '>2s', count: 0, pct: 0},
  ],
  series: [{t: 0, count: 300, avgMs: 40, errors: 0}, {t: 1, count: 480, avgMs: 90.5, errors: 12}, {t: 3, count: 410, avgMs: 45, errors: 0}],
};

async function openTraffic(s) {
  const page = await openPage(browser, s.url);
  await page.goto('/#traffic');
  await page.waitForSelector('#pb-ns');
  await waitFor(async () => (await page.$$eval('#pb-ns option', (o) => o.length)) > 0 &&
      !(await page.textContent('#pb-ns')).includes('- no application') ? true : false,
  {what: 'namespaces filled'}).catch(() => {});
  return page;
}

const options = (page, id) => page.$$eval(`#${id} option`, (os) => os.map((o) => o.textContent));
const value = (page, id) => page.$eval(`#${id}`, (e) => e.value);
const statusLine = (page) => page.textContent('#tf-status');

test('pickers offer Deployment pods outside the platform namespaces, and their endpoints', async () => {
  const s = await startStandin({'/api/pods': PODS, '/api/pod/apps/api-5c-x/endpoints': ENDPOINTS,
    '/api/pod/shop/web-7d9f-a1/endpoints': {endpoints: null}, '/api/pod/shop/web-7d9f-b2/endpoints': {status: 500, body: {error: 'boom'}}});
  const page = await openTraffic(s);
  try {
    await waitFor(async () => (await options(page, 'pb-ns')).join() === 'apps,shop', {what: 'namespaces'});
    assert.deepEqual(await options(page, 'pb-pod'), ['api-5c-x']);
    await waitFor(async () => (await options(page, 'pb-endpoint')).length === 2, {what: 'endpoints'});
    assert.deepEqual(await options(page, 'pb-endpoint'), [
      'http://:8080/healthz · readiness probe (readinessProbe)', 'https://:8443/ · svc web (service)']);
    assert.equal(await value(page, 'pb-port'), '8080');
    assert.equal(await value(page, 'pb-path'), '/healthz');
    assert.equal(await page.textContent('#tf-target-hint'), 'port-forward → http://api-5c-x:8080/healthz');
    await page.selectOption('#pb-endpoint', {index: 1});
    assert.equal(await value(page, 'pb-scheme'), 'https');
    assert.equal(await page.textContent('#tf-target-hint'), 'port-forward → https://api-5c-x:8443/');

    // Nothing discovered: the fields stay as they were.
    await page.selectOption('#pb-ns', 'shop');
    assert.deepEqual(await options(page, 'pb-pod'), ['web-7d9f-a1', 'web-7d9f-b2']);
    await waitFor(async () => (await options(page, 'pb-endpoint'))[0] === '- none found, enter port/path manually -', {what: 'none found'});
    assert.equal(await value(page, 'pb-port'), '8443');
    await page.selectOption('#pb-pod', 'shop|web-7d9f-b2');
    await waitFor(async () => (await options(page, 'pb-endpoint'))[0] === 'discovery failed - enter manually', {what: 'discovery failed'});
    assert.deepEqual(page.errors, []);
  } finally {
    await page.context().close();
    await s.stop();
  }
});

test('the pickers start from a running pod, which Measure can reach', async () => {
  const pending = (p) => ({...p, status: 'Pending', ready: '0/1', isReady: false});
  const s = await startStandin({'/api/pods': [pending(PODS[0]), PODS[1], PODS[2], pending(PODS[3])],
    '/api/pod/shop/web-7d9f-a1/endpoints': ENDPOINTS});
  const page = await openTraffic(s);
  try {
    await waitFor(async () => (await value(page, 'pb-ns')) === 'shop', {what: 'namespace with a running pod'});
    assert.equal(await value(page, 'pb-pod'), 'shop|web-7d9f-a1');
    await waitFor(async () => (await page.textContent('#tf-target-hint')) === 'port-forward → http://web-7d9f-a1:8080/healthz',
        {what: 'endpoints of the running pod'});
    assert.deepEqual(page.errors, []);
  } finally {
    await page.context().close();
    await s.stop();
  }
});

test('no application pods: the pickers say so and Measure asks for a pod', async () => {
  const s = await startStandin({'/api/pods': [PODS[2], PODS[4], PODS[5], PODS[6]]});
  const page = await openTraffic(s);
  try {
    await waitFor(async () => (await options(page, 'pb-ns'))[0] === '- no application namespaces -', {what: 'empty namespaces'});
    assert.deepEqual(await options(page, 'pb-pod'), ['- no Deployment pods -']);
    await page.click('#pb-run');
    assert.equal(await statusLine(page), 'pick a Deployment pod first');
    assert.equal(s.hits['/api/probe'], undefined);
  } finally {
    await page.context().close();
    await s.stop();
  }
});

test('latency: the request, the cards, the per-sample table and the error box', async () => {
  const s = await startStandin({'/api/pods': PODS.slice(0, 2), '/api/pod/shop/web-7d9f-a1/endpoints': ENDPOINTS,
    '/api/probe': {status: 200, body: PROBE, delayMs: 600}});
  const page = await openTraffic(s);
  try {
    await waitFor(async () => (await value(page, 'pb-port')) === '8080', {what: 'endpoint applied'});
    await page.fill('#pb-port', '');
    await page.click('#pb-run');
    assert.equal(await statusLine(page), "enter the pod's container port");
    await page.fill('#pb-port', '8080');
    await page.fill('#pb-samples', '3');
    await page.press('#pb-path', 'Enter');
    await waitFor(async () => /port-forwarding to web-7d9f-a1 and timing 3 request\(s\)…/.test(await statusLine(page)), {what: 'running status'});
    assert.equal(await page.isDisabled('#pb-run'), true);
    await waitFor(async () => (await statusLine(page)) === 'done · 2/3 ok · HTTP/1.1', {what: 'done'});
    assert.deepEqual(JSON.parse(s.bodies['/api/probe'][0]),
        {namespace: 'shop', pod: 'web-7d9f-a1', port: 8080, scheme: 'http', path: '/healthz', samples: 3});
    const text = await page.textContent('#pb-results');
    assert.ok(text.includes('GET http://web-7d9f-a1.shop:8080/healthz · HTTP/1.1 · 2/3 ok'), text);
    assert.ok(text.includes('local · port-forward'));
    assert.ok(text.includes('12.5-250.5 ms'));
    const rows = await page.$$eval('#pb-results tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.deepEqual(rows[1], ['2', 'connection reset by peer']);
    assert.deepEqual(rows[2], ['3', '0', '0.29', '0', '250.5', '0.2', '251', '503']);
    assert.equal(await page.$eval('#pb-results tbody tr:nth-child(3) td:last-child', (e) => e.className), 'tf-bad');
    await shot(page, 'traffic-latency');

    s.set('/api/probe', {status: 502, body: {error: 'cannot reach pod: <img src=x onerror="window.hit=1">'}});
    await page.click('#pb-run');
    await waitFor(async () => (await statusLine(page)) === 'failed', {what: 'failed'});
    assert.equal(await page.textContent('#pb-results .tf-error'), 'cannot reach pod: <img src=x onerror="window.hit=1">');
    assert.equal(await page.evaluate(() => window.hit), undefined);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.context().close();
    await s.stop();
  }
});

test('load test: body row, count-down, cards and the four charts', async () => {
  const s = await startStandin({'/api/pods': PODS.slice(0, 2), '/api/pod/shop/web-7d9f-a1/endpoints': ENDPOINTS,
    '/api/loadtest': {status: 200, body: LOAD, delayMs: 2500}});
  const page = await openTraffic(s);
  try {
    await waitFor(async () => (await value(page, 'pb-port')) === '8080', {what: 'endpoint applied'});
    await page.click('.tf-mode[data-mode=load]');
    assert.equal(await page.getAttribute('.tf-mode[data-mode=load]', 'aria-selected'), 'true');
    assert.equal(await page.isVisible('#pb-run'), false);
    assert.equal(await page.isVisible('#lt-body-row'), false);
    await page.selectOption('#lt-method', 'POST');
    assert.equal(await page.isVisible('#lt-body-row'), true);
    await page.fill('#lt-body', '{"a": 1}');
    await page.selectOption('#lt-method', 'DELETE');
    assert.equal(await page.isVisible('#lt-body-row'), false);
    await page.fill('#lt-duration', '30');
    await page.click('#lt-run');
    await waitFor(async () => /^running… ~\d+s left \(plus JMeter startup\)\. Watch pods\/CPU update above\.$/.test(await statusLine(page)),
        {what: 'count-down', timeout: 5000});
    await waitFor(async () => (await statusLine(page)) === 'done · 12345 requests in 30s', {what: 'done', timeout: 10000});
    const sent = JSON.parse(s.bodies['/api/loadtest'][0]);
    assert.deepEqual(sent, {namespace: 'shop', pod: 'web-7d9f-a1', port: 8080, scheme: 'http', path: '/healthz',
      method: 'DELETE', threads: 20, rampSeconds: 5, durationSeconds: 30});
    const text = await page.textContent('#lt-results');
    assert.ok(text.includes('GET http://web-7d9f-a1.shop:8080/healthz · 20 concurrent users'), text);
    assert.ok(text.includes((12345).toLocaleString('en-US')) || text.includes('12345'), text);
    assert.ok(text.includes('peak 480/s'));
    assert.equal(await page.$$eval('#lt-results svg', (x) => x.length), 4);
    assert.equal(await page.$$eval('#lt-results svg .tf-bar', (x) => x.length), 3);
    assert.equal(await page.$eval('#lt-results svg .tf-bar title', (t) => t.textContent), 't=0s · 300 req');
    assert.deepEqual(await page.$$eval('#lt-results svg .tf-dot title', (t) => t.map((x) => x.textContent)),
        ['t=0s: 40ms avg', 't=1s: 90.5ms avg', 't=3s: 45ms avg']);
    // Buckets of 0 % draw no bar.
    assert.equal(await page.$$eval('#lt-results svg .tf-hbar', (x) => x.length), 4);
    await shot(page, 'traffic-load');

    s.set('/api/loadtest', {...LOAD, series: []});
    await page.click('#lt-run');
    await waitFor(async () => (await statusLine(page)).startsWith('done'), {what: 'done again', timeout: 10000});
    const empties = await page.$$eval('#lt-results svg .tf-empty', (x) => x.map((e) => e.textContent));
    assert.deepEqual(empties, ['no timeline', 'no timeline']);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.context().close();
    await s.stop();
  }
});

// ---------------------------------------------------------------------------
// End to end: the real server, the real kubectl port-forward into kubesim (whose demo pods
// answer HTTP), and the JMeter stand-in.

const skipReal = realBinaries() ? false : 'BF_BINARY and KUBESIM_BINARY are not built';

test('latency and a short load test against a demo pod', {skip: skipReal}, async () => {
  const savedPath = process.env.PATH;
  process.env.PATH = `${path.join(sourceDir, 'tests/integration/stand-ins')}:${savedPath}`;
  let real;
  try {
    real = await startReal({fixture: 'tests/fixtures/demo.yaml'});
  } finally {
    process.env.PATH = savedPath;
  }
  const page = await openPage(browser, real.url);
  try {
    await page.goto('/#traffic');
    await waitFor(async () => (await options(page, 'pb-ns')).includes('shop'), {what: 'shop offered', timeout: 20000});
    await page.selectOption('#pb-ns', 'shop');
    await page.selectOption('#pb-pod', 'shop|storefront-30877432d-cbdjk');
    await waitFor(async () => (await options(page, 'pb-endpoint'))[0] === 'http://:8080/ · http (containerPort)',
        {what: 'endpoint discovered', timeout: 20000});
    assert.equal(await value(page, 'pb-port'), '8080');
    await page.fill('#pb-samples', '3');
    await page.click('#pb-run');
    await waitFor(async () => /^(done|failed)/.test(await statusLine(page)), {what: 'probe', timeout: 60000});
    assert.equal(await statusLine(page), 'done · 3/3 ok · HTTP/1.1', await page.textContent('#pb-results'));
    assert.equal(await page.$$eval('#pb-results tbody tr', (r) => r.length), 3);

    await page.click('.tf-mode[data-mode=load]');
    await page.fill('#lt-threads', '2');
    await page.fill('#lt-ramp', '0');
    await page.fill('#lt-duration', '2');
    await page.click('#lt-run');
    await waitFor(async () => /^(done|failed)/.test(await statusLine(page)), {what: 'load test', timeout: 90000});
    assert.match(await statusLine(page), /^done · \d+ requests in [\d.]+s$/, await page.textContent('#lt-results'));
    assert.equal(await page.$$eval('#lt-results svg', (x) => x.length), 4);
    await shot(page, 'traffic-real');
    assert.deepEqual(page.errors, []);
  } finally {
    await page.context().close();
    await real.stop();
  }
});
