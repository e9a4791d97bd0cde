// The costs view: its arithmetic (imported directly), the page against canned answers
// with a fixed clock, and one load through the real server and a stand-in aws tool.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {copyFileSync, mkdtempSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {
  launchBrowser, openPage, realBinaries, shot, sourceDir, startReal, startStandin, waitFor,
} from './support.mjs';
import {
  barTooltip, dailyChart, donutArcs, emptyMonthsOf, monthOptions, shortenService, tooltipPosition,
} from '../../static/js/model/costs.js';

// Days from `from` (inclusive) to `to` (exclusive), each with amount(date, i).
function days(from, to, amount) {
  const out = [];
  for (let d = new Date(from + 'T00:00:00Z'), i = 0; d < new Date(to + 'T00:00:00Z');
    d.setUTCDate(d.getUTCDate() + 1), i++) {
    const date = d.toISOString().slice(0, 10);
    out.push({date, usd: amount(date, i)});
  }
  return out;
}

const NOW = new Date('2026-03-15T10:00:00Z');

test('short service names', () => {
  const cases = [
    ['Amazon Elastic Compute Cloud - Compute', 'EC2'], ['EC2 - Other', 'EC2 · Other'],
    ['AmazonCloudWatch', 'CloudWatch'], ['Amazon EC2 Container Registry (ECR)', 'ECR'],
    ['Tax', 'Tax'], ['Amazon Athena', 'Athena'], ['AWS Glue', 'Glue'], ['AWS  Backup', 'Backup'],
    ['Amazon\tMQ', 'MQ'], ['AmazonMQ', 'AmazonMQ'], ['Amazon', 'Amazon'], ['unknown', 'unknown'],
    ['Amazon AWS Shield', 'Shield'], ['constructor', 'constructor'],
  ];
  for (const [name, want] of cases) assert.equal(shortenService(name), want, name);
});

test('daily chart: outlier cap, month totals, projection and forecast days', () => {
  // February at $50 a day with one yearly charge; March reported up to the 13th only.
  const points = [
    ...days('2026-02-01', '2026-03-01', (d) => (d === '2026-02-15' ? 1150 : 50)),
    ...days('2026-03-01', '2026-03-14', () => 60),
  ].reverse();
  const m = dailyChart(points, NOW);
  assert.equal(m.realDays, 41);
  assert.equal(m.max, 1150);
  assert.equal(m.p95, 60);
  assert.ok(m.capped);
  assert.equal(m.yMax, Math.max(1.5 * 60, 3 * m.avg));
  assert.deepEqual(m.lastMonth, {month: '2026-02', total: 27 * 50 + 1150});
  assert.equal(m.currentMonth, 13 * 60);
  assert.equal(m.dailyRate, 13 * 60 / 15);
  assert.equal(m.projected, 13 * 60 / 15 * 31);
  assert.equal(m.delta, (m.projected - 2500) / 2500 * 100);
  // Forecast days start right after the last reported day, so today still has a bar.
  const forecast = m.bars.filter((b) => b.forecast);
  assert.equal(forecast[0].date, '2026-03-14');
  assert.equal(forecast.at(-1).date, '2026-03-31');
  assert.equal(forecast.length, 18);
  assert.equal(m.bars[m.todayIndex].date, '2026-03-15');
  assert.equal(m.firstDate, '2026-02-01');
  assert.equal(m.lastDate, '2026-03-31');
  const clipped = m.bars.filter((b) => b.clipped);
  assert.deepEqual(clipped.map((b) => [b.date, b.heightPct, b.level]), [['2026-02-15', 100, 'red']]);
  assert.deepEqual(m.bars.filter((b) => b.newMonth).map((b) => b.date), ['2026-03-01']);
  assert.equal(m.bars[0].level, 'green');  // 50 and 60 are below the average of 80
  assert.equal(m.bars.find((b) => b.date === '2026-03-01').level, 'green');

  // No outlier: the scale is the largest day; a zero day is a flat line.
  const flat = dailyChart([{date: '2026-03-01', usd: 0}, {date: '2026-03-02', usd: 10},
    {date: '2026-03-03', usd: 20}, {date: '2026-03-04', usd: 12}], NOW);
  assert.equal(flat.capped, false);
  assert.equal(flat.yMax, 20);
  assert.equal(flat.lastMonth, null);
  assert.equal(flat.delta, null);
  assert.deepEqual(flat.bars.slice(0, 4).map((b) => [b.zero, b.heightPct, b.level]),
      [[true, 1.5, 'green'], [false, 50, 'green'], [false, 100, 'red'], [false, 60, 'yellow']]);

  // On the first day of a month the projection is that day times the month's length.
  const first = dailyChart([{date: '2026-03-31', usd: 40}, {date: '2026-04-01', usd: 10}],
      new Date('2026-04-01T23:30:00Z'));
  assert.equal(first.projected, 300);
  assert.equal(first.dailyRate, 10);
  assert.equal(first.bars.filter((b) => b.forecast).length, 29);
  assert.equal(first.delta, (300 - 40) / 40 * 100);
  assert.equal(first.showProjection, true);

  // Nothing spent at all: no level colours, no projection, the scale floor of one cent.
  const none = dailyChart([{date: '2026-03-01', usd: 0}], NOW);
  assert.equal(none.yMax, 0.01);
  assert.equal(none.bars[0].level, '');
  assert.equal(none.showProjection, false);
});

