// The right-sizing view: the report of /api/rightsizing with its banner, filters and
// verdicts, and the patch dialog that changes the requests and limits of a workload's
// controller.
import {state} from '../core/state.js';
import {isSuperseded, jsend, newestWins} from '../core/api.js';
import {$, el, setMsg} from '../core/dom.js';
import {errText, fmtBytes, fmtCpu, isSystemNamespace} from '../core/format.js';
import {refresh as refreshPage} from '../core/refresh.js';
import {registerView} from '../core/registry.js';
import {bodyRow, buildHead, makeResizable, wideRow} from '../widgets/columns.js';
import {registerDialog} from '../widgets/dialogs.js';
import {usageCharts} from '../widgets/usage-chart.js';
import {
  confirmText, emptyText, fieldProblem, initialFields, p95Tone, patchBody, patchPath, recommendationNote,
  recommendedFields, rowAction, suggestionText, summary, verdictClass, visibleRows, windowLabel, windowShort,
} from '../model/rightsizing.js';

state.rightsizing = {
  rs: null, // the last report: {ready, reason, windowMins, rows}
  rsNs: 'ALL',
  rsSearch: '',
  rsIssuesOnly: false,
  rsLoading: false,
  patch: null, // the open dialog: {pod, row, owner, previews}
  chartKey: '', // namespace/workload whose usage chart is open under its row
  chart: null, // its answer, null while it loads
};
const rs = state.rightsizing;

// The newest report wins over one asked for before (another namespace, a reset); likewise
// the newest usage chart under a row.
const reports = newestWins();
const charts = newestWins();

// ---------------------------------------------------------------------------
// The report

async function loadReport() {
  const turn = reports.begin();
  rs.rsLoading = true;
  render();
  const q = rs.rsNs && rs.rsNs !== 'ALL' ? '?ns=' + encodeURIComponent(rs.rsNs) : '';
  let answer;
  try {
    answer = (await turn.get('/api/rightsizing' + q)) || null;
    if (!answer || typeof answer !== 'object') answer = {ready: false, rows: []};
  } catch (e) {
    if (isSuperseded(e)) return;
    answer = {ready: false, reason: errText(e), rows: []};
  }
  rs.rs = answer;
  rs.rsLoading = false;
  render();
}

function oneRow(text) {
  return wideRow(COLUMNS, text, {cellClass: 'rs-empty'});
}

function renderSummary(report) {
  const box = $('rs-summary');
  const sum = summary(report.rows, report.windowMins);
  const win = windowShort(report.windowMins);
  const parts = [
    el('div', {class: 'rs-head'}, sum.heading),
    el('div', {class: 'rs-note'}, 'verdicts use the 95th percentile and the peak per-pod use over the ' +
      win + ' window, so a spiky workload is not told to shrink on a quiet moment.'),
  ];
  if (sum.learningLine) {
    parts.push(el('div', {class: 'rs-note rs-learning'}, sum.learningLine.count,
        el('b', null, 'learning'), sum.learningLine.tail));
  }
  box.className = 'rs-summary rs-' + sum.tone;
  box.replaceChildren(...parts);
  box.hidden = false;
}

function clearSummary() {
  const box = $('rs-summary');
  box.replaceChildren();
  box.className = 'rs-summary';
  box.hidden = true;
}

function chartKey(r) {
  return r.namespace + '/' + r.workload;
}

// The usage series of one workload, asked in turn; a failure becomes an answer that says
// why (a superseded one still throws).
async function fetchChart(turn, ns, workload) {
  try {
    return await turn.get('/api/rightsizing/series?ns=' + encodeURIComponent(ns) +
      '&workload=' + encodeURIComponent(workload));
  } catch (e) {
    if (isSuperseded(e)) throw e;
    return {ready: false, error: errText(e)};
  }
}

// The workload's name is the button that opens its usage chart under the row.
async function toggleChart(r) {
  const key = chartKey(r);
  if (rs.chartKey === key) {
    charts.cancel();
    rs.chartKey = '';
    rs.chart = null;
    render();
    return;
  }
  const turn = charts.begin();
  rs.chartKey = key;
  rs.chart = null;
  render();
  try {
    rs.chart = await fetchChart(turn, r.namespace, r.workload);
  } catch (e) {
    if (isSuperseded(e)) return; // another row's chart, or none
    throw e;
  }
  render();
}

