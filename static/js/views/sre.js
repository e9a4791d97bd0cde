// The SRE console: the overview, the incidents and the remediation queue of the outside
// control plane. Everything goes through the server's /api/sre/ proxy, which holds the
// control plane's token; the page never sees it. Every text from the control plane goes
// into the page as text, never as markup.
import {state} from '../core/state.js';
import {$, el, setMsg} from '../core/dom.js';
import {isSuperseded, jget, jsend, newestWins} from '../core/api.js';
import {errText} from '../core/format.js';
import {registerView, switchView} from '../core/registry.js';
import {bodyRow, buildHead, makeResizable, wideRow} from '../widgets/columns.js';
import {openModal} from '../widgets/dialogs.js';
import {
  NOT_CONFIGURED, PRODUCT, diagnosisText, filterIncidents, fmtTime, num, overview,
  proposalResult, severityBadge, statusBadge, statusQuery, targetText, txt,
} from '../model/sre.js';

state.sre = {
  config: null, // the answer of /api/sre/config
  configured: null, // null until that answer is in; then kept for the life of the page
  tenantId: '',
  paused: false, // the automation pause flag last read from the policy
  incidents: [],
  proposals: [],
  wired: false,
};

// One lane a view: an answer that arrives after a newer load of its view began is dropped.
const lanes = {overview: newestWins(), incidents: newestWins(), remediation: newestWins()};

let configAsked = null;

// Asked once for the life of the page; a failed request counts as not configured. The side
// bar shows the console's entries only when it is configured.
export function resolveConfig() {
  if (!configAsked) {
    configAsked = jget('/api/sre/config').catch(() => null).then((cfg) => {
      const c = cfg && typeof cfg === 'object' ? cfg : null;
      state.sre.config = c;
      state.sre.configured = !!(c && c.configured === true);
      state.sre.tenantId = c && c.tenantId != null ? String(c.tenantId) : '';
      for (const a of document.querySelectorAll('.nav-sre')) a.hidden = !state.sre.configured;
      return state.sre.configured;
    });
  }
  return configAsked;
}

// ---------------------------------------------------------------------------
// Small builders

function badge(b) {
  return el('span', {class: 'sre-badge sre-' + b.tone}, b.text);
}

function toned(value, tone) {
  return el('span', {class: tone ? 'sre-' + tone : null}, String(value));
}

function showNotice(id, kind, text) {
  const n = $(id);
  n.className = 'sre-notice sre-notice-' + kind;
  n.textContent = text;
  n.hidden = false;
}

// Shows the not-configured notice in place of the view's content; true when it did.
async function notConfigured(noticeId, clear) {
  const on = await resolveConfig();
  if (on) {
    $(noticeId).hidden = true;
    return false;
  }
  clear();
  showNotice(noticeId, 'warn', NOT_CONFIGURED);
  return true;
}

// A row's button: its click is the button's, not the row's.
function rowButton(label, attrs, action) {
  return el('button', {type: 'button', ...attrs, onclick: (e) => {
    e.stopPropagation();
    action(e.currentTarget);
  }}, label);
}

// Disables a button for the length of its request, with a word saying what runs.
async function busy(btn, word, work) {
  const label = btn.textContent;
  btn.disabled = true;
  btn.textContent = word;
  try {
    await work();
  } finally {
    btn.disabled = false;
    btn.textContent = label;
  }
}

// Table rows from column descriptors; a click on a row shows the item as JSON.
function fillRows(table, columns, items, emptyText, modalTitle) {
  const body = table.tBodies[0];
  if (!items.length) {
    body.replaceChildren(wideRow(columns, emptyText, {rowClass: 'sre-empty'}));
    return;
  }
  body.replaceChildren(...items.map((item, i) => {
    const o = item && typeof item === 'object' ? item : {};
    const tr = bodyRow(columns, o);
    if (i % 2 === 1) tr.className = 'even';
    tr.addEventListener('click', () => openModal(modalTitle(o), JSON.stringify(item, null, 2)));
    return tr;
  }));
}