test('bar tooltips and their placement', () => {
  assert.deepEqual(barTooltip({date: 'd', amount: 75, forecast: false, clipped: false}, 50),
      {date: 'd', amount: '$75.00', vsAvg: '+50% vs avg', up: true, tag: ''});
  assert.deepEqual(barTooltip({date: 'd', amount: 50, forecast: false, clipped: false}, 50).vsAvg, '+0% vs avg');
  assert.deepEqual(barTooltip({date: 'd', amount: 25, forecast: false, clipped: false}, 50).vsAvg, '-50% vs avg');
  assert.deepEqual(barTooltip({date: 'd', amount: 12.5, forecast: true, clipped: false}, 50),
      {date: 'd', amount: '≈ $12.50', vsAvg: null, up: false, tag: 'projected'});
  assert.equal(barTooltip({date: 'd', amount: 1150, forecast: false, clipped: true}, 50).tag,
      'clipped · real $1150.00');
  assert.equal(barTooltip({date: 'd', amount: 5, forecast: false, clipped: false}, 0).vsAvg, null);

  const cases = [
    // x, y, tip w, tip h, plot w -> left, top
    [[100, 100, 80, 40, 600], {left: 112, top: 52}],
    [[560, 100, 80, 40, 600], {left: 516, top: 52}],  // kept inside the right edge
    [[100, 20, 80, 40, 600], {left: 112, top: 36}],   // would leave the top: below
  ];
  for (const [args, want] of cases) assert.deepEqual(tooltipPosition(...args), want);
});

test('donut arcs and the month list', () => {
  const arcs = donutArcs([{service: 'Amazon Simple Storage Service', usd: 75},
    {service: 'Amazon Athena', usd: 25}, {service: 'x', usd: 0}]);
  const circ = 2 * Math.PI * 82;
  assert.equal(arcs[0].title, 'S3: $75.00 (75.0%)');
  assert.equal(arcs[1].title, 'Athena: $25.00 (25.0%)');
  assert.equal(arcs[0].length, 0.75 * circ - 3.5);
  assert.equal(arcs[1].offset, 0.75 * circ);
  assert.equal(arcs[2].length, 0.01);
  assert.equal(arcs[0].color, 'hsl(210 52% 62%)');
  assert.equal(arcs[1].soft, 'hsl(190 52% 62% / 0.16)');

  const months = monthOptions(new Date(2026, 1, 10), 'en-US');
  assert.deepEqual(months.map((m) => m.value), ['2026-02', '2026-01', '2025-12', '2025-11', '2025-10', '2025-09']);
  assert.equal(months[0].label, 'Feb 2026 (MTD)');
  assert.equal(months[2].label, 'Dec 2025');
  // The daily window's months without any cost; January rolls back to December.
  const now = new Date(Date.UTC(2026, 0, 20));
  assert.deepEqual(emptyMonthsOf([{date: '2026-01-02', usd: 3}], now), ['2025-12']);
  assert.deepEqual(emptyMonthsOf([{date: '2025-12-02', usd: 0}, {date: '2026-01-02', usd: 0}], now), ['2025-12', '2026-01']);
  assert.deepEqual(emptyMonthsOf([{date: '2025-12-31', usd: 1}, {date: '2026-01-01', usd: 2}], now), []);
});

// ---------------------------------------------------------------------------
// The page

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const DAILY = [
  ...days('2026-02-01', '2026-03-01', (d) => (d === '2026-02-15' ? 1150 : 50)),
  ...days('2026-03-01', '2026-03-14', () => 60),
];
const SERVICES = [
  {service: 'Amazon Elastic Compute Cloud - Compute', usd: 600},
  {service: 'Amazon Athena', usd: 300},
  {service: 'AWS Glue', usd: 100},
];