function chartRow() {
  const box = el('div', {id: 'rs-chart', class: 'rs-chart'});
  box.append(rs.chart ? usageCharts(rs.chart, fmtCpu, fmtBytes) : el('div', {class: 'uc-none'}, 'loading usage…'));
  return wideRow(COLUMNS, box, {rowClass: 'rs-chart-row'});
}

function workloadTitle(r) {
  return [
    (r.ownerKind || '') + '/' + r.workload,
    r.replicas + (r.replicas === 1 ? ' replica' : ' replicas'),
    r.samples + ' samples',
    windowShort(r.windowMins),
  ].join(' · ');
}

function workloadCell(td, r) {
  const open = rs.chartKey === chartKey(r);
  td.append(
      el('button', {type: 'button', class: 'rs-wl', 'aria-expanded': String(open),
        'aria-label': (open ? 'hide' : 'show') + ' usage chart of ' + r.workload, onclick: () => toggleChart(r)},
      r.workload),
      ' ', el('span', {class: 'dim'}, '×' + r.replicas));
}

function verdictCell(td, r) {
  td.append(el('span', {class: 'rs-pill ' + verdictClass(r)}, r.verdict));
  const hint = suggestionText(r, fmtCpu, fmtBytes);
  if (hint) td.append(el('div', {class: 'rs-suggest'}, hint));
}

function actionCell(td, r) {
  const act = rowAction(r, state.pods);
  if (act.kind === 'managed') {
    td.append(el('span', {class: 'rs-managed',
      title: 'Platform-managed namespace - patch via the EKS add-on/operator, not here.'}, 'managed'));
  } else if (act.kind === 'patch') {
    td.append(el('button', {type: 'button', class: 'rs-patch', onclick: () => openPatch(act.pod, r)}, 'patch'));
  } else {
    td.className = 'dim';
    td.textContent = '-';
  }
}

// A figure column: the request, the 95th percentile (toned against the request) or the peak.
function figureColumn(head, key, fmt, {requestKey = '', dim = false} = {}) {
  return {head, width: NUM, cls: 'num', text: (r) => fmt(r[key]), render(td, r) {
    td.textContent = fmt(r[key]);
    const tone = requestKey ? p95Tone(r[key], r[requestKey]) : '';
    if (tone) td.classList.add('rs-' + tone);
    if (dim) td.classList.add('dim');
  }};
}

// Figures, verdict and action keep what they need down to 1024 px; the names share the
// rest (a cut workload shows whole in its tooltip).
const NUM = 'calc(9ch + 2 * var(--cell-pad))';
const COLUMNS = [
  {head: 'NAMESPACE', width: '13%', text: (r) => r.namespace},
  {head: 'WORKLOAD', text: (r) => r.workload, title: workloadTitle, render: workloadCell},
  figureColumn('CPU REQ', 'cpuRequest', fmtCpu),
  figureColumn('CPU P95', 'cpuP95', fmtCpu, {requestKey: 'cpuRequest'}),
  figureColumn('CPU PEAK', 'cpuPeak', fmtCpu, {dim: true}),
  figureColumn('MEM REQ', 'memRequest', fmtBytes),
  figureColumn('MEM P95', 'memP95', fmtBytes, {requestKey: 'memRequest'}),
  figureColumn('MEM PEAK', 'memPeak', fmtBytes, {dim: true}),
  {head: 'VERDICT', width: 'calc(15ch + 2 * var(--cell-pad))', text: (r) => r.verdict, render: verdictCell},
  {head: '', width: 'calc(9ch + 2 * var(--cell-pad))', text: () => '', render: actionCell},
];

