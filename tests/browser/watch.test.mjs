// The page on a server keeping the live cache (-watch): a change reaches the Pods view
// through the change stream, and a broken watch shows "stale since" until it recovers.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {launchBrowser, openPage, openDashboard, realBinaries, startReal, waitFor, tableRows} from './support.mjs';

const bins = realBinaries();
const skip = bins ? false : 'BF_BINARY and KUBESIM_BINARY are not built';

let browser;
let real;
before(async () => {
  if (!bins) return;
  browser = await launchBrowser();
  real = await startReal({args: ['-watch']});
});
after(async () => {
  if (real) await real.stop();
  if (browser) await browser.close();
});

const podNames = async (page) => (await tableRows(page, 'pod-table')).map((r) => r[0] + '/' + r[1]);

test('a change arrives over the stream; a broken watch shows stale since', {skip}, async () => {
  // Every list watched: the page's answers come from the cache from here on.
  await waitFor(async () => (await real.admin('GET', '/_sim/watches')).open >= 5, {timeout: 20000, what: 'watches'});
  const page = await openPage(browser, real.url);
  await openDashboard(page);
  assert.equal(await page.isHidden('#stale'), true);

  // The stream refreshes the view: the pod shows before the 5-s timer would matter twice.
  const streamed = page.evaluate(() => new Promise((resolve) => {
    const es = new EventSource('/api/stream');
    es.addEventListener('changed', (e) => { es.close(); resolve(JSON.parse(e.data)); });
  }));
  await real.admin('POST', '/_sim/objects', {apiVersion: 'v1', kind: 'Pod',
    metadata: {name: 'aaa-live', namespace: 'default', creationTimestamp: '-1m'},
    spec: {nodeName: 'worker-1', containers: [{name: 'app', image: 'app:1'}]},
    status: {phase: 'Running', containerStatuses: [{name: 'app', ready: true, restartCount: 0}]}});
  assert.deepEqual(await streamed, {resource: 'pods'});
  await waitFor(async () => (await podNames(page)).includes('default/aaa-live'), {timeout: 8000, what: 'pushed pod'});

  // The pod list and its watch fail: the header says since when the rows are old.
  await real.admin('POST', '/_sim/faults', {path: '/api/v1/pods', method: 'GET', status: 500});
  await real.admin('DELETE', '/_sim/watches');
  await waitFor(async () => /^stale since \d\d:\d\d:\d\d$/.test(await page.textContent('#stale')),
      {timeout: 20000, what: 'stale notice'});
  assert.equal(await page.isVisible('#stale'), true);
  const color = await page.$eval('#stale', (e) => getComputedStyle(e).color);
  const warn = await page.evaluate(() => {
    const probe = document.createElement('span');
    probe.className = 'status-warn';
    document.body.append(probe);
    const c = getComputedStyle(probe).color;
    probe.remove();
    return c;
  });
  assert.equal(color, warn);
  assert.ok((await podNames(page)).includes('default/aaa-live'), 'the last known rows stay');

  await real.admin('DELETE', '/_sim/faults');
  await waitFor(() => page.isHidden('#stale'), {timeout: 25000, what: 'fresh again'});
  assert.deepEqual(page.errors, []);
  await page.close();
});