async function openCosts(standin) {
  const page = await openPage(browser, standin.url);
  await page.clock.setFixedTime(NOW);
  await page.goto('/#costs');
  await page.locator('#cost-load').waitFor();
  return page;
}

function costHits(standin) {
  return {daily: standin.hits['/api/costs'] || 0, services: standin.hits['/api/costs/services'] || 0};
}

test('costs view: nothing is fetched until load costs; then both reports render', async () => {
  const standin = await startStandin({'/api/costs': DAILY, '/api/costs/services': SERVICES});
  try {
    const page = await openCosts(standin);
    assert.match(await page.locator('#cost-chart').textContent(), /no cost data loaded/);
    assert.match(await page.locator('#cost-chart').textContent(), /\$0\.01 per call/);
    assert.equal(await page.locator('#cost-breakdown').textContent(), 'per-service breakdown loads with costs');
    const options = await page.locator('#cost-month option').allTextContents();
    assert.equal(options.length, 6);
    assert.equal(options[0], 'Mar 2026 (MTD)');

    // A month change before any load does nothing.
    await page.selectOption('#cost-month', '2026-02');
    await page.waitForTimeout(200);
    assert.deepEqual(costHits(standin), {daily: 0, services: 0});

    await page.click('#cost-load');
    await page.locator('.cost-bar').first().waitFor();
    await page.locator('.cost-legend-row').first().waitFor();
    assert.deepEqual(costHits(standin), {daily: 1, services: 1});

    assert.equal(await page.locator('#cost-daily-meta').textContent(), '41 days · $3280.00 total');
    assert.equal(await page.locator('.cost-bar').count(), 59);
    assert.equal(await page.locator('.cost-bar.forecast').count(), 18);
    assert.equal(await page.locator('.cost-bar.today').getAttribute('data-date'), '2026-03-15');
    assert.equal(await page.locator('.cost-clip-label').textContent(), '▲ $1,150');
    assert.equal(await page.locator('.cost-yaxis span').first().textContent(), '$240.00+');
    assert.match(await page.locator('.cost-xaxis').textContent(),
        /^2026-02-01solid = actual · dashed = projected .* · ▲ = outlier clipped at \$2402026-03-31$/);
    assert.match(await page.locator('.cost-line.proj').textContent(), /^proj \$52\.00\/day → \$1,612 for 2026-03$/);
    assert.equal(await page.locator('.cost-vline').textContent(), 'today');
    const summary = await page.locator('.cost-summary').textContent();
    // The projection is compared with last month, beside the projection.
    assert.match(summary, /current month\$780\.00proj \$1612\.00proj ▼ 36% vs 2026-02last month \(2026-02\)\$2500\.00avg/);

    // The tooltip follows the pointer over a bar and hides off the bars.
    const clippedBar = page.locator('.cost-bar.clipped');
    await clippedBar.hover();
    const tip = page.locator('.cost-tip');
    await tip.waitFor();
    assert.match(await tip.textContent(), /^2026-02-15\$1150\.00\+1338% vs avgclipped · real \$1150\.00$/);
    await page.locator('.cost-bar.forecast').last().hover();
    assert.match(await tip.textContent(), /≈ \$52\.00projected$/);
    await page.mouse.move(5, 5);
    assert.equal(await tip.isHidden(), true);

    // The breakdown: totals, short names with the full name as tooltip, shares.
    assert.equal(await page.locator('#cost-svc-meta').textContent(), '3 services · $1000.00 total');
    assert.equal(await page.locator('.donut-total').textContent(), '$1,000');
    const rows = await page.locator('.cost-legend-row').allTextContents();
    assert.deepEqual(rows, ['EC2$600.0060.0%', 'Athena$300.0030.0%', 'Glue$100.0010.0%']);
    assert.equal(await page.locator('.cost-svc').first().getAttribute('title'),
        'Amazon Elastic Compute Cloud - Compute');
    assert.equal(await page.locator('.donut-arc title').first().textContent(), 'EC2: $600.00 (60.0%)');
    await page.locator('.donut-arc').nth(1).dispatchEvent('mouseenter');
    assert.equal(await page.locator('.donut-arc.dimmed').count(), 2);
    await shot(page, 'costs-loaded');

    // After a load, a month change fetches the breakdown only, for that month.
    standin.set('/api/costs/services', (req) => {
      standin.lastServicesQuery = new URL(req.url, 'http://x').search;
      return [];
    });
    await page.selectOption('#cost-month', '2026-01');
    await waitFor(() => page.locator('#cost-breakdown').textContent()
        .then((t) => t === 'no per-service cost data for this period'), {what: 'empty breakdown'});
    assert.equal(standin.lastServicesQuery, '?month=2026-01');
    // A month found empty says so in the picker; months with data do not.
    const marked = await page.locator('#cost-month option').allTextContents();
    assert.equal(marked[2], 'Jan 2026 - no data');
    assert.equal(marked[0], 'Mar 2026 (MTD)');
    assert.equal(marked[1], 'Feb 2026');
    assert.deepEqual(costHits(standin), {daily: 1, services: 2});
    assert.equal(await page.locator('#cost-svc-meta').textContent(), '');

    // The breakdown card collapses by click and by keyboard, keeping aria-expanded in step.
    const toggle = page.locator('#cost-svc-toggle');
    await toggle.click();
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    assert.equal(await page.locator('#cost-svc-body').isHidden(), true);
    await toggle.focus();
    await page.keyboard.press('Enter');
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    await page.keyboard.press(' ');
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    assert.deepEqual(page.errors, []);
  } finally {
    await standin.stop();
  }
});