export function render() {
  const body = $('rs-body');
  if (!body) return;
  const report = rs.rs;
  $('rs-window').textContent = windowLabel(report && report.windowMins);
  const rows = (report && report.rows) || [];
  if (!report || (rs.rsLoading && !rows.length)) {
    clearSummary();
    body.replaceChildren(oneRow('loading…'));
    return;
  }
  if (!report.ready && !rows.length) {
    clearSummary();
    body.replaceChildren(oneRow(report.reason ||
      'history unavailable - start the history service (brackenfold-history) or set PROMETHEUS_URL, and relaunch.'));
    return;
  }
  renderSummary(report);
  const shown = visibleRows(rows, {ns: rs.rsNs, search: rs.rsSearch, issuesOnly: rs.rsIssuesOnly});
  if (!shown.length) {
    body.replaceChildren(oneRow(emptyText(rs.rsNs)));
    return;
  }
  const trs = [];
  for (const r of shown) {
    trs.push(bodyRow(COLUMNS, r));
    if (rs.chartKey === chartKey(r)) trs.push(chartRow());
  }
  // Re-rendering must not drop the keyboard focus of the chart button just pressed.
  const focused = document.activeElement && document.activeElement.classList.contains('rs-wl') ?
    document.activeElement.textContent + '|' + document.activeElement.closest('tr').firstChild.textContent : '';
  body.replaceChildren(...trs);
  if (focused) {
    for (const b of body.querySelectorAll('button.rs-wl')) {
      if (b.textContent + '|' + b.closest('tr').firstChild.textContent === focused) b.focus();
    }
  }
}

function fillNamespaces() {
  const sel = $('rs-ns-select');
  if (!sel) return;
  const keep = state.namespaces.includes(rs.rsNs) ? rs.rsNs : 'ALL';
  sel.replaceChildren(...state.namespaces.map((n) => el('option', {value: n}, n)));
  sel.value = keep;
  rs.rsNs = keep;
}

// ---------------------------------------------------------------------------
// The patch dialog

const FIELDS = [
  ['cpu req', 'patch-cpu-req', 'cpuReq'],
  ['mem req', 'patch-mem-req', 'memReq'],
  ['cpu lim', 'patch-cpu-lim', 'cpuLim'],
  ['mem lim', 'patch-mem-lim', 'memLim'],
];

// Drops the dialog's context: what it still has on its way is cancelled.
function dropPatch() {
  if (!rs.patch) return;
  rs.patch.requests.cancel();
  rs.patch.previews.cancel();
  rs.patch = null;
}

function closePatch() {
  $('patch-modal').hidden = true;
  dropPatch();
}

function buildDialog(pod) {
  const box = $('patch-modal').querySelector('.dialog');
  box.replaceChildren(
      el('div', {class: 'dialog-head'},
          el('span', {id: 'patch-title', class: 'dialog-title'}, 'patch · ' + pod.namespace + '/' + pod.name),
          el('span', {class: 'tb-spacer'}),
          el('button', {type: 'button', id: 'patch-close', onclick: closePatch}, 'close')),
      el('div', {class: 'patch-body'},
          el('div', {id: 'patch-meta', class: 'patch-meta'}, 'resolving controller…'),
          el('div', {id: 'patch-chart', class: 'patch-chart', hidden: true}),
          el('div', {id: 'patch-form', class: 'patch-form'}),
          el('div', {class: 'patch-cmd-row'},
              el('pre', {id: 'patch-cmd', class: 'patch-cmd'}, '-'),
              el('button', {type: 'button', id: 'patch-copy', onclick: copyCommand}, 'copy')),
          el('div', {id: 'patch-error', class: 'patch-error'}),
          el('div', {id: 'patch-result', class: 'patch-result'})),
      el('div', {class: 'dialog-actions'},
          el('button', {type: 'button', id: 'patch-apply', class: 'danger needs-write', disabled: true, onclick: applyPatch},
              'apply')));
}

