// The costs view: the AWS bill of the current cluster's account, daily (with the month's
// projection) and by service for a chosen month. Every Cost Explorer query is billed, so
// nothing is fetched until the operator presses "load costs".
import {state} from '../core/state.js';
import {$, el} from '../core/dom.js';
import {isSuperseded, newestWins} from '../core/api.js';
import {registerView} from '../core/registry.js';
import {svg} from '../widgets/charts.js';
import {
  DONUT, barTooltip, dailyChart, donutArcs, emptyMonthsOf, monthOptions, tooltipPosition, usd, usdWhole,
} from '../model/costs.js';

const st = state.costs = {
  daily: null,     // points of /api/costs, null until loaded
  services: null,  // rows of /api/costs/services, null until loaded
  loading: false,
  loadedOnce: false,
  collapsed: false,
  emptyMonths: new Set(),  // months known to hold no cost, marked in the month picker
};

// A load (with its daily report) and the breakdown of the chosen month; a context switch
// cancels both, and a new month supersedes the breakdown of the one before.
const loads = newestWins();
const breakdowns = newestWins();

// Marks the months known to be empty, so the picker does not promise data it lacks.
function markMonths() {
  const sel = $('cost-month');
  if (!sel) return;
  const labels = new Map(monthOptions().map((o) => [o.value, o.label]));
  for (const opt of sel.options) {
    const base = labels.get(opt.value) || opt.value;
    opt.textContent = st.emptyMonths.has(opt.value) ? base + ' - no data' : base;
  }
}

function placeholder(title, hint) {
  return el('div', {class: 'cost-empty'}, el('div', {class: 'cost-empty-title'}, title),
      hint ? el('div', {class: 'dim'}, hint) : null);
}

function showError(area, text) {
  area.replaceChildren(el('div', {class: 'cost-error'}, text));
}

function build() {
  const section = $('view-costs');
  if (!section || $('cost-chart')) return;
  const dailyCard = el('div', {class: 'card cost-card', id: 'cost-daily-card'},
      el('div', {class: 'cost-head'},
          el('span', {class: 'cost-title'}, 'aws daily spend'),
          el('span', {class: 'dim cost-meta', id: 'cost-daily-meta'}),
          el('span', {class: 'tb-spacer'}),
          el('button', {type: 'button', id: 'cost-load', onclick: load}, 'load costs')),
      el('div', {class: 'cost-body', id: 'cost-chart'}));

  const toggle = el('div', {class: 'cost-head cost-toggle', id: 'cost-svc-toggle', role: 'button',
    tabindex: '0', 'aria-expanded': 'true', 'aria-controls': 'cost-svc-body',
    onclick: toggleServices,
    onkeydown: (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        toggleServices();
      }
    }},
  el('span', {class: 'chevron'}, '▾'),
  el('span', {class: 'cost-title'}, 'cost by service'));
  const select = el('select', {id: 'cost-month', onchange: monthChanged});
  for (const o of monthOptions()) select.append(el('option', {value: o.value}, o.label));
  const svcCard = el('div', {class: 'card cost-card', id: 'cost-svc-card'},
      toggle,
      el('div', {class: 'cost-body', id: 'cost-svc-body'},
          el('div', {class: 'cost-controls'},
              el('span', {class: 'dim cost-meta', id: 'cost-svc-meta'}),
              el('span', {class: 'tb-spacer'}),
              el('label', {for: 'cost-month', class: 'dim'}, 'month'),
              select),
          el('div', {id: 'cost-breakdown'})));
  section.append(el('div', {class: 'scroll-area cost-area'}, dailyCard, svcCard));
  renderEmpty();
}

function chartPlaceholder() {
  return placeholder('no cost data loaded',
      'click load costs to query AWS Cost Explorer (about $0.01 per call); needs the aws CLI on PATH');
}