test('costs view: a failed report shows its error and the other still renders', async () => {
  const standin = await startStandin({
    '/api/costs': {status: 500, body: {error: 'aws CLI not found on PATH'}},
    // Long enough that the second press lands while loading even on a busy machine.
    '/api/costs/services': {status: 200, body: SERVICES, delayMs: 2500},
  });
  try {
    const page = await openCosts(standin);
    await page.click('#cost-load');
    // A second press while loading is ignored.
    await page.click('#cost-load', {force: true}).catch(() => {});
    await page.locator('.cost-legend-row').first().waitFor();
    assert.equal(await page.locator('#cost-chart').textContent(), 'aws CLI not found on PATH');
    assert.equal(await page.locator('#cost-daily-meta').textContent(), 'error');
    assert.deepEqual(costHits(standin), {daily: 1, services: 1});

    // Error texts from outside are shown as text, never as markup.
    standin.set('/api/costs', {status: 500, body: {error: '<img src=x onerror="window.pwned=1">'}});
    standin.set('/api/costs/services', {status: 500, body: {error: 'parse error: unexpected end of JSON input'}});
    await page.click('#cost-load');
    await waitFor(() => page.locator('#cost-svc-meta').textContent().then((t) => t === 'error'),
        {what: 'breakdown error'});
    assert.equal(await page.locator('#cost-breakdown').textContent(), 'parse error: unexpected end of JSON input');
    assert.equal(await page.locator('#cost-chart').textContent(), '<img src=x onerror="window.pwned=1">');
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.deepEqual(page.errors, []);
  } finally {
    await standin.stop();
  }
});

test('costs view through the real server and a stand-in aws tool', {skip: !realBinaries()}, async () => {
  const tools = mkdtempSync(path.join(tmpdir(), 'bf-aws-'));
  copyFileSync(path.join(sourceDir, 'tests/integration/stand-ins/aws-recorder'), path.join(tools, 'aws'));
  const period = (start, amount) => ({TimePeriod: {Start: start}, Total: {UnblendedCost: {Amount: amount, Unit: 'USD'}}});
  writeFileSync(path.join(tools, 'output.DAILY'), JSON.stringify({ResultsByTime: [
    period('2026-03-12', '20.5'), period('2026-03-13', '1,234.50'), period('2026-03-14', '30'),
  ]}));
  const group = (key, amount) => ({Keys: key ? [key] : [], Metrics: {UnblendedCost: {Amount: amount}}});
  writeFileSync(path.join(tools, 'output.MONTHLY'), JSON.stringify({ResultsByTime: [{Groups: [
    group('Amazon Simple Storage Service', '12'), group('', '3'), group('AWS Lambda', '0.004'),
    group('Amazon Elastic Block Store', '40'),
  ]}]}));
  const real = await startReal({env: {PATH: tools + ':' + process.env.PATH}});
  try {
    const page = await openPage(browser, real.url);
    await page.clock.setFixedTime(NOW);
    await page.goto('/#costs');
    await page.click('#cost-load');
    await page.locator('.cost-legend-row').first().waitFor();
    await page.locator('.cost-bar').first().waitFor();
    // "1,234.50" is not a number: that day counts as nothing.
    assert.equal(await page.locator('#cost-daily-meta').textContent(), '3 days · $50.50 total');
    assert.equal(await page.locator('.cost-bar.zero').count(), 1);
    assert.deepEqual(await page.locator('.cost-svc').allTextContents(), ['EBS', 'S3', 'unknown']);
    assert.deepEqual(page.errors, []);
  } finally {
    await real.stop();
    rmSync(tools, {recursive: true, force: true});
  }
});