// ---------------------------------------------------------------------------
// Overview

function card(title, ...rows) {
  return el('div', {class: 'card sre-card'}, el('div', {class: 'sre-card-title'}, title), ...rows);
}

function figure(label, value) {
  return el('div', {class: 'sre-row'}, el('span', {class: 'sre-row-label'}, label),
      el('span', {class: 'sre-row-val'}, value));
}

function renderOverview(stats) {
  const o = overview(stats);
  const types = o.types.length ?
    o.types.map((t) => el('div', {class: 'sre-type'}, el('i', {class: 'sre-dot sre-dot-' + t.tone}),
        el('span', {class: 'sre-type-name', title: t.type}, t.type), el('span', null, String(t.count)))) :
    [el('div', {class: 'sre-dim'}, 'none')];
  $('sre-ov-cards').replaceChildren(
      card('clusters',
          figure('connected', toned(o.connected, 'green')),
          figure('registered', toned(o.total)),
          figure('remediation', o.paused ? badge({text: 'PAUSED', tone: 'red'}) : badge({text: o.mode, tone: 'green'}))),
      card('open incidents',
          figure('total open', toned(o.open, o.open > 0 ? 'red' : 'green')),
          figure('high', toned(o.high, o.high > 0 ? 'red' : null)),
          figure('medium', toned(o.medium, o.medium > 0 ? 'yellow' : null)),
          el('div', {class: 'sre-types'}, ...types)),
      card('remediation queue',
          figure('proposed', toned(o.proposed, o.proposed > 0 ? 'yellow' : null)),
          figure('executed', toned(o.executed, 'green')),
          figure('failed', toned(o.failed, o.failed > 0 ? 'red' : null)),
          figure('blocked', toned(o.blocked))));
}

async function loadOverview() {
  const turn = lanes.overview.begin();
  const clear = () => {
    $('sre-ov-cards').replaceChildren();
    $('sre-ov-meta').textContent = '';
  };
  if (await notConfigured('sre-ov-notice', clear) || !turn.current) return;
  $('sre-ov-meta').textContent = 'loading…';
  try {
    const stats = await turn.get('/api/sre/stats');
    renderOverview(stats);
    $('sre-ov-meta').textContent = 'tenant ' + state.sre.tenantId;
  } catch (e) {
    if (isSuperseded(e)) return;
    clear();
    showNotice('sre-ov-notice', 'err', 'could not load overview: ' + errText(e));
  }
}

// ---------------------------------------------------------------------------
// Incidents

function diagnose(inc, btn) {
  return busy(btn, 'diagnosing…', async () => {
    try {
      const d = await jsend('POST', '/api/sre/incidents/' + encodeURIComponent(inc.id) + '/diagnose');
      openModal('root-cause analysis', diagnosisText(d));
    } catch (e) {
      setMsg('diagnose failed: ' + errText(e));
    }
  });
}

function propose(inc, btn) {
  return busy(btn, 'proposing…', async () => {
    try {
      const a = await jsend('POST', '/api/sre/incidents/' + encodeURIComponent(inc.id) + '/propose');
      // Switching clears the footer, so the message goes after it.
      switchView('remediation');
      setMsg('proposal created (' + txt(a && a.status) + ') - see remediation');
    } catch (e) {
      setMsg('propose failed: ' + errText(e));
    }
  });
}

const textCol = (head, width, key) => ({head, width, text: (i) => txt(i[key]), title: (i) => txt(i[key])});

