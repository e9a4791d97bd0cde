// Read-only mode in the page: the header says so, and no action the server would refuse
// is offered (keys do nothing, buttons are gone); reads still work.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {startReal, realBinaries, launchBrowser, openPage, openDashboard, selectListedPod, waitFor, shot}
  from './support.mjs';

const bins = realBinaries();
const skipReal = bins ? false : 'BF_BINARY and KUBESIM_BINARY are not built';

let browser;
let real = null;
before(async () => { browser = await launchBrowser(); });
after(async () => {
  if (real) await real.stop();
  await browser.close();
});

test('a read-only server: badge, no write actions, reads still work', {skip: skipReal}, async () => {
  real = await startReal({args: ['-read-only']});
  const page = await openPage(browser, real.url);
  try {
    await openDashboard(page);
    await waitFor(() => page.isVisible('#mode-badge'), {what: 'read-only badge'});
    assert.equal((await page.textContent('#mode-badge')).trim(), 'read-only');
    await shot(page, 'readonly-header');

    // The shortcut hints for delete, shell and port forward are gone; the reads stay.
    const hints = await page.$$eval('.hint div', (ds) => ds.filter((d) => d.offsetParent !== null).map((d) => d.textContent));
    assert.ok(hints.some((t) => t.includes('logs')), hints.join('|'));
    for (const gone of ['delete', 'shell', 'port-fwd']) assert.ok(!hints.some((t) => t.includes(gone)), gone);

    // The keys of those actions open nothing and send nothing.
    const writes = [];
    page.on('request', (r) => {
      if (r.method() !== 'GET' || r.url().includes('/api/shell')) writes.push(r.method() + ' ' + r.url());
    });
    await selectListedPod(page, 'shop', 'db-0');
    for (const key of ['x', 's', 'f']) {
      await page.keyboard.press(key);
      for (const dialog of ['#confirm', '#shell-modal', '#pf-modal', '#container-modal']) {
        assert.equal(await page.isVisible(dialog), false, key + ' opened ' + dialog);
      }
    }
    await page.keyboard.press('y');
    await waitFor(() => page.isVisible('#modal'), {what: 'yaml viewer'});
    await page.keyboard.press('Escape');

    // Traffic: no probe, no load test to start.
    await page.evaluate(() => switchView('traffic'));
    await waitFor(() => page.isVisible('#view-traffic'), {what: 'traffic view'});
    assert.equal(await page.isVisible('#pb-run'), false);
    assert.equal(await page.isVisible('#lt-run'), false);
    await shot(page, 'readonly-traffic');
    assert.deepEqual(writes, []);
  } finally {
    await page.close();
  }
});