// From a report row the dialog starts from that row's recommendation and shows its
// usage chart; without one (opened for a bare pod) from the pod's live figures.
export async function openPatch(pod, row = null) {
  if (isSystemNamespace(pod.namespace)) {
    setMsg(pod.namespace + ' is platform-managed - change it via the EKS add-on / operator, not a live patch');
    return;
  }
  dropPatch();
  // requests: the owner and the chart, dropped with the dialog; previews: the dry runs,
  // of which only the newest is shown.
  const ctx = {pod, row, owner: null, requests: newestWins(), previews: newestWins()};
  rs.patch = ctx;
  const turn = ctx.requests.begin();
  buildDialog(pod);
  $('patch-modal').hidden = false;
  if (row) {
    const box = $('patch-chart');
    box.hidden = false;
    box.replaceChildren(el('div', {class: 'uc-none'}, 'loading usage…'));
    fetchChart(turn, row.namespace, row.workload).then(
        (answer) => box.replaceChildren(usageCharts(answer, fmtCpu, fmtBytes)),
        () => { /* superseded: the dialog closed */ });
  }
  let owner;
  try {
    owner = await turn.get('/api/pod/' + encodeURIComponent(pod.namespace) + '/' +
      encodeURIComponent(pod.name) + '/owner');
  } catch (e) {
    if (isSuperseded(e)) return;
    const meta = $('patch-meta');
    meta.className = 'patch-meta patch-bad';
    meta.textContent = 'cannot resolve controller: ' + errText(e);
    $('patch-form').replaceChildren(el('p', {class: 'dim'},
        'This pod is not owned by a Deployment, StatefulSet, DaemonSet or Job, so nothing can be ' +
        'patched from here. Edit the pod or its owner directly with kubectl edit.'));
    return;
  }
  ctx.owner = owner;
  showForm(ctx);
}

function chosenContainer(ctx) {
  const containers = ctx.owner.containers || [];
  const sel = $('patch-container');
  return sel ? containers[Number(sel.value)] : containers[0];
}

function fieldValues() {
  const fields = {};
  for (const [, id, key] of FIELDS) fields[key] = $(id).value;
  return fields;
}

// The proposal for the chosen container, written into the four fields.
function propose(ctx) {
  const {pod, row} = ctx;
  let f;
  let note;
  if (row) {
    const r = recommendedFields(row, chosenContainer(ctx));
    f = r.fields;
    note = recommendationNote(row, r.raised, fmtCpu, fmtBytes);
  } else {
    f = initialFields(pod);
    note = 'suggested from the pod\'s live use plus 30 %.';
  }
  for (const [, id, key] of FIELDS) $(id).value = f[key];
  $('patch-source').textContent = note;
}

function showForm(ctx) {
  const {pod, owner} = ctx;
  const containers = owner.containers || [];
  $('patch-meta').textContent = 'controller: ' + owner.kind + '/' + owner.name + ' in ' + owner.namespace +
    ' · ' + containers.length + ' container' + (containers.length === 1 ? '' : 's');
  const picker = containers.length > 1 ?
    el('select', {id: 'patch-container', onchange: () => {
      propose(ctx);
      preview(ctx);
    }}, ...containers.map((c, i) => el('option', {value: String(i)}, c.name))) :
    el('span', {id: 'patch-container-name'}, containers.length ? containers[0].name : '-');
  const cur = (v, fmt) => (v > 0 ? fmt(v) : '-');
  const current = {
    cpuReq: cur(pod.cpuRequest, fmtCpu) + ' (' + fmtCpu(pod.rawCpu) + ')',
    memReq: cur(pod.memRequest, fmtBytes) + ' (' + fmtBytes(pod.rawMem) + ')',
    cpuLim: cur(pod.cpuLimit, fmtCpu),
    memLim: cur(pod.memLimit, fmtBytes),
  };
  const rows = FIELDS.map(([label, id, key]) => {
    const input = el('input', {id, type: 'text', placeholder: '(leave blank to skip)', autocomplete: 'off',
      spellcheck: 'false', oninput: () => preview(ctx)});
    return el('tr', null, el('th', null, label), el('td', {class: 'num'}, current[key]), el('td', null, input));
  });
  $('patch-form').replaceChildren(
      el('div', {class: 'patch-container'}, 'container ', picker),
      el('div', {id: 'patch-source', class: 'patch-note patch-source'}),
      el('table', {class: 'patch-grid'},
          el('thead', null, el('tr', null, el('th'),
              el('th', {title: 'the pod\'s own request or limit; in brackets what it uses now'}, 'current'),
              el('th', null, 'new (suggested)'))),
          el('tbody', null, ...rows)),
      el('div', {class: 'dim patch-note'}, 'current: the pod\'s own request or limit; in brackets what it uses now'),
      el('div', {class: 'dim patch-note'}, 'applies to the selected container only'));
  propose(ctx);
  preview(ctx);
}

