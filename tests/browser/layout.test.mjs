// The frame at common screen widths, on the demo cluster: nothing in the header overlaps,
// no header, status or number cell is cut, MESSAGE takes the room left over, and a cut
// text shows whole on hover.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, openPage, openDashboard, pod, startReal, startStandin, realBinaries, tableRows, waitFor, shot,
} from './support.mjs';

let browser;
let real;
const skip = realBinaries() ? false : 'BF_BINARY and KUBESIM_BINARY are not set';

before(async () => {
  browser = await launchBrowser();
  if (skip) return;
  real = await startReal({fixture: 'tests/fixtures/demo.yaml'});
});
after(async () => {
  if (browser) await browser.close();
  if (real) await real.stop();
});

// Boxes of the header's parts, and the pairs of them that overlap.
function headerOverlaps(page) {
  return page.evaluate(() => {
    const parts = [...document.querySelectorAll('#topbar .brand, #topbar .ctx, #topbar .fig, #refresh-meta, #refresh-btn')]
        .filter((e) => e.offsetParent !== null);
    const boxes = parts.map((e) => ({name: e.id || e.textContent.trim().split(/\s+/)[0], r: e.getBoundingClientRect()}));
    const out = [];
    for (let i = 0; i < boxes.length; i++) {
      const a = boxes[i].r;
      if (a.right > window.innerWidth + 0.5) out.push(boxes[i].name + ' leaves the window');
      for (let j = i + 1; j < boxes.length; j++) {
        const b = boxes[j].r;
        if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom && b.top < a.bottom) {
          out.push(boxes[i].name + ' overlaps ' + boxes[j].name);
        }
      }
    }
    return out;
  });
}

// Cells of the named columns whose content is wider than the cell shows.
function clippedCells(page, tableId, heads) {
  return page.evaluate(({tableId, heads}) => {
    const table = document.getElementById(tableId);
    const names = [...table.tHead.rows[0].cells].map((th) => th.firstChild.textContent.trim());
    const out = [];
    for (const th of table.tHead.rows[0].cells) {
      const label = th.firstChild;
      const range = document.createRange();
      range.selectNodeContents(label);
      if (range.getBoundingClientRect().width > th.clientWidth - 2) out.push('header ' + label.textContent);
    }
    for (const head of heads) {
      const i = names.indexOf(head);
      for (const tr of table.tBodies[0].rows) {
        if (tr.classList.contains('spacer')) continue;
        const td = tr.cells[i];
        if (td.scrollWidth > td.clientWidth) out.push(head + ' ' + td.textContent);
      }
    }
    return out;
  }, {tableId, heads});
}

function columnWidths(page, tableId) {
  return page.$$eval(`#${tableId} thead th`, (l) => Object.fromEntries(
      l.map((th) => [th.firstChild.textContent.trim(), th.getBoundingClientRect().width])));
}

