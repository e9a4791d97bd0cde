// Pod actions: the text views, delete, the container picker, the port-forward dialog and the
// hand-over to the AI view. The real server and kubesim first; the stand-in for the answers
// kubesim can't give (failures, an empty log, a canned forward list).
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import * as h from '../../static/js/model/actions.js';
import {startStandin, startReal, realBinaries, launchBrowser, openPage, openDashboard, selectListedPod, pod, waitFor, tableRows, shot}
  from './support.mjs';

const bins = realBinaries();
const skipReal = bins ? false : 'BF_BINARY and KUBESIM_BINARY are not built';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const status = (page) => page.textContent('#status-msg');
const modal = async (page) => ({
  open: await page.isVisible('#modal'),
  title: await page.textContent('#modal-title'),
  body: await page.textContent('#modal-body'),
});

async function waitForStatus(page, want) {
  await waitFor(async () => {
    const s = await status(page);
    return (want instanceof RegExp ? want.test(s) : s === want) && s;
  }, {what: 'status ' + want});
}

// ---------------------------------------------------------------------------
// Pure helpers

test('paths, socket address, port fields and the exit marker', () => {
  const p = {namespace: 'team a', name: 'web/1?x'};

  assert.equal(h.podPath(p), '/api/pod/team%20a/web%2F1%3Fx');
  assert.equal(h.podPath(p, 'yaml'), '/api/pod/team%20a/web%2F1%3Fx/yaml');
  assert.equal(h.logsPath(p, ''), '/api/pod/team%20a/web%2F1%3Fx/logs?tail=200');
  assert.equal(h.logsPath(p, 'side car'), '/api/pod/team%20a/web%2F1%3Fx/logs?tail=200&container=side+car');
  assert.equal(h.shellSocketURL({protocol: 'http:', host: '127.0.0.1:8088'}, p, ''),
      'ws://127.0.0.1:8088/api/shell?ns=team+a&pod=web%2F1%3Fx');
  assert.equal(h.shellSocketURL({protocol: 'https:', host: 'dash.local'}, {namespace: 'shop', name: 'db-0'}, 'app'),
      'wss://dash.local/api/shell?ns=shop&pod=db-0&container=app');

  // [pod port field, local port field, result]
  const ports = [
    ['80', '', {podPort: 80, localPort: 0}],
    [' 8080 ', '9000', {podPort: 8080, localPort: 9000}],
    ['443', 'auto', {podPort: 443, localPort: 0}],
    ['5432', '-1', {podPort: 5432, localPort: -1}],
    ['', '9000', {error: 'pod port required'}],
    ['0', '', {error: 'pod port required'}],
    ['-80', '', {error: 'pod port required'}],
    ['a', '', {error: 'pod port required'}],
    [undefined, undefined, {error: 'pod port required'}],
  ];
  for (const [pod, local, want] of ports) {
    assert.deepEqual(h.pfPorts(pod, local), want, `${pod} / ${local}`);
  }

  const exits = [
    ['__exit__: session ended', '\r\n\x1b[33m[session ended]\x1b[0m\r\n'],
    ['__exit__:   container "x" not found \n', '\r\n\x1b[33m[container "x" not found]\x1b[0m\r\n'],
    ['__exit__:', '\r\n\x1b[33m[]\x1b[0m\r\n'],
    ['$ echo __exit__: no\r\n', null],
    ['__exit_: no', null],
  ];
  for (const [msg, want] of exits) assert.equal(h.shellExitText(msg), want, JSON.stringify(msg));
});

// ---------------------------------------------------------------------------
// The real server on kubesim

let real = null;
async function realPage() {
  if (!real) real = await startReal();
  const page = await openPage(browser, real.url);
  await openDashboard(page);
  return page;
}
after(async () => { if (real) await real.stop(); });

