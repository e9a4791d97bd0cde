// Right-sizing: the pure part of the view and the patch dialog (no DOM), so node tests
// import it directly.
import {plural} from '../core/format.js';
import {isSystemNamespace} from './workloads.js';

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

// The pod's workload, by the sampler's rule.
export function podWorkload(p) {
  if (!p.ownerKind || !p.ownerName) return p.name;
  if (p.ownerKind === 'ReplicaSet') {
    const i = p.ownerName.lastIndexOf('-');
    return i > 0 ? p.ownerName.slice(0, i) : p.ownerName;
  }
  return p.ownerName;
}

const activePod = (p) => !!p && (p.status === 'Running' || p.status === 'Pending');

// What the action cell offers: "managed" for kube- namespaces, "patch" (with the first
// active pod of the workload) for an up/downsize verdict, else "none".
export function rowAction(row, pods) {
  if (isSystemNamespace(row.namespace)) return {kind: 'managed'};
  const v = String(row.verdict || '');
  if (v.startsWith('DOWNSIZE') || v.startsWith('UPSIZE')) {
    const pod = (pods || []).find((p) => activePod(p) && p.namespace === row.namespace &&
      podWorkload(p) === row.workload);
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