function renderEmpty() {
  $('cost-daily-meta').textContent = '';
  $('cost-svc-meta').textContent = '';
  $('cost-chart').replaceChildren(chartPlaceholder());
  $('cost-breakdown').replaceChildren(placeholder('per-service breakdown loads with costs'));
}

function toggleServices() {
  st.collapsed = !st.collapsed;
  $('cost-svc-card').classList.toggle('collapsed', st.collapsed);
  $('cost-svc-body').hidden = st.collapsed;
  $('cost-svc-toggle').setAttribute('aria-expanded', String(!st.collapsed));
}

async function load() {
  if (st.loading) return;
  st.loading = true;
  st.loadedOnce = true;
  const turn = loads.begin();
  $('cost-load').disabled = true;
  $('cost-daily-meta').textContent = 'loading…';
  $('cost-svc-meta').textContent = 'loading…';
  const daily = (async () => {
    try {
      const points = await turn.get('/api/costs');
      st.daily = Array.isArray(points) ? points : [];
      for (const m of emptyMonthsOf(st.daily, new Date())) st.emptyMonths.add(m);
      markMonths();
      renderDaily();
    } catch (e) {
      if (isSuperseded(e)) return;
      st.daily = null;
      showError($('cost-chart'), e.message);
      $('cost-daily-meta').textContent = 'error';
    }
  })();
  await Promise.all([daily, loadServices()]);
  if (!turn.current) return;
  st.loading = false;
  $('cost-load').disabled = false;
}

async function loadServices() {
  const month = $('cost-month').value;
  const turn = breakdowns.begin();
  $('cost-svc-meta').textContent = 'loading…';
  try {
    const rows = await turn.get('/api/costs/services' + (month ? '?month=' + encodeURIComponent(month) : ''));
    st.services = Array.isArray(rows) ? rows : [];
    if (!st.services.length && month) st.emptyMonths.add(month);
    markMonths();
    renderServices();
  } catch (e) {
    if (isSuperseded(e)) return;
    st.services = null;
    showError($('cost-breakdown'), e.message);
    $('cost-svc-meta').textContent = 'error';
  }
}

function monthChanged() {
  if (st.loadedOnce) loadServices();
}

// ---- the breakdown: donut and legend

function renderServices() {
  const list = st.services || [];
  const area = $('cost-breakdown');
  if (!list.length) {
    $('cost-svc-meta').textContent = '';
    area.replaceChildren(placeholder('no per-service cost data for this period'));
    return;
  }
  const total = list.reduce((a, s) => a + Number(s.usd || 0), 0);
  $('cost-svc-meta').textContent = list.length + ' services · ' + usd(total) + ' total';
  const arcs = donutArcs(list);
  const c = DONUT.size / 2;
  const ring = svg('g', {transform: `rotate(-90 ${c} ${c})`});
  const arcEls = arcs.map((a) => {
    const circle = svg('circle', {class: 'donut-arc', cx: c, cy: c, r: DONUT.radius, fill: 'none',
      stroke: a.color, 'stroke-width': DONUT.stroke,
      'stroke-dasharray': `${a.length} ${a.circumference - a.length}`,
      'stroke-dashoffset': String(-a.offset)}, svg('title', null, a.title));
    return circle;
  });
  for (const [i, circle] of arcEls.entries()) {
    circle.addEventListener('mouseenter', () => {
      for (const [j, other] of arcEls.entries()) other.classList.toggle('dimmed', j !== i);
    });
  }
  ring.append(...arcEls);
  const donut = svg('svg', {class: 'donut', viewBox: `0 0 ${DONUT.size} ${DONUT.size}`,
    width: DONUT.size, height: DONUT.size, role: 'img', 'aria-label': 'cost by service'},
  svg('circle', {class: 'donut-track', cx: c, cy: c, r: DONUT.radius, fill: 'none',
    'stroke-width': DONUT.stroke}),
  ring,
  svg('text', {class: 'donut-total', x: c, y: c + 2, 'text-anchor': 'middle'}, usdWhole(total)),
  svg('text', {class: 'donut-caption', x: c, y: c + 20, 'text-anchor': 'middle'}, 'total'));
  donut.addEventListener('mouseleave', () => {
    for (const a of arcEls) a.classList.remove('dimmed');
  });

  const legend = el('div', {class: 'cost-legend'}, ...arcs.map((a) => {
    const pctText = (a.share * 100).toFixed(1) + '%';
    const row = el('div', {class: 'cost-legend-row'},
        el('span', {class: 'cost-dot', style: 'background:' + a.color}),
        el('span', {class: 'cost-svc', title: a.service}, a.short),
        el('span', {class: 'num'}, usd(a.usd)),
        el('span', {class: 'num dim'}, pctText));
    const w = (a.share * 100).toFixed(2) + '%';
    row.style.background = `linear-gradient(to right, ${a.soft} ${w}, transparent ${w})`;
    return row;
  }));
  area.replaceChildren(el('div', {class: 'cost-breakdown'}, el('div', {class: 'donut-box'}, donut), legend));
}

