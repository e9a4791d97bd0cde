// A context switch while the old cluster's pod list is still on its way, on the real server
// with two kubesims: the old cluster's rows never come back.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {launchBrowser, openPage, openDashboard, realBinaries, startReal, startSim, writeMultiSimKubeconfig,
  waitFor, tableRows} from './support.mjs';

const bins = realBinaries();
const skip = bins ? false : 'BF_BINARY and KUBESIM_BINARY are not built';

let browser;
let second;
let real;
before(async () => {
  if (!bins) return;
  browser = await launchBrowser();
  second = await startSim({fixture: 'tests/fixtures/demo.yaml'});
  real = await startReal({
    prepareKubeconfig: (dir, kc) => writeMultiSimKubeconfig(path.join(dir, 'kc-two'),
        {'old': kc, 'new': second.kubeconfig}, 'old'),
  });
});
after(async () => {
  if (real) await real.stop();
  if (second) await second.stop();
  if (browser) await browser.close();
});

// Long enough that the switch finishes first even on a loaded machine.
const SLOW_MS = 6000;

test('a slow pod list of the old cluster is dropped after a switch', {skip}, async () => {
  const page = await openPage(browser, real.url);
  try {
    await openDashboard(page);
    const names = async () => (await tableRows(page, 'pod-table')).map((r) => r[0] + '/' + r[1]);
    const oldNames = await names();
    assert.ok(oldNames.includes('shop/api-7d9f8b6c5-x2x4k'), 'the old cluster is listed');

    await real.admin('POST', '/_sim/faults', {path: '/api/v1/pods', method: 'GET', status: 0, delayMs: SLOW_MS});
    await real.admin('DELETE', '/_sim/requests');
    await page.click('#refresh-btn');
    await waitFor(async () => ((await real.admin('GET', '/_sim/requests'))['/api/v1/pods'] || 0) > 0,
        {what: 'the old cluster asked for its pods'});
    const asked = Date.now();
    assert.equal(await page.textContent('#refresh-meta'), 'refresh: loading');

    await page.selectOption('#ctx-select', 'new');
    await waitFor(async () => (await page.textContent('#status-msg')) === 'context: new', {what: 'switched'});
    await waitFor(async () => (await names()).some((n) => n.startsWith('shop/storefront-')), {what: 'new cluster rows'});
    assert.ok(Date.now() - asked < SLOW_MS, 'the switch was done while the old answer was pending');

    // Watch the table until well after the old answer was due. (Pods both clusters have
    // don't tell them apart.)
    const fresh = new Set(await names());
    const stale = new Set(oldNames.filter((n) => !fresh.has(n)));
    assert.ok(stale.has('shop/api-7d9f8b6c5-x2x4k'));
    while (Date.now() - asked < SLOW_MS + 1500) {
      const now = await names();
      assert.deepEqual(now.filter((n) => stale.has(n)), [], 'no row of the old cluster');
      assert.ok(now.length > 0, 'the new cluster stays listed');
      await page.waitForTimeout(100);
    }
    assert.ok(!(await page.evaluate(() => state.pods.some((p) => p.name === 'api-7d9f8b6c5-x2x4k'))));
    assert.match(await page.textContent('#refresh-meta'), /^refresh: \d/);
    assert.equal(await page.textContent('#status-msg'), 'context: new');
    assert.deepEqual(page.errors, []);
  } finally {
    await real.admin('DELETE', '/_sim/faults');
    await page.close();
  }
});
