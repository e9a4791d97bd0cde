// Right-sizing: the pure part of the view and the patch dialog (no DOM), so node tests
// import it directly.
import {plural} from '../core/format.js';
import {isActive, isSystemNamespace, workloadName} from './workloads.js';

const MIB = 1024 * 1024;
// First proposal for a memory request.
export const MEM_FLOOR = 64 * MIB;
// Nothing the dialog proposes goes below these (the server's suggestions stop there too).
export const CPU_MIN = 10;
export const MEM_MIN = 16 * MIB;

// 360 → "6h", 90 → "1.5h", 45 → "45m"; none or 0 → "6h".
export function windowShort(mins) {
  if (!mins) return '6h';
  if (mins % 60 === 0) return mins / 60 + 'h';
  if (mins < 60) return mins + 'm';
  return (mins / 60).toFixed(1) + 'h';
}

export function windowLabel(mins) {
  return windowShort(mins) + ' history · p95 + peak per pod';
}

// The banner above the table: its tone, heading and the learning line (null when none).
export function summary(rows, windowMins) {
  let learning = 0;
  let down = 0;
  let up = 0;
  for (const r of rows || []) {
    const v = String(r.verdict || '');
    if (v === 'LEARNING') learning++;
    else if (v.startsWith('DOWNSIZE')) down++;
    else if (v.startsWith('UPSIZE')) up++;
  }
  const win = windowShort(windowMins);
  let tone = 'ok';
  let heading = 'allocation looks right-sized over the ' + win + ' window';
  if (up > 0) {
    tone = 'up';
    heading = plural(up, 'workload') + ' under-provisioned - p95 near the request';
  } else if (down > 0) {
    tone = 'down';
    heading = plural(down, 'workload') + ' over-provisioned - safe to downsize';
  }
  const learningLine = learning > 0 ?
    {count: plural(learning, 'workload') + ' still ', tail: ' - need ' + win + ' of history before advising.'} :
    null;
  return {tone, heading, learning, down, up, learningLine};
}

const collator = new Intl.Collator();

// Rows shown for the picked namespace, the filter text and the "issues only" box, sorted
// by namespace, then workload.
export function visibleRows(rows, {ns = 'ALL', search = '', issuesOnly = false} = {}) {
  const q = search.trim().toLowerCase();
  return (rows || [])
      .filter((r) => ns === 'ALL' || !ns || r.namespace === ns)
      .filter((r) => !q || [r.workload, r.namespace, r.verdict]
          .some((f) => String(f || '').toLowerCase().includes(q)))
      .filter((r) => !issuesOnly || (r.verdict !== 'OK' && r.verdict !== 'LEARNING'))
      .sort((a, b) => collator.compare(a.namespace, b.namespace) ||
        collator.compare(a.workload, b.workload));
}

export function emptyText(ns) {
  return 'no workloads' + (ns && ns !== 'ALL' ? ' in ' + ns : '') + '.';
}

// Tone of a P95 cell: "hot" above 90 % of the request, "cool" below 40 %, else "".
export function p95Tone(p95, request) {
  if (!request || !(request > 0)) return '';
  const share = (p95 / request) * 100;
  if (share > 90) return 'hot';
  if (share < 40) return 'cool';
  return '';
}

// What the action cell offers: "managed" for kube- namespaces, "patch" (with the first
// active pod of the workload) for an up/downsize verdict, else "none".
export function rowAction(row, pods) {
  if (isSystemNamespace(row.namespace)) return {kind: 'managed'};
  const v = String(row.verdict || '');
  if (v.startsWith('DOWNSIZE') || v.startsWith('UPSIZE')) {
    const pod = (pods || []).find((p) => isActive(p) && p.namespace === row.namespace &&
      workloadName(p) === row.workload);
    if (pod) return {kind: 'patch', pod};
  }
  return {kind: 'none'};
}

