// The SRE console's pure parts: badge tones, the overview figures, the incident filter,
// the diagnosis report and the proposal result. No DOM; every text they return is put into
// the page as text by the view.

export const PRODUCT = 'Vorrendal';

export const NOT_CONFIGURED = 'SRE control plane is not configured. Launch the dashboard with ' +
    'CONTROLPLANE_URL, CONTROLPLANE_ADMIN_TOKEN and SRE_TENANT_ID set to connect ' +
    'to your Vorrendal control plane.';

// A missing text reads "-"; a missing number counts as 0.
export function txt(v) {
  return v == null || v === '' ? '-' : String(v);
}

export function num(v) {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

// Path lookup that tolerates any missing or non-object step.
export function dig(obj, ...keys) {
  let v = obj;
  for (const k of keys) {
    if (v == null || typeof v !== 'object') return undefined;
    v = v[k];
  }
  return v;
}

const SEVERITY_TONE = {critical: 'red', high: 'red', medium: 'yellow', low: 'green', info: 'green'};
const STATUS_TONE = {
  open: 'red', failed: 'red', blocked: 'red',
  proposed: 'yellow', approved: 'yellow',
  executed: 'green', resolved: 'green',
  rejected: 'muted',
};

// {text, tone}: the lower-cased word (or "-") and its colour; tone "neutral" otherwise.
export function severityBadge(sev) {
  const word = sev == null || sev === '' ? '-' : String(sev).toLowerCase();
  return {text: word, tone: SEVERITY_TONE[word] || 'neutral'};
}

export function statusBadge(status) {
  const word = status == null || status === '' ? '-' : String(status).toLowerCase();
  return {text: word, tone: STATUS_TONE[word] || 'neutral'};
}

const HIGH_TYPES = new Set(['OOMKilled', 'CrashLoopBackOff', 'RolloutStuck', 'AgentDown']);

// The dot colour of an incident type: high types red, everything else medium (yellow).
export function typeTone(type) {
  return HIGH_TYPES.has(type) ? 'red' : 'yellow';
}

// Short month, day, two-digit hour and minute in the browser's locale; "-" when absent or
// unreadable.
export function fmtTime(t, locale) {
  if (t == null || t === '') return '-';
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return '-';
  return d.toLocaleString(locale, {month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit'});
}

// The figures of the three overview cards.
export function overview(stats) {
  const s = stats || {};
  const byType = dig(s, 'incidents', 'openByType');
  const types = byType && typeof byType === 'object' && !Array.isArray(byType) ?
    Object.entries(byType).map(([type, n]) => ({type, count: num(n), tone: typeTone(type)})) : [];
  // Largest first; equal counts keep a stable, readable order.
  types.sort((a, b) => b.count - a.count || (a.type < b.type ? -1 : a.type > b.type ? 1 : 0));
  return {
    connected: num(dig(s, 'clusters', 'connected')),
    total: num(dig(s, 'clusters', 'total')),
    paused: dig(s, 'policy', 'paused') === true,
    mode: txt(dig(s, 'policy', 'mode')),
    open: num(dig(s, 'incidents', 'byStatus', 'open')),
    high: num(dig(s, 'incidents', 'openBySeverity', 'high')),
    medium: num(dig(s, 'incidents', 'openBySeverity', 'medium')),
    types,
    proposed: num(dig(s, 'proposals', 'byStatus', 'proposed')),
    executed: num(dig(s, 'proposals', 'byStatus', 'executed')),
    failed: num(dig(s, 'proposals', 'byStatus', 'failed')),
    blocked: num(dig(s, 'proposals', 'byStatus', 'blocked')),
  };
}

// Incidents whose type, workload, namespace or title hold the search text, in any case.
export function filterIncidents(list, search) {
  const q = String(search || '').toLowerCase();
  if (!Array.isArray(list)) return [];
  if (!q) return list.slice();
  return list.filter((i) => i && ['type', 'workload', 'namespace', 'title'].some(
      (k) => i[k] != null && String(i[k]).toLowerCase().includes(q)));
}

// kind/namespace/name, an absent part left empty.
export function targetText(t) {
  const part = (v) => (v == null ? '' : String(v));
  const o = t && typeof t === 'object' ? t : {};
  return part(o.kind) + '/' + part(o.namespace) + '/' + part(o.name);
}

const list = (v) => (Array.isArray(v) ? v : v == null || v === '' ? [] : [v]);
const upper = (v) => txt(v).toUpperCase();

// The root-cause analysis as the plain text of the report dialog.
export function diagnosisText(d) {
  const x = d && typeof d === 'object' ? d : {};
  const sections = [];

  sections.push(['SUMMARY', '  ' + txt(x.summary)].join('\n'));

  const source = x.source === 'llm' ?
    'AI (' + (x.model ? String(x.model) : 'llm') + ', ' + txt(x.promptVersion) + ')' :
    'deterministic rules';
  let line = 'SOURCE: ' + source + '   CONFIDENCE: ' + upper(x.confidence);
  if (x.latencyMs != null) line += '   (' + x.latencyMs + ' ms)';
  sections.push(line);

  const facts = list(x.observedFacts).map((f) => '  • ' + txt(f));
  sections.push(['OBSERVED FACTS (measured)', ...facts].join('\n'));

  const hyps = [];
  list(x.hypotheses).forEach((h, i) => {
    const o = h && typeof h === 'object' ? h : {};
    const conf = o.confidence == null || o.confidence === '' ? '?' : String(o.confidence).toUpperCase();
    hyps.push('  ' + (i + 1) + '. [' + conf + '] ' + txt(o.cause));
    for (const s of list(o.supporting)) hyps.push('       + ' + txt(s));
    for (const s of list(o.contradicting)) hyps.push('       - ' + txt(s));
  });
  sections.push(['HYPOTHESES (inferred, most likely first)', ...hyps].join('\n'));

  const rec = ['RECOMMENDED'];
  if (x.recommendedActionable === true) {
    rec.push('  action: ' + txt(x.recommendedAction) + ' → ' + targetText(x.recommendedTarget));
    rec.push('  (advisory - still requires a policy-checked proposal + approval; it is NOT auto-applied)');
  } else {
    rec.push('  ' + (x.recommendedAction ? String(x.recommendedAction) : 'investigate') +
      ' (no automatic action)');
  }
  sections.push(rec.join('\n'));

  const risks = list(x.risks);
  sections.push(['RISKS', ...(risks.length ? risks.map((r) => '  • ' + txt(r)) : ['  -'])].join('\n'));
  const checks = list(x.verificationCriteria).map((c) => '  • ' + txt(c));
  sections.push(['VERIFICATION', ...checks].join('\n'));
  sections.push(['ROLLBACK', '  ' + txt(x.rollback)].join('\n'));

  return sections.join('\n\n');
}

// The RESULT cell: {text, tone, detail} or null for "-".
export function proposalResult(p) {
  const o = p && typeof p === 'object' ? p : {};
  const ex = o.execution;
  if (ex && typeof ex === 'object') {
    const ok = ex.success === true;
    return {
      text: (ok ? 'ok' : 'failed') + (ex.dryRun === true ? ' (dry-run)' : ''),
      tone: ok ? 'green' : 'red',
      detail: ex.error ? String(ex.error) : '',
    };
  }
  const reasons = list(dig(o, 'decision', 'reasons'));
  if (String(o.status || '').toLowerCase() === 'blocked' && reasons.length) {
    return {text: reasons.map((r) => txt(r)).join('; '), tone: 'dim', detail: ''};
  }
  return null;
}

// The status query of a list load: empty for "all".
export function statusQuery(choice) {
  return choice ? '?status=' + encodeURIComponent(choice) : '';
}
