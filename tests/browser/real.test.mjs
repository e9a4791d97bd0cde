// The page on the real server and kubesim: the tables fill from a real cluster and follow
// its changes, a failing node list blanks the header figures, and contexts switch.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {launchBrowser, openPage, openDashboard, realBinaries, startReal, writeSimKubeconfig, waitFor, tableRows} from './support.mjs';

const bins = realBinaries();
const skip = bins ? false : 'BF_BINARY and KUBESIM_BINARY are not built';

let browser;
let real;
before(async () => {
  if (!bins) return;
  browser = await launchBrowser();
  real = await startReal({
    // contexts: two working ones and one whose cluster the file does not define
    prepareKubeconfig: (dir, kc) => writeSimKubeconfig(kc, path.join(dir, 'kc-page'),
        {'sim': 'kubesim', 'sim-two': 'kubesim', 'zz-broken': 'nowhere'}, 'sim'),
  });
});
after(async () => {
  if (real) await real.stop();
  if (browser) await browser.close();
});

async function realDashboard() {
  const page = await openPage(browser, real.url);
  await openDashboard(page);
  return page;
}

const podNames = async (page) => (await tableRows(page, 'pod-table')).map((r) => r[0] + '/' + r[1]);

test('tables fill from the cluster and follow its changes', {skip}, async () => {
  const page = await realDashboard();
  const served = await page.evaluate(() => fetch('/api/pods').then((r) => r.json()));
  assert.ok(served.length > 5, 'the fixture has pods');
  const names = await podNames(page);
  assert.equal(names.length, served.length);
  assert.ok(names.includes('shop/api-7d9f8b6c5-x2x4k'));
  assert.equal(await page.textContent('#pod-count'), served.length + ' pods');
  assert.equal(await page.textContent('#s-pods'), String(served.length));
  assert.equal(await page.textContent('#s-nodes'), '3');
  const crash = (await tableRows(page, 'pod-table')).find((r) => r[1] === 'api-7d9f8b6c5-q8w2n');
  assert.match(crash[9], /^CrashLoopBackOff: /);

  // An older failed run of the report CronJob and a new pod appear at the next refresh.
  await real.admin('POST', '/_sim/objects', {kind: 'List', items: [
    {apiVersion: 'batch/v1', kind: 'Job', metadata: {name: 'report-28920000', namespace: 'batch', creationTimestamp: '-26h',
      ownerReferences: [{apiVersion: 'batch/v1', kind: 'CronJob', name: 'report', controller: true}]},
    spec: {completions: 1}, status: {failed: 1, startTime: '-26h',
      conditions: [{type: 'Failed', status: 'True', reason: 'BackoffLimitExceeded', message: 'Job has reached the specified backoff limit'}]}},
    {apiVersion: 'v1', kind: 'Pod', metadata: {name: 'aaa-newcomer', namespace: 'default', creationTimestamp: '-1m'},
      spec: {nodeName: 'worker-1', containers: [{name: 'app', image: 'app:1'}]},
      status: {phase: 'Running', containerStatuses: [{name: 'app', ready: true, restartCount: 0, state: {running: {}}}]}},
  ]});
  await waitFor(async () => (await podNames(page)).includes('default/aaa-newcomer'), {timeout: 12000, what: 'timed refresh'});

  await page.click('a[data-view=jobs]');
  const jobNames = async () => (await tableRows(page, 'job-table')).map((r) => r[1]);
  await waitFor(async () => (await page.evaluate(() => state.jobs.length)) > 0, {what: 'jobs'});
  assert.ok((await jobNames()).includes('report-28930000'));
  assert.ok(!(await jobNames()).includes('report-28920000'), 'only the latest run of the CronJob');
  await page.check('#job-all-runs');
  assert.ok((await jobNames()).includes('report-28920000'));
  await page.check('#job-failed-only');
  assert.ok((await jobNames()).includes('report-28920000'));
  await page.uncheck('#job-all-runs');
  assert.ok(!(await jobNames()).includes('report-28920000'), 'the latest run did not fail');
  assert.ok((await jobNames()).includes('import-once'));

  await page.click('a[data-view=nodes]');
  await waitFor(async () => (await page.$$eval('.node-card', (l) => l.length)) === 3, {what: 'node cards'});
  assert.equal(await page.textContent('.node-card .node-name'), 'cp-1');
  await waitFor(() => page.$eval('#consolidation-card', (c) => !c.textContent.includes('analyzing')), {timeout: 5000, what: 'analysis'});
  assert.match(await page.textContent('#consolidation-card .badge'), /^(at floor|right-size to shrink|\d+ nodes? removable)$/);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a failing node list leaves the pod count and blanks the rest of the header', {skip}, async () => {
  const page = await realDashboard();
  try {
    assert.equal(await page.textContent('#s-nodes'), '3');
    await real.admin('POST', '/_sim/faults', {path: '/api/v1/nodes', method: 'GET', status: 500, message: 'nodes unavailable'});
    await page.click('#refresh-btn');
    await waitFor(async () => (await page.textContent('#s-nodes')) === '-', {what: 'blank figures'});
    assert.equal(await page.textContent('#s-cpu'), '-');
    assert.equal(await page.textContent('#s-mem'), '-');
    assert.notEqual(await page.textContent('#s-pods'), '-');
    assert.equal(await page.textContent('#node-summary'), 'no nodes');
    assert.match(await page.textContent('#refresh-meta'), /^refresh: \d/);
  } finally {
    await real.admin('DELETE', '/_sim/faults');
    await page.close();
  }
});

test('context switching on the real server', {skip}, async () => {
  const page = await realDashboard();
  try {
    await waitFor(async () => (await page.$$eval('#ctx-select option', (l) => l.length)) === 3, {what: 'contexts'});
    assert.equal(await page.inputValue('#ctx-select'), 'sim');

    await page.selectOption('#ctx-select', 'sim-two');
    await waitFor(async () => (await page.textContent('#status-msg')) === 'context: sim-two', {what: 'switch'});
    await waitFor(async () => (await tableRows(page, 'pod-table')).length > 0, {what: 'rows after the switch'});
    assert.equal(await page.inputValue('#ctx-select'), 'sim-two');

    await page.selectOption('#ctx-select', 'zz-broken');
    await waitFor(async () => (await page.textContent('#status-msg')).startsWith('context switch failed: '), {what: 'failure'});
    await waitFor(async () => (await page.inputValue('#ctx-select')) === 'sim-two', {what: 'drop-down back on the real context'});
    const listed = await page.evaluate(() => fetch('/api/contexts').then((r) => r.json()));
    assert.equal(listed.current, 'sim-two');

    await page.selectOption('#ctx-select', 'sim');
    await waitFor(async () => (await page.textContent('#status-msg')) === 'context: sim', {what: 'switch back'});
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});
