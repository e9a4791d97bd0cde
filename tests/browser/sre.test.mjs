// The SRE console on the real server, whose proxy talks to a stand-in control plane here:
// the overview, incidents with diagnose and propose, the remediation queue with approve,
// reject and the automation switch, load errors, and the unconnected console.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {createServer} from 'node:http';
import {launchBrowser, openPage, realBinaries, startReal, waitFor, tableRows, openDashboard, shot} from './support.mjs';

const bins = realBinaries();
const skip = bins ? false : 'BF_BINARY and KUBESIM_BINARY are not built';

const XSS = '<img src=x onerror="window.__xss=1">';

// A control plane with a little state: the pause switch and the proposals' fate.
function controlPlane() {
  const cp = {seen: [], paused: false, answers: {}};
  const json = (status, body) => ({status, body: JSON.stringify(body)});
  const routes = {
    'GET /api/v1/stats': () => json(200, {
      clusters: {connected: 2, total: 3},
      incidents: {byStatus: {open: 4}, openBySeverity: {high: 1, medium: 2},
        openByType: {NodeNotReady: 1, CrashLoopBackOff: 2, OOMKilled: 1}},
      proposals: {byStatus: {proposed: 1, executed: 5, failed: 0, blocked: 1}},
      policy: {paused: cp.paused, mode: 'supervised'},
    }),
    'GET /api/v1/incidents': () => json(200, {incidents: [
      {id: 'inc 1', severity: 'HIGH', type: 'CrashLoopBackOff', workload: 'api', namespace: 'shop',
        title: 'api keeps crashing', occurrences: 7, firstSeen: '2026-03-05T07:08:00Z', lastSeen: 'garbage', status: 'open'},
      {id: 'inc-2', severity: 'medium', type: 'ImagePullBackOff', workload: XSS, namespace: 'web',
        title: XSS, occurrences: 1, status: 'open'},
      {id: 'inc-3', severity: 'low', type: 'NodeNotReady', workload: 'crashy-agent', namespace: 'kube-system',
        title: 'node gone', status: 'resolved'},
    ]}),
    'POST /api/v1/incidents/inc%201/diagnose': () => json(200, {
      source: 'llm', model: 'm-1', promptVersion: 'v3', summary: 'container exits with 1 ' + XSS,
      confidence: 'high', latencyMs: 900, observedFacts: ['exit code 1'],
      hypotheses: [{confidence: 'high', cause: 'bad config', supporting: ['log says so'], contradicting: []}],
      recommendedActionable: true, recommendedAction: 'rollback',
      recommendedTarget: {kind: 'Deployment', namespace: 'shop', name: 'api'},
      risks: ['brief outage'], verificationCriteria: ['no restarts for 10m'], rollback: 'redeploy',
    }),
    'POST /api/v1/incidents/inc-2/diagnose': () => json(500, {error: 'model quota exhausted'}),
    'POST /api/v1/incidents/inc%201/propose': () => json(200, {status: 'proposed'}),
    'GET /api/v1/policy': () => json(200, {mode: 'supervised', paused: cp.paused}),
    'POST /api/v1/policy/pause': () => {
      cp.paused = true;
      return json(200, {paused: true});
    },
    'POST /api/v1/policy/resume': () => {
      cp.paused = false;
      return json(200, {paused: false});
    },
    'GET /api/v1/proposals': () => json(200, {proposals: [
      {id: 'p1', status: 'proposed', action: 'restart', target: {kind: 'Deployment', namespace: 'shop', name: 'api'},
        riskClass: 'low', rationale: 'restarts help\nsecond line'},
      {id: 'p2', status: 'executed', action: 'scale', target: {kind: 'Deployment', name: 'web'},
        riskClass: 'medium', execution: {success: true, dryRun: true}},
      {id: 'p3', status: 'blocked', action: 'delete_pod', target: {kind: 'Pod', namespace: 'a', name: 'b'},
        riskClass: 'high', decision: {reasons: ['automation paused', 'outside window']}},
      {id: 'p4', status: 'failed', action: 'rollback', riskClass: 'critical',
        execution: {success: false, error: 'forbidden'}},
    ]}),
    'POST /api/v1/proposals/p1/approve': () => json(200, {status: 'approved'}),
    'POST /api/v1/proposals/p1/reject': () => json(409, {error: 'already decided'}),
  };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const u = new URL(req.url, 'http://127.0.0.1');
      const key = req.method + ' ' + u.pathname;
      cp.seen.push({key, query: u.search, body, auth: req.headers.authorization});
      const route = cp.answers[key] || routes[key];
      const a = route ? route() : json(404, {error: 'no such thing'});
      res.writeHead(a.status, {'Content-Type': a.type || 'application/json'});
      res.end(a.body);
    });
  });
  cp.start = () => new Promise((ok) => server.listen(0, '127.0.0.1', () => {
    cp.url = 'http://127.0.0.1:' + server.address().port;
    ok(cp);
  }));
  cp.stop = () => new Promise((ok) => {
    server.closeAllConnections();
    server.close(ok);
  });
  cp.count = (key) => cp.seen.filter((s) => s.key === key).length;
  return cp;
}

