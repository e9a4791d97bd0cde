// Jobs view against the stand-in: the latest-run collapse and its controls.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {startStandin, launchBrowser, openPage, openDashboard, waitRefreshed, job, waitFor, tableRows, shot} from './support.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// Five runs of one CronJob (the newest succeeded, an older one failed), two standalone Jobs.
const JOBS = [
  job({namespace: 'batch', name: 'export-once', created: 50, deadline: 90}),
  job({namespace: 'batch', name: 'import-once', status: 'Failed', created: 40, completions: '0/1',
    message: 'BackoffLimitExceeded: Job has reached the specified backoff limit'}),
  ...[1, 2, 3, 4, 5].map((i) => job({namespace: 'batch', name: 'report-' + i, created: [300, 100, 500, 200, 400][i - 1],
    ownerKind: 'CronJob', ownerName: 'report', status: i === 2 ? 'Failed' : 'Complete'})),
  job({namespace: 'ops', name: 'sync-1', ownerKind: 'CronJob', ownerName: 'sync', created: 9, status: 'Running'}),
];

test('jobs collapse to their latest run', async () => {
  const s = await startStandin({'/api/jobs': JOBS, '/api/namespaces': ['batch', 'ops']});
  const page = await openPage(browser, s.url);
  try {
    await openDashboard(page);
    await page.click('a[data-view=jobs]');
    await waitFor(async () => (await tableRows(page, 'job-table')).length > 0, {what: 'job rows'});
    const rows = await tableRows(page, 'job-table');
    assert.deepEqual(rows.map((r) => r[1]), ['export-once', 'import-once', 'report-3', 'sync-1']);
    assert.deepEqual(rows[0], ['batch', 'export-once', '1/1', 'Complete', '10s', '1.5m', '1h', '-', '']);
    assert.deepEqual(rows[2].slice(7), ['CronJob report', '']);
    assert.equal(await page.textContent('#job-count'), '4 jobs · latest run per job');
    const titles = await page.$$eval('#job-table tbody tr td:nth-child(6)', (l) => l.map((td) => td.title));
    assert.deepEqual(titles, ['time budget: 1.5m', 'no deadline set', 'no deadline set', 'no deadline set']);
    assert.equal(await page.getAttribute('#job-table th:nth-child(6)', 'title'),
        'time budget allocated to the job (activeDeadlineSeconds)');
    const classes = await page.$$eval('#job-table .status', (l) => l.map((e) => e.classList[1]));
    assert.deepEqual(classes, ['status-done', 'status-err', 'status-done', 'status-ok']);
    await shot(page, 'jobs');

    // failed only sees latest runs: report's failed run is older than its success
    await page.check('#job-failed-only');
    assert.deepEqual((await tableRows(page, 'job-table')).map((r) => r[1]), ['import-once']);
    assert.equal(await page.textContent('#job-count'), '1 job · latest run per job');
    await page.check('#job-all-runs');
    assert.deepEqual((await tableRows(page, 'job-table')).map((r) => r[1]), ['import-once', 'report-2']);
    await page.uncheck('#job-failed-only');
    assert.equal(await page.textContent('#job-count'), '8 jobs · all runs');

    await page.fill('#job-search', 'SYNC');
    assert.deepEqual((await tableRows(page, 'job-table')).map((r) => r[1]), ['sync-1']);
    await page.fill('#job-search', '');
    await page.click('#job-ns-ms .ms-btn');
    await page.check('#job-ns-ms .ms-list input[value=ops]');
    assert.deepEqual((await tableRows(page, 'job-table')).map((r) => r[1]), ['sync-1']);

    // In the Jobs view r does nothing and 2 opens the Nodes view. Pods requests count
    // refreshes; the keys are pressed right after a timed refresh, well before the next.
    await page.mouse.click(700, 600);
    const seen = s.hits['/api/pods'];
    await waitFor(() => s.hits['/api/pods'] > seen, {timeout: 8000, what: 'timed refresh'});
    await waitRefreshed(page);
    const timed = s.hits['/api/pods'];
    await page.keyboard.press('r');
    await page.waitForTimeout(300);
    assert.equal(s.hits['/api/pods'], timed, 'r does nothing in the Jobs view');
    assert.equal(await page.evaluate(() => state.view), 'jobs');
    await page.keyboard.press('2');
    assert.equal(await page.evaluate(() => state.view), 'nodes');
    await page.keyboard.press('1');
    await page.keyboard.press('r');
    await waitFor(() => s.hits['/api/pods'] === timed + 1, {timeout: 1000, what: 'r does refresh in the Pods view'});
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});
