// Number, size and time formats, and the one place where strings become markup. No DOM here.

const BYTE_UNITS = ['B', 'Ki', 'Mi', 'Gi', 'Ti', 'Pi'];

export function fmtBytes(bytes) {
  if (!bytes || !(bytes > 0)) return '0';
  let v = Number(bytes);
  let u = 0;
  while (v >= 1024 && u < BYTE_UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return (v < 100 ? v.toFixed(1) : v.toFixed(0)) + BYTE_UNITS[u];
}

export function fmtCpu(milli) {
  if (!milli) return '0m';
  if (milli >= 1000) return (milli / 1000).toFixed(2) + 'c';
  return milli + 'm';
}

export function pct(part, whole) {
  if (!whole || !(whole > 0)) return null;
  return (part / whole) * 100;
}

export function fmtPct0(p) {
  return p == null ? 'n/a' : Math.round(p) + '%';
}

export function fmtDuration(sec) {
  if (!sec || !(sec > 0)) return '-';
  const steps = [[60, 1, 's'], [3600, 60, 'm'], [86400, 3600, 'h'], [Infinity, 86400, 'd']];
  for (const [below, div, unit] of steps) {
    if (sec < below) {
      const v = sec / div;
      return (Number.isInteger(v) ? String(v) : v.toFixed(1)) + unit;
    }
  }
  return '-';
}

export function plural(n, word) {
  return n + ' ' + word + (n === 1 ? '' : 's');
}

export function errText(e) {
  return e && e.message ? e.message : String(e);
}

// The workload helpers live with the model; importing them from here works too.
export {isActive, workloadName, isSystemNamespace, isInfraNamespace} from '../model/workloads.js';