// "→ 240m · 192Mi": the suggestion line under a verdict, or "" without one.
export function suggestionText(row, fmtCpu, fmtBytes) {
  const parts = [];
  if (row.suggestCpu) parts.push(fmtCpu(row.suggestCpu));
  if (row.suggestMem) parts.push(fmtBytes(row.suggestMem));
  return parts.length ? '→ ' + parts.join(' · ') : '';
}

// Field texts: millicores + "m"; mebibytes rounded up + "Mi"; nothing for 0 or less.
export function cpuField(milli) {
  return milli > 0 ? Math.ceil(milli) + 'm' : '';
}
export function memField(bytes) {
  return bytes > 0 ? Math.ceil(bytes / MIB) + 'Mi' : '';
}

// The dialog's first proposal, from the pod's live figures (not the report's).
export function initialFields(pod) {
  const cpuUse = Number(pod.rawCpu) || 0;
  const memUse = Number(pod.rawMem) || 0;
  const cpuReq = cpuUse <= 0 ?
    Math.max(CPU_MIN, Math.trunc((Number(pod.cpuRequest) || 0) * 0.2)) :
    Math.max(CPU_MIN, Math.ceil(cpuUse * 1.3));
  const memReq = memUse <= 0 ?
    Math.max(MEM_FLOOR, Math.trunc((Number(pod.memRequest) || 0) * 0.2)) :
    Math.max(MEM_FLOOR, Math.ceil(memUse * 1.3));
  return {
    cpuReq: cpuField(cpuReq),
    memReq: memField(memReq),
    // A current limit below the floor is proposed at the floor.
    cpuLim: pod.cpuLimit > 0 ? cpuField(Math.max(CPU_MIN, pod.cpuLimit)) : '',
    memLim: pod.memLimit > 0 ? memField(Math.max(MEM_MIN, pod.memLimit)) : '',
  };
}

// Quantity texts as the API server reads them: CPU in millicores ("250m", "0.5", "2"),
// memory in bytes ("128Mi", "1Gi", "500M", "1e3", "1024"). Blank gives null (the field is
// skipped), anything else unreadable NaN.
const QTY = /^([+]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)(m|k|M|G|T|P|E|Ki|Mi|Gi|Ti|Pi|Ei)?$/;
const SUFFIX = {
  '': 1, 'm': 1e-3, 'k': 1e3, 'M': 1e6, 'G': 1e9, 'T': 1e12, 'P': 1e15, 'E': 1e18,
  'Ki': 2 ** 10, 'Mi': 2 ** 20, 'Gi': 2 ** 30, 'Ti': 2 ** 40, 'Pi': 2 ** 50, 'Ei': 2 ** 60,
};
function quantity(text) {
  const t = String(text == null ? '' : text).trim();
  if (!t) return null;
  const m = QTY.exec(t);
  if (!m || (/[eE]/.test(m[1]) && m[2])) return NaN;
  return Number(m[1]) * SUFFIX[m[2] || ''];
}
export function parseCpu(text) {
  const v = quantity(text);
  return v == null || Number.isNaN(v) ? v : v * 1000;
}
export function parseMem(text) {
  return quantity(text);
}

// What a dialog opened from a report row proposes: the row's own suggestion for a
// downsize; for an upsize, the larger of p95 and peak plus 20 % (the downsize rule's
// headroom, which always lands below the 90 % mark); a resource the verdict does not
// name stays blank, i.e. unchanged. Limits start at the container's own; one that the new
// request would exceed is raised to it, since the API server refuses a request above its
// limit. `container` is an owner-answer container ({requests, limits} as quantity texts).
export function recommendedFields(row, container) {
  const v = String(row.verdict || '');
  const up = (p95, peak) => {
    const base = Math.max(Number(p95) || 0, Number(peak) || 0);
    return base + base / 5;
  };
  let cpu = 0;
  let mem = 0;
  if (v === 'UPSIZE CPU') cpu = up(row.cpuP95, row.cpuPeak);
  else if (v === 'UPSIZE MEM') mem = up(row.memP95, row.memPeak);
  else if (v.startsWith('DOWNSIZE')) {
    cpu = Number(row.suggestCpu) || 0;
    mem = Number(row.suggestMem) || 0;
  }
  const lim = (container && container.limits) || {};
  const f = {cpuReq: cpuField(cpu), memReq: memField(mem), cpuLim: lim.cpu || '', memLim: lim.memory || ''};
  // A proposed request above the container's limit takes the limit up with it.
  const raised = [];
  for (const [proposed, req, lim, parse, name] of [
    [cpu, 'cpuReq', 'cpuLim', parseCpu, 'cpu'], [mem, 'memReq', 'memLim', parseMem, 'memory']]) {
    const limit = parse(f[lim]);
    if (proposed > 0 && limit > 0 && parse(f[req]) > limit) {
      f[lim] = f[req];
      raised.push(name);
    }
  }
  return {fields: f, raised};
}

