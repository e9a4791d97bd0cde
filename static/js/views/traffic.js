// The traffic view: pick a Deployment pod and one of its endpoints, then time a few
// requests phase by phase (Latency) or drive a load test at it (Load test). Both go
// through a temporary port forward on the server.
import { state } from '../core/state.js';
import { isSuperseded, jsend, newestWins } from '../core/api.js';
import { $, el } from '../core/dom.js';
import { registerView } from '../core/registry.js';
import { hooks } from '../core/hooks.js';
import { isInfraNamespace } from '../core/format.js';
import {
  BODY_METHODS, codeTone, countdownLeft, defaultPod, endpointText, errorTone, loadPayload, loadTone,
  namespacesOf, offeredPods, parsePodValue, pickNamespace, podValue, podsIn, probePayload,
  probeTone, targetHint, usablePort,
} from '../model/traffic.js';
import {
  histogramChart, latencyChart, percentileChart, throughputChart,
} from '../widgets/traffic-charts.js';
import { bodyRow, buildHead } from '../widgets/columns.js';

const t = () => {
  if (!state.traffic) state.traffic = { mode: 'latency', busy: { latency: false, load: false }, last: null };
  return state.traffic;
};

// The endpoint discovery of the pod picked last; picking another drops the answer for the
// one before.
const discoveries = newestWins();

function field(label, input, extra) {
  return el('label', { class: 'tf-field' },
    el('span', {}, el('span', { class: 'tb-label' }, label), extra || ''), input);
}

function build(section) {
  section.replaceChildren();
  const tb = el('div', { class: 'toolbar' },
    el('span', { class: 'tb-title' }, 'traffic'),
    el('span', { class: 'dim' },
      'port-forward to a Deployment pod, then measure its latency or drive load at it - no ingress needed'));
  const modes = el('div', { class: 'tf-modes', role: 'tablist' },
    el('button', { type: 'button', class: 'tf-mode active', 'data-mode': 'latency', role: 'tab', 'aria-selected': 'true' }, 'Latency'),
    el('button', { type: 'button', class: 'tf-mode', 'data-mode': 'load', role: 'tab', 'aria-selected': 'false' }, 'Load test'));
  const num = (id, min, max, value, placeholder) => {
    const i = el('input', { type: 'number', id, min: String(min), max: String(max) });
    if (value != null) i.value = String(value);
    if (placeholder) i.placeholder = placeholder;
    return i;
  };
  const select = (id, options) => {
    const s = el('select', { id });
    for (const o of options || []) s.appendChild(el('option', { value: o }, o));
    return s;
  };
  const path = el('input', { type: 'text', id: 'pb-path', placeholder: '/healthz' });
  path.value = '/';
  const contentType = el('input', { type: 'text', id: 'lt-content-type' });
  contentType.value = 'application/json';
  const target = el('div', { class: 'tf-row' },
    field('namespace', select('pb-ns')),
    field('pod', select('pb-pod')),
    field('endpoint', select('pb-endpoint'), el('span', { class: 'dim' }, ' (auto-discovered)')),
    field('scheme', select('pb-scheme', ['http', 'https'])),
    field('pod port', num('pb-port', 1, 65535, null, '8080')),
    field('path', path));
  const latencyRow = el('div', { class: 'tf-row', id: 'tf-latency-row' },
    field('samples', num('pb-samples', 1, 20, 5)),
    el('button', { type: 'button', id: 'pb-run', class: 'primary needs-write' }, 'Measure'));
  const loadRow = el('div', { class: 'tf-row', id: 'tf-load-row', hidden: '' },
    field('method', select('lt-method', ['GET', 'POST', 'PUT', 'DELETE', 'HEAD'])),
    field('threads (users)', num('lt-threads', 1, 500, 20)),
    field('ramp-up (s)', num('lt-ramp', 0, 300, 5)),
    field('duration (s)', num('lt-duration', 1, 300, 30)),
    el('button', { type: 'button', id: 'lt-run', class: 'primary needs-write' }, 'Run test'));
  const bodyRow = el('div', { class: 'tf-row', id: 'lt-body-row', hidden: '' },
    field('request body', el('textarea', { id: 'lt-body', rows: '3', placeholder: '{"hello": "world"}' })),
    field('content-type', contentType));
  section.append(tb,
    el('div', { class: 'scroll-area tf-body' },
      modes,
      el('div', { id: 'tf-target-hint', class: 'tf-hint' }),
      target, latencyRow, loadRow, bodyRow,
      el('div', { id: 'tf-status', class: 'dim tf-status' }),
      el('div', { id: 'pb-results', class: 'tf-results' }),
      el('div', { id: 'lt-results', class: 'tf-results', hidden: '' })));

  for (const b of section.querySelectorAll('.tf-mode')) b.addEventListener('click', () => setMode(b.dataset.mode));
  $('pb-ns').addEventListener('change', () => fillPods());
  $('pb-pod').addEventListener('change', () => loadEndpoints());
  $('pb-endpoint').addEventListener('change', () => applyEndpoint());
  for (const id of ['pb-scheme', 'pb-port', 'pb-path']) {
    $(id).addEventListener('input', updateHint);
    $(id).addEventListener('change', updateHint);
  }
  for (const id of ['pb-port', 'pb-path']) {
    $(id).addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      if (t().mode === 'load') runLoad(); else runProbe();
    });
  }
  $('lt-method').addEventListener('change', updateBodyRow);
  $('pb-run').addEventListener('click', runProbe);
  $('lt-run').addEventListener('click', runLoad);
}