// ---- the daily chart

function summaryItem(label, value, ...subs) {
  return el('div', {class: 'cost-sum'}, el('div', {class: 'cost-sum-label'}, label),
      el('div', {class: 'cost-sum-val num'}, value), ...subs.filter(Boolean));
}

function renderDaily() {
  const area = $('cost-chart');
  const points = st.daily || [];
  if (!points.length) {
    $('cost-daily-meta').textContent = '';
    area.replaceChildren(chartPlaceholder());
    return;
  }
  const m = dailyChart(points, new Date());
  $('cost-daily-meta').textContent = m.realDays + ' days · ' + usd(m.total) + ' total';

  let badge = null;
  if (m.delta != null) {
    const up = m.delta > 0;
    badge = el('span', {class: 'cost-badge ' + (up ? 'up' : 'down')},
        'proj ' + (up ? '▲' : '▼') + ' ' + Math.round(Math.abs(m.delta)) + '% vs ' + m.lastMonth.month);
  }
  // The badge compares this month's projection with last month, so it sits with the
  // projection, not under last month (where "vs" that same month read as a self-comparison).
  const summary = el('div', {class: 'cost-summary'},
      summaryItem('total', usd(m.total)),
      summaryItem('current month', usd(m.currentMonth),
          el('div', {class: 'cost-sum-sub dim'}, 'proj ' + usd(m.projected)),
          badge ? el('div', {class: 'cost-sum-sub'}, badge) : null),
      summaryItem('last month' + (m.lastMonth ? ' (' + m.lastMonth.month + ')' : ''),
          usd(m.lastMonth ? m.lastMonth.total : 0)),
      summaryItem('avg / day', usd(m.avg)),
      summaryItem('max day', usd(m.max)));

  const yAxis = el('div', {class: 'cost-yaxis'},
      el('span', null, usd(m.yMax), m.capped ? el('span', {class: 'dim'}, '+') : null),
      el('span', null, usd(m.yMax * 0.75)),
      el('span', null, usd(m.yMax * 0.5)),
      el('span', null, usd(m.yMax * 0.25)),
      el('span', null, '$0'));

  const plot = el('div', {class: 'cost-plot', id: 'cost-plot'});
  for (const q of [25, 50, 75, 100]) {
    plot.append(el('div', {class: 'cost-grid', style: `bottom:${q}%`}));
  }
  const n = m.bars.length;
  const barsBox = el('div', {class: 'cost-bars'});
  m.bars.forEach((b, i) => {
    const cls = ['cost-bar'];
    if (b.forecast) cls.push('forecast');
    if (b.level) cls.push('lvl-' + b.level);
    if (b.zero) cls.push('zero');
    if (b.clipped) cls.push('clipped');
    if (b.newMonth) cls.push('new-month');
    if (b.today) cls.push('today');
    const bar = el('div', {class: cls.join(' '), 'data-i': i, 'data-date': b.date,
      style: b.zero ? '' : `height:${b.heightPct}%`});
    const slot = el('div', {class: 'cost-slot' + (b.newMonth ? ' new-month' : ''), 'data-i': i}, bar);
    if (b.clipped) {
      slot.append(el('span', {class: 'cost-clip-label'}, '▲ ' + usdWhole(b.amount)));
    }
    barsBox.append(slot);
  });
  plot.append(barsBox);

  if (m.avg > 0) {
    plot.append(el('div', {class: 'cost-line avg', title: 'avg ' + usd(m.avg),
      style: `bottom:${Math.min(100, m.avg / m.yMax * 100)}%`}));
  }
  if (m.todayIndex >= 0) {
    const x = (m.todayIndex + 0.5) / n * 100;
    plot.append(el('div', {class: 'cost-vline', style: `left:${x}%`},
        el('span', {class: 'cost-line-label'}, 'today')));
  }
  if (m.showProjection) {
    plot.append(el('div', {class: 'cost-line proj', style: `bottom:${m.dailyRate / m.yMax * 100}%`},
        el('span', {class: 'cost-line-label'}, 'proj ' + usd(m.dailyRate) + '/day → ' +
            usdWhole(m.projected) + ' for ' + m.monthKey)));
  }
  const tip = el('div', {class: 'cost-tip', hidden: true});
  plot.append(tip);
  plot.addEventListener('mousemove', (e) => moveTip(e, plot, tip, m));
  plot.addEventListener('mouseleave', () => { tip.hidden = true; });

  const legendText = 'solid = actual · dashed = projected · green ≤ avg · yellow > avg · red ≥ 1.5× avg' +
      (m.capped ? ' · ▲ = outlier clipped at ' + usdWhole(m.yMax) : '');
  const xAxis = el('div', {class: 'cost-xaxis'},
      el('span', null, m.firstDate),
      el('span', {class: 'dim cost-legend-text'}, legendText),
      el('span', null, m.lastDate));

  area.replaceChildren(summary,
      el('div', {class: 'cost-chart-box'}, yAxis, el('div', {class: 'cost-plot-col'}, plot, xAxis)));
}

