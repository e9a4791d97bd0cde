// The frame at common screen widths, on the demo cluster: nothing in the header overlaps,
// no header, status or number cell is cut, MESSAGE takes the room left over, and a cut
// text shows whole on hover.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {launchBrowser, openPage, openDashboard, startReal, realBinaries, waitFor, shot} from './support.mjs';

let browser;
let real;
const skip = realBinaries() ? false : 'BF_BINARY and KUBESIM_BINARY are not set';

before(async () => {
  if (skip) return;
  browser = await launchBrowser();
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
      // A cut message shows whole on hover.
      const long = await page.$$eval('#pod-table tbody td:last-child', (l) => l
          .filter((td) => td.scrollWidth > td.clientWidth).map((td) => [td.textContent, td.title]));
      for (const [text, title] of long) assert.equal(title, text);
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