const INCIDENT_COLUMNS = [
  {head: 'SEVERITY', width: '9%', text: (i) => severityBadge(i.severity).text,
    render: (td, i) => td.append(badge(severityBadge(i.severity)))},
  textCol('TYPE', '14%', 'type'),
  textCol('WORKLOAD', '13%', 'workload'),
  textCol('NAMESPACE', '11%', 'namespace'),
  {head: 'COUNT', width: '6%', text: (i) => String(num(i.occurrences))},
  {head: 'FIRST SEEN', width: '11%', text: (i) => fmtTime(i.firstSeen)},
  {head: 'LAST SEEN', width: '11%', text: (i) => fmtTime(i.lastSeen)},
  {head: 'STATUS', width: '9%', text: (i) => statusBadge(i.status).text,
    render: (td, i) => td.append(badge(statusBadge(i.status)))},
  {head: 'AI RCA', width: '16%', cls: 'sre-actions', text: () => 'diagnose propose',
    render: (td, i) => td.append(
        rowButton('diagnose', {}, (b) => diagnose(i, b)),
        rowButton('propose', {title: 'turn the AI recommendation into a policy-checked proposal'},
            (b) => propose(i, b)))},
];

function renderIncidents() {
  const list = filterIncidents(state.sre.incidents, $('sre-inc-search').value);
  fillRows($('sre-inc-table'), INCIDENT_COLUMNS, list, 'no incidents', (i) => 'incident · ' + txt(i.type));
}

async function loadIncidents() {
  const turn = lanes.incidents.begin();
  const clear = () => {
    state.sre.incidents = [];
    $('sre-inc-table').tBodies[0].replaceChildren();
    $('sre-inc-wrap').hidden = true;
    $('sre-inc-meta').textContent = '';
  };
  if (await notConfigured('sre-inc-notice', clear) || !turn.current) return;
  $('sre-inc-meta').textContent = 'loading…';
  try {
    const a = await turn.get('/api/sre/incidents' + statusQuery($('sre-inc-status').value));
    state.sre.incidents = a && Array.isArray(a.incidents) ? a.incidents : [];
    $('sre-inc-wrap').hidden = false;
    renderIncidents();
    $('sre-inc-meta').textContent = 'tenant ' + state.sre.tenantId;
  } catch (e) {
    if (isSuperseded(e)) return;
    clear();
    showNotice('sre-inc-notice', 'err', 'could not load incidents: ' + errText(e));
  }
}

// ---------------------------------------------------------------------------
// Remediation

function showPolicy(p) {
  state.sre.paused = !!(p && p.paused === true);
  $('sre-policy-meta').textContent = 'mode ' + txt(p && p.mode) + (state.sre.paused ? ' · PAUSED' : '');
  const btn = $('sre-pause-btn');
  btn.textContent = state.sre.paused ? 'resume automation' : 'pause automation';
  btn.classList.toggle('danger', !state.sre.paused);
}

async function decide(p, action, btn) {
  btn.disabled = true;
  try {
    await jsend('POST', '/api/sre/proposals/' + encodeURIComponent(p.id) + '/' + action,
        action === 'approve' ? {} : {reason: 'rejected from dashboard'});
    setMsg('proposal ' + action + 'd');
    loadRemediation();
  } catch (e) {
    setMsg('could not ' + action + ': ' + errText(e));
  } finally {
    btn.disabled = false;
  }
}

// The rationale on one line, cut with an ellipsis where it goes on.
function oneLine(text) {
  const nl = text.search(/\r?\n/);
  return nl < 0 ? text : text.slice(0, nl).trimEnd() + '…';
}

const rationale = (p) => (p.rationale == null || p.rationale === '' ? '-' : String(p.rationale));