let browser;
let cp;
let real;
let bare;
before(async () => {
  if (!bins) return;
  browser = await launchBrowser();
  cp = await controlPlane().start();
  real = await startReal({env: {CONTROLPLANE_URL: cp.url + '/', CONTROLPLANE_ADMIN_TOKEN: 'cp-token', SRE_TENANT_ID: 'acme'}});
  bare = await startReal({env: {CONTROLPLANE_URL: '', CONTROLPLANE_ADMIN_TOKEN: '', SRE_TENANT_ID: ''}});
});
after(async () => {
  if (real) await real.stop();
  if (bare) await bare.stop();
  if (cp) await cp.stop();
  if (browser) await browser.close();
});

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const footer = (page) => text(page, '#status-msg');

async function open(server, hash) {
  const page = await openPage(browser, server.url);
  page.sreRequests = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/sre/')) page.sreRequests.push(r.method() + ' ' + new URL(r.url()).pathname);
  });
  await openDashboard(page, {hash});
  return page;
}

async function goTo(page, view) {
  await page.click(`.nav-link[data-view="${view}"]`);
}

test('overview figures and the three entries', {skip}, async () => {
  const page = await open(real, '');
  await waitFor(() => page.$eval('.nav-link[data-view="incidents"]', (a) => !a.hidden), {what: 'entries shown'});
  await goTo(page, 'sre-overview');
  await waitFor(async () => (await text(page, '#sre-ov-meta')) === 'tenant acme', {what: 'overview'});
  assert.equal(await text(page, '#sre-ov-title'), 'vorrendal - overview');
  const cards = await page.$$eval('.sre-card', (cs) => cs.map((c) => [...c.querySelectorAll('.sre-row')]
      .map((r) => r.textContent + ':' + (r.querySelector('.sre-row-val > *').className || '')).join('|')));
  assert.deepEqual(cards, [
    'connected2:sre-green|registered3:|remediationsupervised:sre-badge sre-green',
    'total open4:sre-red|high1:sre-red|medium2:sre-yellow',
    'proposed1:sre-yellow|executed5:sre-green|failed0:|blocked1:',
  ]);
  const types = await page.$$eval('.sre-type', (ts) => ts.map((t) => t.textContent + ':' + t.querySelector('i').className));
  assert.deepEqual(types, ['CrashLoopBackOff2:sre-dot sre-dot-red', 'NodeNotReady1:sre-dot sre-dot-yellow',
    'OOMKilled1:sre-dot sre-dot-red']);
  await shot(page, 'sre-overview');
  // The token stays on the server; the tenant is the server's.
  const up = cp.seen.find((s) => s.key === 'GET /api/v1/stats');
  assert.equal(up.auth, 'Bearer cp-token');
  assert.equal(up.query, '?tenantId=acme');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('incidents: filter, rows as text, diagnose and propose', {skip}, async () => {
  const page = await open(real, '#incidents');
  await waitFor(async () => (await text(page, '#sre-inc-meta')) === 'tenant acme', {what: 'incidents'});
  assert.equal(cp.seen.filter((s) => s.key === 'GET /api/v1/incidents').at(-1).query, '?status=open&tenantId=acme');
  let rows = await tableRows(page, 'sre-inc-table');
  assert.equal(rows.length, 3);
  assert.deepEqual(rows[0].slice(0, 5), ['high', 'CrashLoopBackOff', 'api', 'shop', '7']);
  assert.match(rows[0][5], /^Mar 5, /);
  assert.equal(rows[0][6], '-');
  assert.equal(rows[1][2], XSS);
  assert.equal(rows[2][3], 'kube-system');
  await shot(page, 'sre-incidents');
  // Markup from the control plane stays text.
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.$$eval('#sre-inc-table img', (i) => i.length), 0);

  await page.fill('#sre-inc-search', 'CRASH');
  rows = await tableRows(page, 'sre-inc-table');
  assert.deepEqual(rows.map((r) => r[1]), ['CrashLoopBackOff', 'NodeNotReady']);
  await page.fill('#sre-inc-search', 'nothing like it');
  assert.deepEqual(await tableRows(page, 'sre-inc-table'), [['no incidents']]);
  await page.fill('#sre-inc-search', '');

  await page.selectOption('#sre-inc-status', '');
  await waitFor(() => cp.seen.at(-1).key === 'GET /api/v1/incidents' && cp.seen.at(-1).query === '?tenantId=acme',
      {what: 'all incidents'});

  // A row opens its JSON; its buttons don't.
  await page.click('#sre-inc-table tbody tr:nth-child(1) td:nth-child(2)');
  assert.equal(await text(page, '#modal-title'), 'incident · CrashLoopBackOff');
  assert.equal(JSON.parse(await text(page, '#modal-body')).id, 'inc 1');
  await page.click('#modal-close');

  await page.click('#sre-inc-table tbody tr:nth-child(1) button:has-text("diagnose")');
  await waitFor(() => page.$eval('#modal', (m) => !m.hidden), {what: 'analysis'});
  assert.equal(await text(page, '#modal-title'), 'root-cause analysis');
  const report = await text(page, '#modal-body');
  assert.match(report, /^SUMMARY\n {2}container exits with 1 <img src=x onerror="window.__xss=1">\n\nSOURCE: AI \(m-1, v3\) {3}CONFIDENCE: HIGH {3}\(900 ms\)/);
  assert.match(report, /action: rollback → Deployment\/shop\/api/);
  await page.click('#modal-close');
  assert.equal(await text(page, '#sre-inc-table tbody tr:nth-child(1) button'), 'diagnose');

  await page.click('#sre-inc-table tbody tr:nth-child(2) button:has-text("diagnose")');
  await waitFor(async () => (await footer(page)) === 'diagnose failed: model quota exhausted', {what: 'diagnose error'});
  assert.equal(await page.$eval('#modal', (m) => m.hidden), true);

  const before = cp.count('POST /api/v1/incidents/inc%201/propose');
  await page.click('#sre-inc-table tbody tr:nth-child(1) button:has-text("propose")');
  await waitFor(async () => (await footer(page)) === 'proposal created (proposed) - see remediation', {what: 'proposal'});
  assert.equal(cp.count('POST /api/v1/incidents/inc%201/propose'), before + 1);
  await waitFor(() => page.evaluate(() => state.view === 'remediation'), {what: 'remediation view'});
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('remediation: results, approve, reject, the automation switch', {skip}, async () => {
  cp.paused = false;
  const page = await open(real, '#remediation');
  await waitFor(async () => (await tableRows(page, 'sre-prop-table')).length === 4, {what: 'proposals'});
  assert.equal(await text(page, '#sre-policy-meta'), 'mode supervised');
  const rows = await tableRows(page, 'sre-prop-table');
  assert.deepEqual(rows.map((r) => r[0]), ['proposed', 'executed', 'blocked', 'failed']);
  assert.deepEqual(rows[0].slice(1, 5), ['restart', 'Deployment/shop/api', 'low', 'restarts help…']);
  assert.equal(rows[0][6], 'approvereject');
  assert.deepEqual(rows[1].slice(2), ['Deployment//web', 'medium', '-', 'ok (dry-run)', '']);
  assert.equal(rows[2][5], 'automation paused; outside window');
  await shot(page, 'sre-remediation');
  assert.equal(rows[3][5], 'failedforbidden');
  assert.equal(await page.$eval('#sre-prop-table tbody tr:nth-child(1) td:nth-child(5)', (td) => td.title),
      'restarts help\nsecond line');

  await page.click('#sre-prop-table tbody tr:nth-child(1) button:has-text("approve")');
  await waitFor(async () => (await footer(page)) === 'proposal approved', {what: 'approve'});
  const approve = cp.seen.find((s) => s.key === 'POST /api/v1/proposals/p1/approve');
  assert.equal(approve.body, '{}');
  await page.click('#sre-prop-table tbody tr:nth-child(1) button:has-text("reject")');
  await waitFor(async () => (await footer(page)) === 'could not reject: already decided', {what: 'reject'});
  assert.deepEqual(JSON.parse(cp.seen.find((s) => s.key === 'POST /api/v1/proposals/p1/reject').body),
      {reason: 'rejected from dashboard'});

  const btn = '#sre-pause-btn';
  assert.equal(await text(page, btn), 'pause automation');
  assert.equal(await page.$eval(btn, (b) => b.classList.contains('danger')), true);
  await page.click(btn);
  await waitFor(async () => (await text(page, btn)) === 'resume automation', {what: 'paused'});
  assert.equal(await footer(page), 'automation paused');
  assert.equal(await text(page, '#sre-policy-meta'), 'mode supervised · PAUSED');
  assert.equal(await page.$eval(btn, (b) => b.classList.contains('danger')), false);
  await page.click(btn);
  await waitFor(async () => (await text(page, btn)) === 'pause automation', {what: 'resumed'});
  assert.equal(await footer(page), 'automation resumed');
  assert.equal(await page.$eval(btn, (b) => b.classList.contains('danger')), true);
  assert.equal(cp.count('POST /api/v1/policy/resume'), 1);

  await page.selectOption('#sre-prop-status', 'blocked');
  await waitFor(() => cp.seen.at(-1).key === 'GET /api/v1/proposals' && cp.seen.at(-1).query === '?status=blocked&tenantId=acme',
      {what: 'filtered proposals'});

  await page.click('#sre-prop-table tbody tr:nth-child(2) td:nth-child(2)');
  assert.equal(await text(page, '#modal-title'), 'proposal · scale');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('failed loads show a red notice with the error text', {skip}, async () => {
  cp.answers['GET /api/v1/stats'] = () => ({status: 403, body: JSON.stringify({error: 'tenant suspended'})});
  cp.answers['GET /api/v1/incidents'] = () => ({status: 500, body: '<html>oops</html>', type: 'text/html'});
  try {
    const page = await open(real, '#sre-overview');
    await waitFor(() => page.$eval('#sre-ov-notice', (n) => !n.hidden), {what: 'overview notice'});
    assert.equal(await text(page, '#sre-ov-notice'), 'could not load overview: tenant suspended');
    assert.equal(await page.$eval('#sre-ov-notice', (n) => n.className), 'sre-notice sre-notice-err');
    assert.equal(await page.$$eval('.sre-card', (c) => c.length), 0);
    await goTo(page, 'incidents');
    await waitFor(() => page.$eval('#sre-inc-notice', (n) => !n.hidden), {what: 'incidents notice'});
    assert.equal(await text(page, '#sre-inc-notice'), 'could not load incidents: 500');
    assert.equal(await page.$eval('#sre-inc-wrap', (w) => w.hidden), true);
    await page.context().close();
  } finally {
    delete cp.answers['GET /api/v1/stats'];
    delete cp.answers['GET /api/v1/incidents'];
  }
});

test('unconnected console: entries hidden, views show how to connect, nothing else asked', {skip}, async () => {
  const page = await open(bare, '#incidents');
  await waitFor(() => page.$eval('#sre-inc-notice', (n) => !n.hidden), {what: 'notice'});
  const notice = 'SRE control plane is not configured. Launch the dashboard with CONTROLPLANE_URL, ' +
    'CONTROLPLANE_ADMIN_TOKEN and SRE_TENANT_ID set to connect to your Vorrendal control plane.';
  assert.equal(await text(page, '#sre-inc-notice'), notice);
  await shot(page, 'sre-not-configured');
  assert.equal(await page.$eval('#sre-inc-notice', (n) => n.className), 'sre-notice sre-notice-warn');
  assert.deepEqual(await page.$$eval('.nav-sre', (as) => as.map((a) => a.hidden)), [true, true, true]);
  await page.evaluate(() => switchView('remediation'));
  await waitFor(() => page.$eval('#sre-prop-notice', (n) => !n.hidden), {what: 'remediation notice'});
  await page.evaluate(() => switchView('sre-overview'));
  await waitFor(() => page.$eval('#sre-ov-notice', (n) => !n.hidden), {what: 'overview notice'});
  assert.equal(await text(page, '#sre-ov-notice'), notice);
  // Asked once, and nothing else.
  assert.deepEqual(page.sreRequests, ['GET /api/sre/config']);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