// The line that says where the proposal comes from.
export function recommendationNote(row, raised, fmtCpu, fmtBytes) {
  const v = String(row.verdict || '');
  let from = 'suggested from the right-sizing row: ' + v;
  const hint = suggestionText(row, fmtCpu, fmtBytes);
  if (hint) from += ' ' + hint;
  if (v.startsWith('UPSIZE')) from += ' (the larger of p95 and peak, plus 20 %)';
  from += '; blank fields stay as they are';
  if (raised && raised.length) from += '; ' + raised.join(' and ') + ' limit raised to the new request';
  return from + '.';
}

// Why the fields cannot be sent, or '' when they can: a text that is no quantity, or a
// request above its limit (the limit field, or the container's current limit when the
// field is blank). The API server refuses the latter; saying so here spares a failed run.
export function fieldProblem(fields, container) {
  const cur = (container && container.limits) || {};
  const checks = [
    ['cpu req', fields.cpuReq, parseCpu], ['mem req', fields.memReq, parseMem],
    ['cpu lim', fields.cpuLim, parseCpu], ['mem lim', fields.memLim, parseMem],
  ];
  for (const [label, text, parse] of checks) {
    const v = parse(text);
    if (Number.isNaN(v)) {
      return label + ': "' + String(text).trim() + '" is not a quantity (e.g. 250m, 0.5, 128Mi, 1Gi)';
    }
  }
  const pairs = [
    ['cpu', fields.cpuReq, fields.cpuLim, cur.cpu, parseCpu],
    ['memory', fields.memReq, fields.memLim, cur.memory, parseMem],
  ];
  for (const [what, reqText, limText, curLim, parse] of pairs) {
    const req = parse(reqText);
    const limFromField = parse(limText);
    const lim = limFromField != null ? limFromField : parse(curLim);
    if (req != null && lim != null && lim > 0 && req > lim) {
      const limShown = limFromField != null ? String(limText).trim() : curLim;
      return what + ' request ' + String(reqText).trim() + ' is above its limit ' + limShown +
        ' - the API server refuses that; raise the limit or lower the request';
    }
  }
  return '';
}

// The body of a patch request; empty fields are sent empty (the server skips them).
export function patchBody(container, fields, dryRun) {
  const t = (s) => String(s == null ? '' : s).trim();
  return {
    container: container || '',
    requests: {cpu: t(fields.cpuReq), memory: t(fields.memReq)},
    limits: {cpu: t(fields.cpuLim), memory: t(fields.memLim)},
    dryRun: !!dryRun,
  };
}

export function patchPath(ns, kind, name) {
  return '/api/owner/' + encodeURIComponent(ns) + '/' + encodeURIComponent(kind) + '/' +
    encodeURIComponent(name) + '/patch';
}

export function confirmText(owner) {
  return 'Apply new requests/limits to ' + owner.kind + '/' + owner.name + ' in ' +
    owner.namespace + '?\n\nThis will trigger a rolling update on the controller.';
}

// The verdict pill's style: the server sends the verdict's kind, the page owns the colours.
const VERDICT_CLASS = {none: 'verdict-none', up: 'verdict-up', down: 'verdict-down', ok: 'verdict-ok'};
export function verdictClass(row) {
  return VERDICT_CLASS[row.verdictKind] || 'verdict-none';
}