function setMode(mode) {
  t().mode = mode;
  for (const b of document.querySelectorAll('#view-traffic .tf-mode')) {
    const on = b.dataset.mode === mode;
    b.classList.toggle('active', on);
    b.setAttribute('aria-selected', on ? 'true' : 'false');
  }
  $('tf-latency-row').hidden = mode !== 'latency';
  $('pb-results').hidden = mode !== 'latency';
  $('tf-load-row').hidden = mode !== 'load';
  $('lt-results').hidden = mode !== 'load';
  updateBodyRow();
  status('');
  updateHint();
}

function updateBodyRow() {
  $('lt-body-row').hidden = t().mode !== 'load' || !BODY_METHODS.includes($('lt-method').value);
}

function status(text, spinner) {
  const s = $('tf-status');
  s.replaceChildren();
  if (spinner) s.appendChild(el('span', { class: 'tf-spinner' }));
  s.appendChild(document.createTextNode(text));
}

function selectedPod() {
  return parsePodValue($('pb-pod').value);
}

function updateHint() {
  const p = selectedPod();
  $('tf-target-hint').textContent = targetHint(p && p.name, $('pb-scheme').value, $('pb-port').value, $('pb-path').value);
}

function offered() {
  return offeredPods(state.pods || [], isInfraNamespace);
}

function fillNamespaces() {
  const sel = $('pb-ns');
  const pods = offered();
  const names = namespacesOf(pods);
  const sp = hooks.selectedPod ? hooks.selectedPod() : null;
  // The Pods table always selects something; only a running pod there says where to look.
  const selectedNs = sp && sp.status === 'Running' ? sp.namespace : '';
  const withRunning = namespacesOf(pods.filter((p) => p.status === 'Running'));
  const pick = pickNamespace(names, sel.value || t().ns, selectedNs, withRunning);
  sel.replaceChildren();
  if (!names.length) sel.appendChild(el('option', { value: '' }, '- no application namespaces -'));
  for (const n of names) sel.appendChild(el('option', { value: n }, n));
  sel.value = pick;
  fillPods();
}

