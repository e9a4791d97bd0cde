// Node figures: colour tones of the percentages and the cluster's totals. Pure: no DOM.

// Header figure percentage colour.
export function headerPctClass(p) {
  return p > 80 ? 'c-red' : p > 50 ? 'c-yellow' : 'c-green';
}

// Node usage bars.
export function barClass(p) {
  return p > 80 ? 'bar-red' : p > 50 ? 'bar-cyan' : 'bar-green';
}

// Summary tiles use a gentler scale than the bars.
export function usageClass(p) {
  return p > 85 ? 'c-red' : p > 65 ? 'c-yellow' : 'c-green';
}

export function isControlPlane(n) {
  const r = String(n.role || '').toLowerCase();
  return r.includes('master') || r.includes('control-plane');
}

export function clusterTotals(nodes) {
  const t = {
    cpuCap: 0, cpuUsed: 0, memCap: 0, memUsed: 0, podCount: 0, podLimit: 0, ephCap: 0,
    ephUsed: 0, ephKnown: false, ready: 0, controlPlane: 0, count: nodes.length,
  };
  for (const n of nodes) {
    t.cpuCap += Number(n.cpuCap) || 0;
    t.cpuUsed += Number(n.cpuUsed) || 0;
    t.memCap += Number(n.memCap) || 0;
    t.memUsed += Number(n.memUsed) || 0;
    t.podCount += Number(n.podCount) || 0;
    t.podLimit += Number(n.podLimit) || 0;
    t.ephCap += Number(n.ephCap) || 0;
    if (n.ephHasUsed) {
      t.ephUsed += Number(n.ephUsed) || 0;
      t.ephKnown = true;
    }
    if (n.ready) t.ready++;
    if (isControlPlane(n)) t.controlPlane++;
  }
  return t;
}