function moveTip(e, plot, tip, m) {
  const slot = e.target.closest && e.target.closest('.cost-slot');
  if (!slot || !plot.contains(slot)) {
    tip.hidden = true;
    return;
  }
  const bar = m.bars[Number(slot.dataset.i)];
  const t = barTooltip(bar, m.avg);
  const parts = [
    el('div', {class: 'cost-tip-date'}, t.date),
    el('div', {class: 'cost-tip-amt num'}, t.amount),
  ];
  if (t.vsAvg) parts.push(el('div', {class: 'cost-tip-vs ' + (t.up ? 'up' : 'down')}, t.vsAvg));
  if (t.tag) parts.push(el('div', {class: 'cost-tip-tag'}, t.tag));
  tip.replaceChildren(...parts);
  tip.hidden = false;
  const r = plot.getBoundingClientRect();
  const pos = tooltipPosition(e.clientX - r.left, e.clientY - r.top, tip.offsetWidth, tip.offsetHeight, r.width);
  tip.style.left = pos.left + 'px';
  tip.style.top = pos.top + 'px';
}

// A context switch points at another AWS account: forget everything of the old one.
function reset() {
  loads.cancel();
  breakdowns.cancel();
  st.daily = null;
  st.services = null;
  st.loading = false;
  st.loadedOnce = false;
  st.emptyMonths = new Set();
  markMonths();
  if (!$('cost-load')) return;
  $('cost-load').disabled = false;
  renderEmpty();
}

registerView({
  name: 'costs',
  aliases: ['finops'],
  key: '4',
  init: build,
  enter: build,
  reset,
});