function fillPods() {
  const ns = $('pb-ns').value;
  t().ns = ns;
  const sel = $('pb-pod');
  const prev = sel.value || t().pod;
  const names = ns ? podsIn(offered(), ns) : [];
  sel.replaceChildren();
  if (!names.length) sel.appendChild(el('option', { value: '' }, '- no Deployment pods -'));
  for (const n of names) sel.appendChild(el('option', { value: podValue(ns, n) }, n));
  if (prev && names.some((n) => podValue(ns, n) === prev)) {
    sel.value = prev;
    if (prev === t().pod && t().endpointsFor === prev) {
      updateHint();
      return;
    }
  } else if (names.length) {
    // A Pending or failing pod cannot be measured: start from a running one.
    sel.value = podValue(ns, defaultPod(offered(), ns));
  }
  loadEndpoints();
}

async function loadEndpoints() {
  const sel = $('pb-endpoint');
  const p = selectedPod();
  t().pod = p ? podValue(p.ns, p.name) : '';
  updateHint();
  sel.replaceChildren();
  t().endpoints = [];
  const turn = discoveries.begin();
  if (!p) return;
  t().endpointsFor = podValue(p.ns, p.name);
  sel.appendChild(el('option', { value: '' }, 'discovering…'));
  let list;
  try {
    const j = await turn.get(`/api/pod/${encodeURIComponent(p.ns)}/${encodeURIComponent(p.name)}/endpoints`);
    list = (j && j.endpoints) || [];
  } catch (e) {
    if (isSuperseded(e)) return;  // another pod was picked meanwhile
    sel.replaceChildren(el('option', { value: '' }, 'discovery failed - enter manually'));
    return;
  }
  sel.replaceChildren();
  t().endpoints = list;
  if (!list.length) {
    sel.appendChild(el('option', { value: '' }, '- none found, enter port/path manually -'));
    return;
  }
  list.forEach((e, i) => sel.appendChild(el('option', { value: String(i) }, endpointText(e))));
  sel.value = '0';
  applyEndpoint();
}

function applyEndpoint() {
  const e = t().endpoints[Number($('pb-endpoint').value)];
  if (!e || $('pb-endpoint').value === '') return;
  $('pb-scheme').value = e.scheme === 'https' ? 'https' : 'http';
  $('pb-port').value = String(e.port);
  $('pb-path').value = e.path || '/';
  updateHint();
}

// The guards both modes share; the form's values, or null after saying what is missing.
function form() {
  const p = selectedPod();
  if (!p) {
    status('pick a Deployment pod first');
    return null;
  }
  if (usablePort($('pb-port').value) == null) {
    status("enter the pod's container port");
    $('pb-port').focus();
    return null;
  }
  return {
    ns: p.ns, pod: p.name, port: $('pb-port').value, scheme: $('pb-scheme').value,
    path: $('pb-path').value, samples: $('pb-samples').value, method: $('lt-method').value,
    threads: $('lt-threads').value, ramp: $('lt-ramp').value, duration: $('lt-duration').value,
    body: $('lt-body').value, contentType: $('lt-content-type').value,
  };
}

function errorBox(area, message) {
  area.replaceChildren(el('div', { class: 'tf-error' }, message));
}

async function runProbe() {
  if (t().busy.latency) return;
  const f = form();
  if (!f) return;
  const payload = probePayload(f);
  t().busy.latency = true;
  $('pb-run').disabled = true;
  status(`port-forwarding to ${payload.pod} and timing ${payload.samples} request(s)…`, true);
  try {
    const j = await jsend('POST', '/api/probe', payload);
    renderProbe(j);
    status(`done · ${j.okCount}/${j.count} ok` + (j.proto ? ` · ${j.proto}` : ''));
  } catch (e) {
    errorBox($('pb-results'), e.message);
    status('failed');
  } finally {
    t().busy.latency = false;
    $('pb-run').disabled = false;
  }
}

const toneClass = (tone) => (tone ? `tf-${tone}` : '');

function card(value, unit, label, sub, tone) {
  return el('div', { class: 'tf-card' },
    el('div', { class: `tf-card-value ${toneClass(tone)}` }, String(value), el('span', { class: 'tf-unit' }, unit)),
    el('div', { class: 'tf-card-label' }, label),
    sub ? el('div', { class: 'tf-card-sub dim' }, sub) : '');
}