for (const width of [1024, 1440, 1920]) {
  test(`the frame reads well at ${width} px`, {skip}, async () => {
    const page = await openPage(browser, real.url, {width, height: 800});
    try {
      await openDashboard(page);
      await shot(page, `layout-pods-${width}`);
      assert.deepEqual(await headerOverlaps(page), []);
      assert.deepEqual(await clippedCells(page, 'pod-table', ['READY', 'STATUS', 'RESTARTS', 'CPU', 'MEM', 'AGE']), []);

      const pods = await columnWidths(page, 'pod-table');
      const wrap = await page.$eval('#pod-wrap', (e) => e.clientWidth);
      const total = Object.values(pods).reduce((a, b) => a + b, 0);
      assert.ok(total <= wrap + 1, `the pod table (${total}px) fits its ${wrap}px`);
      if (width >= 1440) {
        const widest = Object.entries(pods).sort((a, b) => b[1] - a[1])[0][0];
        assert.equal(widest, 'MESSAGE', JSON.stringify(pods));
      }
      // A cut message shows whole on hover (the server's whole text when it cut the line).
      const long = await page.$$eval('#pod-table tbody td:last-child', (l) => l
          .filter((td) => td.scrollWidth > td.clientWidth).map((td) => [td.textContent, td.title]));
      for (const [text, title] of long) assert.ok(title.startsWith(text.replace(/\.\.\.$/, '')), title + ' | ' + text);
      if (width === 1024) assert.ok(long.length > 0, 'some message is cut at 1024 px');

      await page.click('a[data-view=jobs]');
      await waitFor(async () => (await page.$$('#job-table tbody tr:not(.spacer)')).length > 0, {what: 'job rows'});
      await shot(page, `layout-jobs-${width}`);
      assert.deepEqual(await clippedCells(page, 'job-table', ['COMPLETIONS', 'STATUS', 'DURATION', 'AGE']), []);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });
}

// ---------------------------------------------------------------------------
// The newer views at the same widths, on canned answers: nothing sticks out of its view,
// no cell of the right-sizing table is cut, and the patch dialog keeps its width.

const MI = 2 ** 20;
const rsRow = (o) => ({
  namespace: 'shop', workload: 'storefront', ownerKind: 'Deployment', replicas: 3, cpuRequest: 200,
  cpuP95: 60, cpuPeak: 110, memRequest: 256 * MI, memP95: 130 * MI, memPeak: 150 * MI, samples: 840,
  windowMins: 420, verdict: 'DOWNSIZE CPU', verdictCls: 'verdict-down', suggestCpu: 132, suggestMem: 0, ...o,
});
const REPORT = {ready: true, windowMins: 420, rows: [
  rsRow({}),
  rsRow({workload: 'recommendations-engine', verdict: 'UPSIZE CPU', verdictCls: 'verdict-up', cpuRequest: 250, suggestCpu: 0,
    cpuP95: 240, cpuPeak: 1250, memRequest: 1024 * MI, memP95: 900 * MI, memPeak: 1023 * MI}),
  rsRow({namespace: 'monitoring', workload: 'grafana', verdict: 'DOWNSIZE', suggestCpu: 48, suggestMem: 120 * MI,
    memRequest: 2048 * MI, memPeak: 100 * MI}),
  rsRow({namespace: 'kube-system', workload: 'kube-apiserver-cp-1', ownerKind: 'Node', replicas: 1,
    verdict: 'UPSIZE MEM', verdictCls: 'verdict-up', cpuRequest: 1250, cpuPeak: 1999, memRequest: 16384 * MI, suggestCpu: 0}),
  rsRow({workload: 'legacy-export', verdict: 'NO REQ', verdictCls: 'verdict-none', cpuRequest: 0, memRequest: 0, suggestCpu: 0}),
]};
const PODS = [
  pod({namespace: 'shop', name: 'storefront-30877432d-cbdjk', ownerKind: 'ReplicaSet', ownerName: 'storefront-30877432d',
    cpuRequest: 200, memRequest: 256 * MI, cpuLimit: 1000, memLimit: 512 * MI, rawCpu: 46, rawMem: 122 * MI}),
  pod({namespace: 'shop', name: 'recommendations-engine-5b7c9-x1', ownerKind: 'ReplicaSet',
    ownerName: 'recommendations-engine-5b7c9', cpuRequest: 250}),
  pod({namespace: 'monitoring', name: 'grafana-7f9c-a', ownerKind: 'ReplicaSet', ownerName: 'grafana-7f9c'}),
];
const OWNER = {namespace: 'shop', kind: 'Deployment', name: 'storefront', containers: [
  {name: 'web', requests: {cpu: '200m', memory: '256Mi'}, limits: {cpu: '1', memory: '512Mi'}}]};
const PATCH = (req, raw) => {
  const b = JSON.parse(raw);
  const reqs = ['cpu', 'memory'].filter((k) => b.requests[k]).map((k) => k + '=' + b.requests[k]).join(',');
  const lims = ['cpu', 'memory'].filter((k) => b.limits[k]).map((k) => k + '=' + b.limits[k]).join(',');
  return {status: 'dryrun', command: 'kubectl set resources -n shop deployment/storefront -c web' +
    (reqs ? ' --requests=' + reqs : '') + (lims ? ' --limits=' + lims : '')};
};
const day = (i) => new Date(Date.UTC(2026, 1, 1 + i)).toISOString().slice(0, 10);
const DAILY = Array.from({length: 41}, (_, i) => ({date: day(i), usd: 40 + (i % 7) * 3}));
const SERVICES = [
  {service: 'Amazon Elastic Compute Cloud - Compute', usd: 600}, {service: 'Amazon Elastic Kubernetes Service', usd: 220},
  {service: 'Amazon Simple Storage Service', usd: 90}, {service: 'AWS Glue', usd: 10},
];

// Visible elements of a view that reach past its right edge, or past the window.
function sticksOut(page, viewId) {
  return page.evaluate((viewId) => {
    const view = document.getElementById(viewId);
    const edge = Math.min(view.getBoundingClientRect().right, window.innerWidth);
    const out = [];
    for (const e of view.querySelectorAll('*')) {
      if (e.offsetParent === null || e.closest('svg')) continue;
      const r = e.getBoundingClientRect();
      if (r.width > 0 && r.right > edge + 1) out.push((e.id || e.className || e.tagName) + ' ends at ' + Math.round(r.right));
    }
    return out.slice(0, 10);
  }, viewId);
}

for (const width of [1024, 1440, 1920]) {
  test(`right-sizing, costs and traffic read well at ${width} px`, async () => {
    const s = await startStandin({
      '/api/pods': PODS, '/api/namespaces': ['kube-system', 'monitoring', 'shop'], '/api/rightsizing': REPORT,
      '/api/pod/shop/storefront-30877432d-cbdjk/owner': OWNER, '/api/owner/shop/Deployment/storefront/patch': PATCH,
      '/api/costs': DAILY, '/api/costs/services': SERVICES,
    });
    const page = await openPage(browser, s.url, {width, height: 800});
    try {
      await page.clock.setFixedTime(new Date('2026-03-12T10:00:00Z'));
      await openDashboard(page, {hash: '#rightsizing'});
      await waitFor(async () => (await tableRows(page, 'rs-table')).length === 5, {what: 'report rows'});
      await shot(page, `layout-rightsizing-${width}`);
      assert.deepEqual(await clippedCells(page, 'rs-table',
          ['CPU REQ', 'CPU P95', 'CPU PEAK', 'MEM REQ', 'MEM P95', 'MEM PEAK', 'VERDICT', '']), []);
      assert.deepEqual(await sticksOut(page, 'view-rightsizing'), []);
      // The action cell's content stays inside its row.
      const outside = await page.$$eval('#rs-table tbody td:last-child > *', (l) => l.filter((e) => {
        const r = e.getBoundingClientRect();
        const c = e.closest('td').getBoundingClientRect();
        return r.top < c.top || r.bottom > c.bottom || r.right > c.right;
      }).map((e) => e.textContent));
      assert.deepEqual(outside, []);

      await page.click('#rs-table tbody tr:has-text("storefront") button.rs-patch');
      await waitFor(async () => (await page.textContent('#patch-cmd')).startsWith('kubectl'), {what: 'dry run'});
      const dialog = page.locator('#patch-modal .dialog');
      const before = await dialog.boundingBox();
      assert.ok(before.x >= 0 && before.x + before.width <= width, JSON.stringify(before));
      // The command wraps between arguments, never inside one.
      const lines = await page.$eval('#patch-cmd', (pre) => {
        const range = document.createRange();
        range.selectNodeContents(pre);
        return [...range.getClientRects()].length;
      });
      assert.ok(lines >= 1);
      assert.equal(await page.$eval('#patch-cmd', (e) => getComputedStyle(e).wordBreak), 'normal');
      await page.fill('#patch-mem-req', '4Gi');
      await waitFor(async () => (await page.textContent('#patch-error')) !== '', {what: 'refusal'});
      assert.equal((await dialog.boundingBox()).width, before.width, 'an error does not change the width');
      assert.equal(await page.isDisabled('#patch-apply'), true);
      await shot(page, `layout-patch-${width}`);
      await page.keyboard.press('Escape');

      await page.click('a[data-view=costs]');
      await page.click('#cost-load');
      await page.locator('.cost-legend-row').first().waitFor();
      await page.locator('.cost-bar').first().waitFor();
      await shot(page, `layout-costs-${width}`);
      assert.deepEqual(await sticksOut(page, 'view-costs'), []);

      await page.click('a[data-view=traffic]');
      await page.waitForSelector('#pb-ns');
      await shot(page, `layout-traffic-${width}`);
      assert.deepEqual(await sticksOut(page, 'view-traffic'), []);
      await page.click('.tf-mode[data-mode=load]');
      assert.deepEqual(await sticksOut(page, 'view-traffic'), []);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.context().close();
      await s.stop();
    }
  });
}