const PROPOSAL_COLUMNS = [
  {head: 'STATUS', width: '10%', text: (p) => statusBadge(p.status).text,
    render: (td, p) => td.append(badge(statusBadge(p.status)))},
  textCol('ACTION', '14%', 'action'),
  {head: 'TARGET', width: '20%', text: (p) => targetText(p.target), title: (p) => targetText(p.target)},
  {head: 'RISK', width: '8%', text: (p) => severityBadge(p.riskClass).text,
    render: (td, p) => td.append(badge(severityBadge(p.riskClass)))},
  {head: 'RATIONALE', width: '22%', text: (p) => oneLine(rationale(p)), title: rationale},
  {head: 'RESULT', width: '12%', text: (p) => (proposalResult(p) || {text: '-'}).text,
    title: (p) => {
      const r = proposalResult(p);
      return r ? r.text + (r.detail ? '\n' + r.detail : '') : '';
    },
    render: (td, p) => {
      const r = proposalResult(p);
      if (!r) {
        td.textContent = '-';
        return;
      }
      td.append(el('span', {class: 'sre-' + r.tone}, r.text));
      if (r.detail) td.append(el('div', {class: 'sre-result-error'}, r.detail));
    }},
  {head: 'ACTIONS', width: '14%', cls: 'sre-actions', text: () => 'approve reject',
    render: (td, p) => {
      if (String(p.status || '').toLowerCase() !== 'proposed') return;
      td.append(rowButton('approve', {class: 'primary needs-write'}, (b) => decide(p, 'approve', b)),
          rowButton('reject', {class: 'needs-write'}, (b) => decide(p, 'reject', b)));
    }},
];

async function loadRemediation() {
  const turn = lanes.remediation.begin();
  const clear = () => {
    state.sre.proposals = [];
    $('sre-prop-table').tBodies[0].replaceChildren();
    $('sre-prop-wrap').hidden = true;
  };
  if (await notConfigured('sre-prop-notice', clear) || !turn.current) return;
  // The policy first; a failed policy read changes nothing and says nothing.
  try {
    showPolicy(await turn.get('/api/sre/policy'));
  } catch (_) { /* the proposals still load */ }
  if (!turn.current) return;
  try {
    const a = await turn.get('/api/sre/proposals' + statusQuery($('sre-prop-status').value));
    state.sre.proposals = a && Array.isArray(a.proposals) ? a.proposals : [];
    $('sre-prop-wrap').hidden = false;
    fillRows($('sre-prop-table'), PROPOSAL_COLUMNS, state.sre.proposals, 'no proposals',
        (p) => 'proposal · ' + txt(p.action));
  } catch (e) {
    if (isSuperseded(e)) return;
    clear();
    showNotice('sre-prop-notice', 'err', 'could not load proposals: ' + errText(e));
  }
}

async function togglePause() {
  const resume = state.sre.paused;
  const btn = $('sre-pause-btn');
  btn.disabled = true;
  try {
    await jsend('POST', resume ? '/api/sre/policy/resume' : '/api/sre/policy/pause');
    setMsg(resume ? 'automation resumed' : 'automation paused');
    loadRemediation();
  } catch (e) {
    setMsg('could not change pause state: ' + errText(e));
  } finally {
    btn.disabled = false;
  }
}

// ---------------------------------------------------------------------------
// Wiring

// The console's controls, attached on the first entry into any of its views.
function wire() {
  if (state.sre.wired) return;
  state.sre.wired = true;
  $('sre-ov-refresh').addEventListener('click', loadOverview);
  $('sre-inc-refresh').addEventListener('click', loadIncidents);
  $('sre-inc-status').addEventListener('change', loadIncidents);
  $('sre-inc-search').addEventListener('input', renderIncidents);
  $('sre-prop-refresh').addEventListener('click', loadRemediation);
  $('sre-prop-status').addEventListener('change', loadRemediation);
  $('sre-pause-btn').addEventListener('click', togglePause);
}

registerView({
  name: 'sre-overview',
  key: null,
  init() {
    $('sre-ov-title').textContent = PRODUCT.toLowerCase() + ' - overview';
    buildHead($('sre-inc-table'), INCIDENT_COLUMNS);
    buildHead($('sre-prop-table'), PROPOSAL_COLUMNS);
    makeResizable($('sre-inc-table'), 'fill');
    makeResizable($('sre-prop-table'), 'fill');
    resolveConfig();
  },
  enter() {
    wire();
    loadOverview();
  },
});

registerView({
  name: 'incidents',
  key: null,
  enter() {
    wire();
    loadIncidents();
  },
});

registerView({
  name: 'remediation',
  key: null,
  enter() {
    wire();
    loadRemediation();
  },
});