// The per-sample table of a latency run; rows carry their number as n.
const msColumn = (head, key) => ({ head, text: (s) => String(s[key]) });
const SAMPLE_COLUMNS = [
  msColumn('#', 'n'), msColumn('DNS', 'dnsMs'), msColumn('TCP', 'connectMs'), msColumn('TLS', 'tlsMs'),
  msColumn('wait', 'waitMs'), msColumn('transfer', 'transferMs'),
  { head: 'total', text: (s) => String(s.totalMs), render: (td, s) => td.append(el('b', {}, String(s.totalMs))) },
  { head: 'code', text: (s) => String(s.status), render: (td, s) => {
    td.textContent = String(s.status);
    const tone = toneClass(codeTone(s.status));
    if (tone) td.className = tone;
  } },
];

function renderProbe(j) {
  const area = $('pb-results');
  const head = el('div', { class: 'tf-head' }, `GET ${j.target}`);
  if (j.proto) head.append(` · ${j.proto}`);
  head.append(' · ', el('b', {}, `${j.okCount}/${j.count}`), ' ok');
  const phases = [
    ['dns', 'DNS', true], ['connect', 'TCP connect', true], ['tls', 'TLS handshake', true],
    ['wait', 'server wait (TTFB)', false], ['transfer', 'transfer', false], ['total', 'total', false],
  ];
  const cards = el('div', { class: 'tf-cards' });
  for (const [k, label, local] of phases) {
    const s = j[k] || { min: 0, avg: 0, max: 0 };
    cards.appendChild(card(s.avg, 'ms', label, local ? 'local · port-forward' : `${s.min}-${s.max} ms`, probeTone(s.avg)));
  }
  const table = el('table', { class: 'grid tf-samples' }, el('tbody'));
  buildHead(table, SAMPLE_COLUMNS);
  table.tBodies[0].append(...(j.samples || []).map((s, i) => {
    const row = { ...s, n: i + 1 };
    if (!s.err) return bodyRow(SAMPLE_COLUMNS, row);
    // A failed sample: its number, then its error across the phases.
    return el('tr', { class: 'tf-failed' }, el('td', {}, String(row.n)),
      el('td', { colspan: String(SAMPLE_COLUMNS.length - 1) }, s.err));
  }));
  area.replaceChildren(head,
    el('div', { class: 'tf-section' }, 'Latency breakdown (avg)'), cards,
    el('div', { class: 'tf-section' }, 'Per-sample (ms)'), table);
}

async function runLoad() {
  if (t().busy.load) return;
  const f = form();
  if (!f) return;
  const payload = loadPayload(f);
  const dur = payload.durationSeconds;
  t().busy.load = true;
  $('lt-run').disabled = true;
  status(`port-forwarding to ${payload.pod} and running ${payload.threads} users for ${dur}s (${payload.method}) - watch the cluster metrics react above…`, true);
  const started = Date.now();
  const timer = setInterval(() => {
    const left = countdownLeft(dur, Date.now() - started);
    status(`running… ~${left}s left (plus JMeter startup). Watch pods/CPU update above.`, true);
  }, 1000);
  try {
    const j = await jsend('POST', '/api/loadtest', payload);
    t().last = j;
    renderLoad(j);
    status(`done · ${j.samples} requests in ${j.durationS}s`);
  } catch (e) {
    errorBox($('lt-results'), e.message);
    status('failed');
  } finally {
    clearInterval(timer);
    t().busy.load = false;
    $('lt-run').disabled = false;
  }
}

function chartCard(title, legend, svg) {
  return el('div', { class: 'tf-chart card' },
    el('div', { class: 'tf-chart-head' }, el('span', { class: 'tf-chart-title' }, title), legend || ''),
    svg);
}

