// The Jobs table's rows: one row per job unless every run is asked for. Pure: no DOM.
import {byNamespaceName} from './order.js';

export function jobStatusClass(status) {
  switch (status) {
    case 'Complete': return 'status-done';
    case 'Failed': return 'status-err';
    case 'Running': return 'status-ok';
    default: return 'status-pending';
  }
}

// One row per job: the runs of one CronJob form one group, a standalone Job its own.
export function latestRuns(jobs) {
  const best = new Map();
  for (const j of jobs) {
    const key = j.namespace + '/' + (j.ownerName || j.name);
    const cur = best.get(key);
    if (!cur || (Number(j.created) || 0) > (Number(cur.created) || 0)) best.set(key, j);
  }
  return [...best.values()];
}

// opts: {ns, allRuns, failedOnly, search}
export function filterJobs(jobs, opts) {
  let rows = jobs;
  if (opts.ns) {
    const keep = new Set(opts.ns);
    rows = rows.filter((j) => keep.has(j.namespace));
  }
  if (!opts.allRuns) rows = latestRuns(rows);
  if (opts.failedOnly) rows = rows.filter((j) => j.status === 'Failed');
  const q = (opts.search || '').toLowerCase();
  if (q) {
    rows = rows.filter((j) => [j.name, j.namespace, j.ownerName].some(
        (s) => String(s || '').toLowerCase().includes(q)));
  }
  return rows.slice().sort(byNamespaceName);
}

export function jobCountText(n, allRuns) {
  return n + (n === 1 ? ' job' : ' jobs') + ' · ' + (allRuns ? 'all runs' : 'latest run per job');
}

export function jobOwnerText(j) {
  if (!j.ownerName) return '-';
  return ((j.ownerKind || '') + ' ' + j.ownerName).trim();
}