function body(ctx, dryRun) {
  const c = chosenContainer(ctx);
  return patchBody(c ? c.name : '', fieldValues(), dryRun);
}

function ownerPath(ctx) {
  const o = ctx.owner;
  return patchPath(o.namespace, o.kind, o.name);
}

// Every edit asks for a dry run; only the newest answer is shown. Fields that cannot
// work (no quantity, a request above its limit) are refused here, before anything runs.
async function preview(ctx) {
  const turn = ctx.previews.begin();
  const problem = fieldProblem(fieldValues(), chosenContainer(ctx));
  $('patch-apply').disabled = !!problem;
  if (problem) {
    $('patch-cmd').textContent = '-';
    $('patch-error').textContent = problem;
    return;
  }
  let shown;
  try {
    const r = await turn.send('POST', ownerPath(ctx), body(ctx, true));
    shown = {cmd: r.answer.command || r.answer.error || '-', err: r.ok ? '' : (r.answer.error || '')};
  } catch (e) {
    if (isSuperseded(e)) return;
    shown = {cmd: '-', err: errText(e)};
  }
  $('patch-cmd').textContent = shown.cmd;
  $('patch-error').textContent = shown.err;
}

async function copyCommand() {
  try {
    await navigator.clipboard.writeText($('patch-cmd').textContent);
  } catch (_) { /* without clipboard rights the command stays selectable in its box */ }
  $('patch-result').className = 'patch-result';
  $('patch-result').textContent = 'command copied';
}

async function applyPatch() {
  const ctx = rs.patch;
  if (!ctx || !ctx.owner) return;
  const problem = fieldProblem(fieldValues(), chosenContainer(ctx));
  if (problem) {
    $('patch-error').textContent = problem;
    return;
  }
  if (!window.confirm(confirmText(ctx.owner))) return;
  const btn = $('patch-apply');
  const result = $('patch-result');
  btn.disabled = true;
  result.className = 'patch-result';
  result.textContent = 'applying…';
  try {
    const answer = await jsend('POST', ownerPath(ctx), body(ctx, false));
    result.textContent = answer.output || 'applied';
    setMsg('patched ' + ctx.owner.kind + '/' + ctx.owner.name);
    setTimeout(() => refreshPage(), 2000);
  } catch (e) {
    result.className = 'patch-result patch-bad';
    result.textContent = 'error: ' + errText(e);
  } finally {
    btn.disabled = false;
  }
}

registerDialog('patch-modal', {close: closePatch});

registerView({
  name: 'rightsizing',
  key: '3',
  init() {
    const table = $('rs-table');
    buildHead(table, COLUMNS);
    makeResizable(table, 'grow');
    $('rs-ns-select').addEventListener('change', (e) => {
      rs.rsNs = e.target.value || 'ALL';
      loadReport();
    });
    $('rs-search').addEventListener('input', (e) => {
      rs.rsSearch = e.target.value;
      render();
    });
    $('rs-issues-only').addEventListener('change', (e) => {
      rs.rsIssuesOnly = e.target.checked;
      render();
    });
    render();
  },
  enter() {
    loadReport();
  },
  refresh() {
    fillNamespaces();
    // The patch buttons follow the page's pod list, whatever view is shown.
    render();
    if (state.view === 'rightsizing') loadReport();
  },
  reset() {
    reports.cancel();
    charts.cancel();
    rs.chartKey = '';
    rs.chart = null;
    rs.rs = null;
    rs.rsNs = 'ALL';
    rs.rsLoading = false;
    fillNamespaces();
    render();
  },
});

// For the browser tests.
export {closePatch, loadReport};
