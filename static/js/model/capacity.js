// How many nodes the active pods need: the arithmetic of the capacity analysis. Pure: no DOM.
import {isActive} from './workloads.js';

export const CAP_HEADROOM = 1.3;

// ceil(a / b), at least 1. Zero capacity can't bind anything, so it counts as one node.
function nodesFor(amount, perNode) {
  if (!(perNode > 0)) return 1;
  return Math.max(1, Math.ceil(amount / perNode));
}

// Pending and bound to no node: the scheduler found no room (or has not tried yet).
export function isUnscheduled(p) {
  return !!p && p.status === 'Pending' && !p.nodeName;
}

// How many template nodes the active pods need, by requests and by live usage.
// Returns null when there is nothing to analyse.
export function capacityPlan(nodes, pods) {
  if (!nodes.length || !pods.length) return null;
  const active = pods.filter(isActive);
  if (!active.length) return null;
  let reqCpu = 0, reqMem = 0, useCpu = 0, useMem = 0;
  let unscheduled = 0;
  for (const p of active) {
    reqCpu += Number(p.cpuRequest) || 0;
    reqMem += Number(p.memRequest) || 0;
    useCpu += Number(p.rawCpu) || 0;
    useMem += Number(p.rawMem) || 0;
    // A pod the scheduler could not place uses nothing yet but needs its requests: it
    // counts as live demand too.
    if (isUnscheduled(p)) {
      unscheduled++;
      useCpu += Number(p.cpuRequest) || 0;
      useMem += Number(p.memRequest) || 0;
    }
  }
  let sumCpu = 0, sumMem = 0, podLimit = 0;
  for (const n of nodes) {
    sumCpu += Number(n.cpuCap) || 0;
    sumMem += Number(n.memCap) || 0;
    podLimit = Math.max(podLimit, Number(n.podLimit) || 0);
  }
  const count = nodes.length;
  const tplCpu = Math.floor(sumCpu / count);
  const tplMem = Math.floor(sumMem / count);
  if (!podLimit) podLimit = 110;
  // Headroom as 13/10 on integers, so 4000m × 1.3 against 5200m is exactly one node.
  const live = {
    cpu: nodesFor(useCpu * 13, tplCpu * 10),
    mem: nodesFor(useMem * 13, tplMem * 10),
    'pod-count': nodesFor(active.length, podLimit),
  };
  const req = {
    cpu: nodesFor(reqCpu, tplCpu),
    mem: nodesFor(reqMem, tplMem),
    'pod-count': live['pod-count'],
  };
  const liveMin = Math.max(live.cpu, live.mem, live['pod-count']);
  // While pods wait for room, the nodes there are cannot fit the demand: none is spare,
  // whatever the sums say (they ignore how requests pack onto nodes).
  const bySums = Math.max(req.cpu, req.mem, req['pod-count']);
  const reqMin = unscheduled ? Math.max(bySums, count) : bySums;
  const binding = (terms, min) => ['cpu', 'mem', 'pod-count'].filter((k) => terms[k] === min).join(' + ') ||
    'unscheduled pods';
  return {
    nodeCount: count,
    activePods: active.length,
    unscheduled,
    template: {cpu: tplCpu, mem: tplMem, pods: podLimit},
    requested: {cpu: reqCpu, mem: reqMem},
    used: {cpu: useCpu, mem: useMem},
    liveMin,
    reqMin,
    liveBinding: binding(live, liveMin),
    reqBinding: binding(req, reqMin),
    removableNow: count - reqMin,
    removableIdeal: count - liveMin,
    idleCpu: Math.max(0, reqCpu - useCpu),
    idleMem: Math.max(0, reqMem - useMem),
    barMax: Math.max(count, reqMin, liveMin, 1),
  };
}