function legend(items) {
  return el('span', { class: 'tf-legend' }, ...items.map(([cls, text]) => el('span', { class: `tf-key ${cls}` }, text)));
}

function renderLoad(j) {
  const area = $('lt-results');
  area.replaceChildren();
  const head = el('div', { class: 'tf-head' }, j.target, ' · ', el('b', {}, String(j.threads)), ' concurrent users');
  const errTone = errorTone(j.errorPct);
  const overview = el('div', { class: 'tf-cards' },
    card((j.samples || 0).toLocaleString(), '', 'requests'),
    card(j.throughput, '/s', 'throughput', `peak ${j.peakRps || 0}/s`),
    card(j.durationS, 's', 'duration'),
    card(j.errors, '', 'errors', '', j.errors > 0 ? errTone : 'good'),
    card(j.errorPct, '%', 'error rate', '', errTone));
  const lat = el('div', { class: 'tf-cards' },
    card(j.minMs, 'ms', 'min', '', loadTone(j.minMs)),
    card(j.p50Ms, 'ms', 'median p50', '', loadTone(j.p50Ms)),
    card(Math.round(j.avgMs), 'ms', 'avg', '', loadTone(j.avgMs)),
    card(Math.round(j.stdDev), 'ms', 'std dev'),
    card(j.p90Ms, 'ms', 'p90', '', loadTone(j.p90Ms)),
    card(j.p95Ms, 'ms', 'p95', '', loadTone(j.p95Ms)),
    card(j.p99Ms, 'ms', 'p99', '', loadTone(j.p99Ms)),
    card(j.maxMs, 'ms', 'max', '', loadTone(j.maxMs)));
  const row1 = el('div', { class: 'tf-chart-row' });
  const row2 = el('div', { class: 'tf-chart-row' });
  area.append(head, el('div', { class: 'tf-section' }, 'Overview'), overview,
    el('div', { class: 'tf-section' }, 'Latency breakdown'), lat, row1, row2);
  // Sizes follow the cards once they are in the page.
  const widthOf = (node, min, fallback) => {
    const w = node.clientWidth;
    return w ? Math.max(min, w - 24) : fallback;
  };
  const c1 = chartCard('Throughput over time', legend([['tf-ok', 'ok'], ['tf-err', 'errors']]), el('div'));
  const c2 = chartCard('Latency over time', legend([['tf-line-key', 'avg ms'], ['tf-ref-grey', 'p90'], ['tf-ref-red', 'p99']]), el('div'));
  const c3 = chartCard('Response time distribution', '', el('div'));
  const c4 = chartCard('Latency percentiles', '', el('div'));
  row1.append(c1, c2);
  row2.append(c3, c4);
  c1.lastChild.replaceWith(throughputChart(j.series, widthOf(c1, 360, 500)));
  c2.lastChild.replaceWith(latencyChart(j, widthOf(c2, 360, 500)));
  c3.lastChild.replaceWith(histogramChart(j.histogram, widthOf(c3, 280, 400)));
  c4.lastChild.replaceWith(percentileChart(j, widthOf(c4, 280, 400)));
}

registerView({
  name: 'traffic',
  aliases: ['load'],
  key: null,
  enter() {
    const section = $('view-traffic');
    if (!section.querySelector('#pb-ns')) {
      build(section);
      setMode(t().mode);
    }
    fillNamespaces();
  },
  // The page may open on this view before the first pod list has come: fill the
  // pickers as soon as there is something to offer.
  refresh() {
    if (state.view !== 'traffic' || !$('pb-pod') || $('pb-pod').value) return;
    if (offered().length) fillNamespaces();
  },
  reset() {
    discoveries.cancel();
    const tr = t();
    tr.ns = '';
    tr.pod = '';
    tr.endpointsFor = '';
    tr.endpoints = [];
    tr.last = null;
    if ($('pb-results')) {
      $('pb-results').replaceChildren();
      $('lt-results').replaceChildren();
      status('');
    }
  },
  onKey() {
    return false;
  },
});
