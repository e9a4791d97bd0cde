// The live cache on the page: the header's stale notice follows the answers' stale
// header, and a change notice from the stream refreshes at once, not at the next tick.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {STREAM, startStandin, launchBrowser, openPage, openDashboard, waitFor, tableRows, pod} from './support.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const names = async (page) => (await tableRows(page, 'pod-table')).map((r) => r[1]);

test('the header shows "stale since" while answers carry the stale header and hides it after', async () => {
  let since = '';
  const s = await startStandin({
    '/api/pods': () => ({status: 200, body: [pod({name: 'web-a'})],
      headers: since ? {'X-Brackenfold-Stale-Since': since} : {}}),
  });
  const page = await openPage(browser, s.url);
  try {
    await openDashboard(page);
    assert.equal(await page.$eval('#stale', (e) => e.hidden), true, 'fresh at first');

    since = '2024-05-01T10:11:12Z';
    await page.evaluate(() => refresh());
    await waitFor(() => page.$eval('#stale', (e) => !e.hidden), {what: 'the stale notice'});
    // The moment in the browser's own time zone, as the clock shows it.
    const want = await page.evaluate((t) => {
      const d = new Date(t);
      const two = (n) => String(n).padStart(2, '0');
      return 'stale since ' + two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
    }, since);
    assert.equal(await page.textContent('#stale'), want);
    assert.match(want, /^stale since \d\d:\d\d:\d\d$/);
    // In the warning colour.
    const [colour, warn] = await page.$eval('#stale', (e) => {
      const probe = document.createElement('span');
      probe.style.color = 'var(--yellow)';
      document.body.append(probe);
      const w = getComputedStyle(probe).color;
      probe.remove();
      return [getComputedStyle(e).color, w];
    });
    assert.equal(colour, warn);
    // The rows are still shown while stale.
    assert.deepEqual(await names(page), ['web-a']);

    since = '';
    await page.evaluate(() => refresh());
    await waitFor(() => page.$eval('#stale', (e) => e.hidden), {what: 'the notice to go'});
    assert.equal(await page.textContent('#stale'), '');
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
    await s.stop();
  }
});

test('a "changed" notice for pods refreshes the Pods view at once', async () => {
  let rows = [pod({name: 'web-a'})];
  const s = await startStandin({'/api/pods': () => rows, '/api/stream': STREAM});
  const page = await openPage(browser, s.url);
  try {
    await openDashboard(page);
    await waitFor(() => s.streams.size > 0, {what: 'the page to follow the stream'});
    assert.deepEqual(await names(page), ['web-a']);
    // Just after a tick's refresh, so the next tick is ~5 s away.
    const hits = s.hits['/api/pods'];
    await waitFor(() => s.hits['/api/pods'] > hits, {what: 'a timer refresh', timeout: 8000, interval: 20});
    rows = [pod({name: 'web-a'}), pod({name: 'web-b'})];
    const t0 = Date.now();
    s.emit('changed', {resource: 'pods'});
    await waitFor(async () => (await names(page)).includes('web-b'), {what: 'the new row', timeout: 3000, interval: 20});
    assert.ok(Date.now() - t0 < 3000);

    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
    await s.stop();
  }
});