test('logs, manifest and diagnosis of real pods', {skip: skipReal}, async () => {
  const page = await realPage();
  try {
    // one container: straight to the log, naming that container
    await selectListedPod(page, 'shop', 'db-0');
    await page.keyboard.press('l');
    await waitForStatus(page, 'logs · db-0/' + (await page.evaluate(() => selectedPod().containers[0])));
    let m = await modal(page);
    assert.ok(m.open);
    assert.match(m.title, /^logs · shop\/db-0 · \S+$/);
    await shot(page, 'action-logs');
    await page.keyboard.press('j');
    assert.equal(await page.evaluate(() => selectedPod().name), 'db-0', 'the viewer holds the keys');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#modal'), false);

    await page.keyboard.press('y');
    await waitForStatus(page, 'yaml · db-0');
    m = await modal(page);
    assert.equal(m.title, 'yaml · shop/db-0');
    assert.match(m.body, /^apiVersion: v1\nkind: Pod\n/m);
    assert.match(m.body, /name: db-0/);
    await page.click('#modal-close');

    await page.keyboard.press('d');
    await waitForStatus(page, 'diagnose · db-0');
    m = await modal(page);
    assert.equal(m.title, 'diagnose · shop/db-0');
    assert.match(m.body, /^\[EVENTS\]\n[\s\S]*\n\n\[ANALYSIS\]\n[\s\S]*\n\[LOGS\]\n[\s\S]* INFO ready\n$/);
    await shot(page, 'action-diagnose');
    await page.click('#modal', {position: {x: 5, y: 5}});
    assert.equal(await page.isVisible('#modal'), false, 'a backdrop click closes the viewer');

    // a double click opens the log of the row, selected or not
    await page.dblclick('#pod-table tbody tr.selected');
    await waitForStatus(page, /^logs · db-0\//);
    await page.keyboard.press('Escape');
    await page.dblclick(`#pod-table tbody tr:has(td[title="api-7d9f8b6c5-x2x4k"])`);
    await waitForStatus(page, 'logs · api-7d9f8b6c5-x2x4k/api');
    assert.equal((await modal(page)).body.split('\n')[0], '2025-01-01T10:00:00Z INFO starting api on :8080');
    await page.keyboard.press('Escape');
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});

test('the container picker of a two-container pod', {skip: skipReal}, async () => {
  const page = await realPage();
  try {
    await selectListedPod(page, 'shop', 'checkout-5f4d3c2b1-zx9qv');
    const logRequests = [];
    page.on('request', (r) => { if (r.url().includes('/logs')) logRequests.push(r.url()); });
    await page.keyboard.press('l');
    assert.equal(await page.isVisible('#container-modal'), true);
    assert.equal(await page.textContent('#container-title'), 'select container · shop/checkout-5f4d3c2b1-zx9qv');
    assert.deepEqual(await page.$$eval('#container-list button', (l) => l.map((b) => b.textContent)), ['app', 'sidecar']);
    await shot(page, 'action-container-picker');

    // Escape and cancel close it without going on
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#container-modal'), false);
    await page.keyboard.press('l');
    await page.click('#container-cancel');
    assert.equal(await page.isVisible('#container-modal'), false);
    assert.equal(await page.isVisible('#modal'), false);
    assert.deepEqual(logRequests, [], 'nothing is fetched without a choice');

    await page.keyboard.press('l');
    await page.click('#container-list button:text-is("sidecar")');
    assert.equal(await page.isVisible('#container-modal'), false);
    await waitForStatus(page, 'logs · checkout-5f4d3c2b1-zx9qv/sidecar');
    assert.deepEqual(await modal(page),
        {open: true, title: 'logs · shop/checkout-5f4d3c2b1-zx9qv · sidecar', body: 'proxy listening on :15001\n'});
    await page.keyboard.press('Escape');

    // the first entry has the focus, so Enter picks it
    await page.keyboard.press('l');
    await page.keyboard.press('Enter');
    await waitForStatus(page, 'logs · checkout-5f4d3c2b1-zx9qv/app');
    await page.keyboard.press('Escape');

    // Without a container the cluster can't choose: its error text reaches the status line.
    await page.evaluate(() => podActions.logs({...selectedPod(), containers: []}));
    await waitForStatus(page, /^logs error: a container name must be specified for pod checkout-5f4d3c2b1-zx9qv\b/);
    assert.equal(await page.isVisible('#modal'), false);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});

test('delete asks first, then the pod goes', {skip: skipReal}, async () => {
  const page = await realPage();
  try {
    const name = 'migrate-db';
    await selectListedPod(page, 'shop', name);
    await page.keyboard.press('x');
    assert.equal(await page.textContent('#confirm-text'), 'Delete pod shop/migrate-db?');
    await shot(page, 'action-delete-confirm');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#confirm'), false);
    const listed = () => page.evaluate((n) => fetch('/api/pods').then((r) => r.json()).then((l) => l.some((p) => p.name === n)), name);
    assert.equal(await listed(), true, 'cancel deletes nothing');

    await page.keyboard.press('x');
    await page.click('#confirm-ok');
    await waitForStatus(page, 'deleted migrate-db');
    await waitFor(async () => !(await tableRows(page, 'pod-table')).some((r) => r[1] === name), {what: 'row gone'});
    assert.equal(await listed(), false);

    // The row is gone from the page but still selectable from an old reference: the
    // server's error text comes back with the action's prefix.
    await page.evaluate(() => podActions.delete({namespace: 'shop', name: 'migrate-db', containers: []}));
    await page.click('#confirm-ok');
    await waitForStatus(page, /^delete error: pods? "?migrate-db"? not found/);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});

test('the port-forward dialog checks its fields before it starts', {skip: skipReal}, async () => {
  const page = await realPage();
  try {
    await selectListedPod(page, 'shop', 'checkout-5f4d3c2b1-zx9qv');
    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/portforward')) posts.push(r.postDataJSON()); });
    await page.keyboard.press('f');
    assert.equal(await page.textContent('#pf-title'), 'port-forward · shop/checkout-5f4d3c2b1-zx9qv');
    assert.equal(await page.getAttribute('#pf-local-port', 'placeholder'), 'auto');
    await waitFor(() => page.evaluate(() => document.activeElement.id === 'pf-pod-port'), {what: 'focus'});

    for (const typed of ['', '0', 'a', '-3']) {
      await page.fill('#pf-pod-port', typed);
      await page.keyboard.press('Enter');
      assert.equal(await page.textContent('#pf-err'), 'pod port required', JSON.stringify(typed));
      assert.equal(await page.isVisible('#pf-modal'), true);
    }
    await shot(page, 'action-pf-dialog');
    assert.deepEqual(posts, [], 'nothing is sent');

    // an empty local port lets the server choose; the answer names it (the pod serves the
    // port, else the failure of the first connection would be the news)
    await real.admin('POST', '/_sim/portforwards', {pod: 'shop/checkout-*', port: 8080, target: 'app'});
    await page.fill('#pf-pod-port', '8080');
    await page.click('#pf-start');
    await waitForStatus(page, /^port-forward \d+ → checkout-5f4d3c2b1-zx9qv:8080$/);
    assert.deepEqual(posts, [{namespace: 'shop', pod: 'checkout-5f4d3c2b1-zx9qv', podPort: 8080, localPort: 0}]);
    assert.equal(await page.isVisible('#pf-modal'), false);

    // reopening starts from empty fields; Escape cancels
    await page.keyboard.press('f');
    assert.equal(await page.inputValue('#pf-pod-port'), '');
    assert.equal(await page.textContent('#pf-err'), '');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#pf-modal'), false);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});

// ---------------------------------------------------------------------------
// The stand-in: failures, empty answers and the forward list

const PODS = [
  pod({namespace: 'shop', name: 'web-a', containers: ['app']}),
  pod({namespace: 'shop', name: 'trio', containers: ['app', 'proxy', 'log-shipper']}),
  pod({namespace: 'ops', name: 'bare', containers: []}),
];

// a plain-text answer (the stand-in sends JSON unless there is a body member beside the text)
const plain = (status, text) => ({status, text, body: null});

async function standinPage(routes = {}) {
  const s = await startStandin({'/api/pods': PODS, '/api/namespaces': ['ops', 'shop'], ...routes});
  const page = await openPage(browser, s.url);
  await openDashboard(page);
  return {s, page};
}

test('text actions: empty answers, failures and markup in the text', async () => {
  const queries = [];
  const {s, page} = await standinPage({
    '/api/pod/shop/web-a/logs': (req) => {
      queries.push(new URL(req.url, 'http://x').search);
      return plain(200, '');
    },
    '/api/pod/shop/trio/logs': (req) => {
      queries.push(new URL(req.url, 'http://x').search);
      return plain(200, '<img src=x onerror="window.pwned=1">\n');
    },
    '/api/pod/ops/bare/logs': (req) => {
      queries.push(new URL(req.url, 'http://x').search);
      return {status: 500, body: {error: 'a container name must be specified for pod bare'}};
    },
    '/api/pod/shop/web-a/diagnose': plain(200, ''),
    '/api/pod/shop/web-a/yaml': plain(502, 'upstream gone'),
    '/api/pod/ops/bare/diagnose': {status: 500, body: {}},
  });
  try {
    const [webA, trio, bare] = PODS;
    // [action, pod, picked container, status line, modal title, modal body] (no title: no modal)
    const cases = [
      ['logs', webA, null, 'logs · web-a/app', 'logs · shop/web-a · app', '(empty)'],
      ['diagnose', webA, null, 'diagnose · web-a', 'diagnose · shop/web-a', ''],
      ['yaml', webA, null, 'yaml error: 502 upstream gone', null],
      ['logs', trio, 'proxy', 'logs · trio/proxy', 'logs · shop/trio · proxy', '<img src=x onerror="window.pwned=1">\n'],
      ['logs', bare, null, 'logs error: a container name must be specified for pod bare', null],
      ['diagnose', bare, null, 'diagnose error: 500', null],
    ];
    for (const [action, p, pick, msg, title, body] of cases) {
      const what = `${action} ${p.name}`;
      await page.evaluate(([a, q]) => podActions[a](q), [action, p]);
      if (pick) {
        assert.deepEqual(await page.$$eval('#container-list button', (l) => l.map((b) => b.textContent)), p.containers, what);
        await page.click(`#container-list button:text-is("${pick}")`);
      } else {
        assert.equal(await page.isVisible('#container-modal'), false, what);
      }
      await waitForStatus(page, msg);
      assert.equal(await page.isVisible('#modal'), !!title, what);
      if (title) {
        assert.deepEqual(await modal(page), {open: true, title, body}, what);
        await page.keyboard.press('Escape');
      }
    }
    assert.deepEqual(queries, ['?tail=200&container=app', '?tail=200&container=proxy', '?tail=200']);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});

test('delete failures, and the refresh after a delete', async () => {
  let gone = false;
  const {s, page} = await standinPage({
    '/api/pod/shop/web-a': (req) => {
      if (req.method !== 'DELETE') return {status: 404, body: {error: 'unknown action'}};
      gone = true;
      return {status: 200, body: {status: 'deleted'}};
    },
    '/api/pod/shop/trio': {status: 500, body: {error: 'pods "trio" is forbidden'}},
    '/api/pod/ops/bare': plain(503, 'not json'),
  });
  try {
    for (const [p, want] of [[PODS[1], 'delete error: pods "trio" is forbidden'], [PODS[2], 'delete error: 503']]) {
      await page.evaluate((q) => podActions.delete(q), p);
      await page.click('#confirm-ok');
      await waitForStatus(page, want);
    }
    const before = s.hits['/api/pods'];
    s.set('/api/pods', PODS.slice(1));
    await page.evaluate((q) => podActions.delete(q), PODS[0]);
    await page.keyboard.press('Enter');
    await waitForStatus(page, 'deleted web-a');
    assert.ok(gone);
    await waitFor(async () => !(await tableRows(page, 'pod-table')).some((r) => r[1] === 'web-a'), {what: 'refreshed at once'});
    assert.ok(s.hits['/api/pods'] > before);
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});

test('port forwards: start, refusal, the bar and stopping', async () => {
  const forwards = [];
  let nextPort = 40000;
  const {s, page} = await standinPage({
    '/api/portforward': (req, raw) => {
      if (req.method !== 'POST') return forwards;
      const b = JSON.parse(raw);
      if (b.podPort === 99999) return {status: 500, body: {error: 'kubectl port-forward: exec: "kubectl": executable file not found in $PATH'}};
      if (b.podPort === 70000) return {status: 502, body: {}};
      const local = b.localPort > 0 ? b.localPort : nextPort++;
      const f = {id: `pf-1-${local}`, namespace: b.namespace, pod: b.pod, podPort: b.podPort, localPort: local, started: '2024-05-01T10:00:00Z'};
      forwards.push(f);
      return f;
    },
  });
  try {
    assert.equal(await page.isVisible('#pf-bar'), false, 'no forwards, no bar');
    await selectListedPod(page, 'shop', 'web-a');

    // refused starts keep the dialog open with the server's word
    for (const [port, want] of [['99999', 'kubectl port-forward: exec: "kubectl": executable file not found in $PATH'], ['70000', '502']]) {
      await page.keyboard.press('f');
      await page.fill('#pf-pod-port', port);
      await page.keyboard.press('Enter');
      await waitFor(async () => (await page.textContent('#pf-err')) === want, {what: 'refusal ' + port});
      assert.equal(await page.isVisible('#pf-modal'), true);
      await page.click('#pf-cancel');
    }

    await page.keyboard.press('f');
    await page.fill('#pf-pod-port', '80');
    await page.keyboard.press('Enter');
    await waitForStatus(page, 'port-forward 40000 → web-a:80');
    await waitFor(() => page.isVisible('#pf-bar'), {what: 'bar shown'});
    assert.equal(await page.textContent('#pf-bar'), 'port-forwards:40000→ shop/web-a:80×');

    await page.keyboard.press('f');
    await page.fill('#pf-pod-port', '443');
    await page.fill('#pf-local-port', '8443');
    await page.click('#pf-start');
    await waitForStatus(page, 'port-forward 8443 → web-a:443');
    await waitFor(async () => (await page.$$eval('.pf-chip', (l) => l.length)) === 2, {what: 'second chip'});
    assert.deepEqual(JSON.parse(s.bodies['/api/portforward'].filter(Boolean).at(-1)),
        {namespace: 'shop', pod: 'web-a', podPort: 443, localPort: 8443});
    assert.equal(await page.locator('.pf-chip a').nth(1).getAttribute('href'), 'http://127.0.0.1:8443/');
    await shot(page, 'action-pf-bar');

    // Stop: the answer is not looked at, a network failure is.
    s.set('/api/portforward/pf-1-40000', () => {
      forwards.shift();
      return {status: 200, body: {status: 'stopped', id: 'pf-1-40000'}};
    });
    await page.locator('.pf-chip .pf-stop').first().click();
    await waitForStatus(page, 'port-forward stopped');
    await waitFor(async () => (await page.$$eval('.pf-chip', (l) => l.length)) === 1, {what: 'chip gone'});
    await page.evaluate(() => setMsg(''));
    await page.evaluate(() => stopPf('pf-gone'));
    await waitForStatus(page, 'port-forward stopped');
    await page.route('**/api/portforward/pf-1-8443', (r) => r.abort());
    await page.click('.pf-stop');
    await waitForStatus(page, /^stop error: /);

    // A forward that ends by itself (kubectl ends it when a connection through it fails,
    // e.g. to a port the pod does not serve) is reported; one stopped here is not.
    await page.keyboard.press('f');
    await page.fill('#pf-pod-port', '9999');
    await page.keyboard.press('Enter');
    await waitForStatus(page, 'port-forward 40001 → web-a:9999');
    forwards.splice(forwards.findIndex((f) => f.podPort === 9999), 1);
    await page.evaluate(() => pollPf());
    await waitForStatus(page, 'port-forward :40001 → shop/web-a:9999 ended - a connection through it failed ' +
        '(does the pod serve port 9999?) or the pod went away');
    assert.deepEqual(h.endedForwards([{id: 'a'}, {id: 'b'}, {id: 'c'}], [{id: 'b'}], new Set(['c'])), [{id: 'a'}]);

    // A forward the server keeps with the reason its connection failed: the chip says why,
    // has no link, and its × dismisses it; the status line tells once.
    const reason = 'an error occurred forwarding 40002 -> 81: failed to connect to localhost:81: connection refused';
    forwards.push({id: 'pf-1-40002', namespace: 'shop', pod: 'web-a', podPort: 81, localPort: 40002,
      started: '2024-05-01T10:00:00Z', error: reason});
    await page.evaluate(() => pollPf());
    await waitForStatus(page, 'port-forward :40002 → shop/web-a:81 failed: ' + reason);
    const chip = page.locator('.pf-chip.pf-failed');
    assert.equal(await chip.textContent(), ':40002→ shop/web-a:81failed: ' + reason + '×');
    assert.equal(await chip.locator('a').count(), 0);
    assert.equal(await chip.locator('.pf-stop').getAttribute('title'), 'dismiss');
    await shot(page, 'action-pf-failed');
    await page.evaluate(() => setMsg(''));
    await page.evaluate(() => pollPf());
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await page.textContent('#status-msg'), '', 'told once');
    s.set('/api/portforward/pf-1-40002', () => {
      forwards.splice(forwards.findIndex((f) => f.id === 'pf-1-40002'), 1);
      return {status: 200, body: {status: 'stopped', id: 'pf-1-40002'}};
    });
    await chip.locator('.pf-stop').click();
    await waitFor(async () => (await page.locator('.pf-chip.pf-failed').count()) === 0, {what: 'failed chip dismissed'});
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});

test('g hands the selected pod to the AI view', async () => {
  const {s, page} = await standinPage();
  try {
    await selectListedPod(page, 'shop', 'trio');
    await page.keyboard.press('g');
    assert.equal(await page.evaluate(() => state.view), 'assistant');
    assert.equal(await page.isVisible('#view-assistant'), true);
    assert.deepEqual(await page.evaluate(() => [state.ai.pod.namespace, state.ai.pod.name]), ['shop', 'trio']);

    // the question field has the focus; Escape leaves it so that keys switch views again
    assert.equal(await page.evaluate(() => document.activeElement.id), 'gemini-input');
    await page.keyboard.press('Escape');
    // no selection: the view opens about the whole cluster
    await page.keyboard.press('1');
    await page.evaluate(() => { state.search = 'nothing matches'; renderPods(); });
    await page.keyboard.press('g');
    assert.equal(await page.evaluate(() => state.view), 'assistant');
    assert.equal(await page.evaluate(() => state.ai.pod), null);
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});
