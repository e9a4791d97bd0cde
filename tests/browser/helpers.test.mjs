// The page's pure helpers, imported from its modules: none of them touches the DOM.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {pod, job, node} from './support.mjs';
import * as format from '../../static/js/core/format.js';
import * as pods from '../../static/js/model/pods.js';
import * as jobs from '../../static/js/model/jobs.js';
import * as nodes from '../../static/js/model/nodes.js';
import * as capacity from '../../static/js/model/capacity.js';
import {parseSavedWidths} from '../../static/js/widgets/columns.js';
import * as api from '../../static/js/core/api.js';

const h = {...format, ...pods, ...jobs, ...nodes, ...capacity, parseSavedWidths};

// The rows, as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));

test('number formats', () => {
  const cases = [
    [h.fmtBytes, undefined, '0'], [h.fmtBytes, 0, '0'], [h.fmtBytes, -5, '0'],
    [h.fmtBytes, 500, '500B'], [h.fmtBytes, 50, '50.0B'], [h.fmtBytes, 1536, '1.5Ki'],
    [h.fmtBytes, 1023, '1023B'], [h.fmtBytes, 1024, '1.0Ki'], [h.fmtBytes, 150 * 2 ** 20, '150Mi'],
    [h.fmtBytes, 4 * 2 ** 30, '4.0Gi'], [h.fmtBytes, 2 ** 60, '1024Pi'],
    [h.fmtCpu, undefined, '0m'], [h.fmtCpu, 0, '0m'], [h.fmtCpu, 250, '250m'],
    [h.fmtCpu, 999, '999m'], [h.fmtCpu, 1000, '1.00c'], [h.fmtCpu, 1500, '1.50c'],
    [h.fmtDuration, undefined, '-'], [h.fmtDuration, 0, '-'], [h.fmtDuration, -3, '-'],
    [h.fmtDuration, 45, '45s'], [h.fmtDuration, 90, '1.5m'], [h.fmtDuration, 600, '10m'],
    [h.fmtDuration, 3600, '1h'], [h.fmtDuration, 5400, '1.5h'], [h.fmtDuration, 86400, '1d'],
    [h.fmtDuration, 100, '1.7m'], [h.fmtDuration, 2.5, '2.5s'],
  ];
  for (const [fn, input, want] of cases) assert.equal(fn(input), want, `${fn.name}(${input})`);
  assert.equal(h.pct(1, 0), null);
  assert.equal(h.pct(1, undefined), null);
  assert.equal(h.pct(1, -4), null);
  assert.equal(h.pct(1, 4), 25);
});

test('pod classification', () => {
  const names = [
    [{name: 'solo'}, 'solo'],
    [{name: 'p', ownerKind: 'ReplicaSet', ownerName: 'api-7d9f8b6c5'}, 'api'],
    [{name: 'p', ownerKind: 'ReplicaSet', ownerName: 'my-web-api-7d9f8b6c5'}, 'my-web-api'],
    [{name: 'p', ownerKind: 'ReplicaSet', ownerName: 'nohyphen'}, 'nohyphen'],
    [{name: 'db-0', ownerKind: 'StatefulSet', ownerName: 'db'}, 'db'],
    [{name: 'p', ownerKind: 'CronJob', ownerName: 'report'}, 'report'],
    [{name: 'p', ownerKind: 'ReplicaSet', ownerName: ''}, 'p'],
    [{name: 'p', ownerKind: '', ownerName: 'x'}, 'p'],
    // Static pods of one node are workloads of their own.
    [{name: 'etcd-cp-1', ownerKind: 'Node', ownerName: 'cp-1'}, 'etcd-cp-1'],
    [{name: 'kube-scheduler-cp-1', ownerKind: 'Node', ownerName: 'cp-1'}, 'kube-scheduler-cp-1'],
  ];
  for (const [p, want] of names) assert.equal(h.workloadName(p), want, JSON.stringify(p));

  for (const [s, want] of [['Running', true], ['Pending', true], ['Succeeded', false], ['Failed', false], ['', false]]) {
    assert.equal(h.isActive({status: s}), want, s);
  }
  for (const [ns, sys, infra] of [['kube-system', true, true], ['kube-', true, true], ['monitoring', false, true],
    ['openebs', false, true], ['Monitoring', false, false], ['shop', false, false], ['kubecost', false, true]]) {
    assert.equal(h.isSystemNamespace(ns), sys, ns);
    assert.equal(h.isInfraNamespace(ns), infra, ns);
  }

  // The server sends the health kind (its rules are pinned by the unit tests); the page maps it.
  const colour = [
    [{health: 'done', message: 'Error'}, 'status-done'],
    [{health: 'pending'}, 'status-pending'],
    [{health: 'error', message: 'OK'}, 'status-err'],
    [{health: 'ok', message: 'CrashLoopBackOff'}, 'status-ok'],
    [{health: 'warn'}, 'status-warn'],
    [{status: 'Running', isReady: true, message: 'OK'}, 'status-warn'],  // no kind: no guess from the text
  ];
  for (const [p, want] of colour) assert.equal(h.statusClass(p), want, JSON.stringify(p));
  for (const [s, want] of [['Complete', 'status-done'], ['Failed', 'status-err'], ['Running', 'status-ok'], ['Pending', 'status-pending'], ['', 'status-pending']]) {
    assert.equal(h.jobStatusClass(s), want);
  }
});

test('pod filters, sorts and selection', () => {
  const pods = [
    pod({namespace: 'shop', name: 'web-b', rawCpu: 0, restarts: 1}),
    pod({namespace: 'shop', name: 'web-a', rawCpu: 300, rawMem: 5}),
    pod({namespace: 'batch', name: 'report-1', status: 'Succeeded', isReady: true, message: 'Completed', ownerKind: 'CronJob', ownerName: 'report'}),
    pod({namespace: 'default', name: 'half', ready: '1/2', isReady: false, message: 'Running', nodeName: 'node-3'}),
    pod({namespace: 'default', name: 'oom', isReady: false, message: 'CrashLoopBackOff: OOMKilled', rawCpu: 0, restarts: 9}),
    pod({namespace: 'Alpha', name: 'z', rawCpu: 300}),
  ];
  const names = (o) => plain(h.filterPods(pods, o).map((p) => p.name));
  assert.deepEqual(names({sort: 'default'}), ['z', 'report-1', 'half', 'oom', 'web-a', 'web-b']);
  assert.deepEqual(names({issuesOnly: true}), ['report-1', 'half', 'oom']);
  assert.deepEqual(names({hideCron: true}), ['z', 'half', 'oom', 'web-a', 'web-b']);
  assert.deepEqual(names({search: 'node-3'}), ['half']);
  assert.deepEqual(names({search: 'oomkilled'}), ['oom']);
  assert.deepEqual(names({search: 'SHOP'}), ['web-a', 'web-b']);
  assert.deepEqual(names({ns: ['default', 'batch']}), ['report-1', 'half', 'oom']);
  // descending, ties keep the server's order, pods without metrics last
  assert.deepEqual(names({sort: 'cpu'}), ['web-a', 'z', 'web-b', 'report-1', 'half', 'oom']);
  assert.deepEqual(names({sort: 'restarts', ns: ['shop', 'default']}), ['oom', 'web-b', 'web-a', 'half']);
  assert.deepEqual(names({sort: 'mem', search: 'web'}), ['web-a', 'web-b']);

  for (const [sel, n, want] of [[-1, 3, 0], [5, 3, 2], [2, 3, 2], [2, 0, -1], [-1, 0, -1], [0, 1, 0]]) {
    assert.equal(h.clampSelection(sel, n), want, `clamp(${sel}, ${n})`);
  }
});

test('jobs collapse to the latest run per job', () => {
  const runs = [1, 5, 3, 2, 4].map((t) => job({namespace: 'batch', name: 'report-' + t, created: t * 100,
    ownerKind: 'CronJob', ownerName: 'report', status: t === 3 ? 'Failed' : 'Complete'}));
  const jobs = [
    ...runs,
    job({namespace: 'batch', name: 'import-once', status: 'Failed', created: 10}),
    job({namespace: 'batch', name: 'export-once', created: 10}),
    job({namespace: 'ops', name: 'sync-2', ownerKind: 'CronJob', ownerName: 'sync', created: 50, status: 'Failed'}),
    job({namespace: 'ops', name: 'sync-1', ownerKind: 'CronJob', ownerName: 'sync', created: 20}),
    // a missing stamp counts as 0; on a tie the first one met stays
    job({namespace: 'ops', name: 'tie-a', ownerKind: 'CronJob', ownerName: 'tie', created: undefined}),
    job({namespace: 'ops', name: 'tie-b', ownerKind: 'CronJob', ownerName: 'tie', created: 0}),
  ];
  const names = (o) => plain(h.filterJobs(jobs, o).map((j) => j.name));
  assert.deepEqual(names({}), ['export-once', 'import-once', 'report-5', 'sync-2', 'tie-a']);
  assert.equal(names({allRuns: true}).length, jobs.length);
  // failed only looks at the latest run: report-3 failed but report-5 succeeded
  assert.deepEqual(names({failedOnly: true}), ['import-once', 'sync-2']);
  assert.deepEqual(names({failedOnly: true, allRuns: true}), ['import-once', 'report-3', 'sync-2']);
  assert.deepEqual(names({search: 'SYNC'}), ['sync-2']);
  assert.deepEqual(names({ns: ['ops'], allRuns: true, search: 'tie'}), ['tie-a', 'tie-b']);

  assert.equal(h.jobCountText(1, false), '1 job · latest run per job');
  assert.equal(h.jobCountText(0, true), '0 jobs · all runs');
  assert.equal(h.jobCountText(12, false), '12 jobs · latest run per job');
});

test('capacity arithmetic', () => {
  const three = [1, 2, 3].map((i) => node({name: 'n' + i, cpuCap: 4000, memCap: 16 * 2 ** 30, podLimit: 110}));
  const small = (o) => pod({memRequest: 2 ** 20, rawMem: 2 ** 20, ...o});
  // 9000m requested, 2000m used over three 4000m nodes
  const example = [small({cpuRequest: 4500, rawCpu: 1000}), small({cpuRequest: 4500, rawCpu: 1000, status: 'Pending'}),
    small({status: 'Succeeded', cpuRequest: 50000, rawCpu: 50000})];
  const plan = h.capacityPlan(three, example);
  assert.equal(plan.reqMin, 3);
  assert.equal(plan.reqBinding, 'cpu');
  assert.equal(plan.liveMin, 1);
  assert.equal(plan.liveBinding, 'cpu + mem + pod-count');
  assert.equal(plan.removableNow, 0);
  assert.equal(plan.removableIdeal, 2);
  assert.equal(plan.idleCpu, 7000);
  assert.equal(plan.activePods, 2);

  const cases = [
    // [what, nodes, pods, reqMin, liveMin, reqBinding, liveBinding]
    ['pod limit 0 everywhere means 110 per node',
      [node({podLimit: 0}), node({podLimit: 0})], Array.from({length: 221}, () => small({})), 3, 3, 'pod-count', 'pod-count'],
    ['headroom is exact: 4000m used × 1.3 fits one 5200m node',
      [node({cpuCap: 5200}), node({cpuCap: 5200})], [small({rawCpu: 4000, cpuRequest: 5200})], 1, 1, 'cpu + mem + pod-count', 'cpu + mem + pod-count'],
    ['memory binds', [node({memCap: 2 ** 30}), node({memCap: 2 ** 30}), node({memCap: 2 ** 30})],
      [small({memRequest: 2 * 2 ** 30 + 1, rawMem: 2 ** 29})], 3, 1, 'mem', 'cpu + mem + pod-count'],
    ['template rounds the average down', [node({cpuCap: 1001}), node({cpuCap: 1000})],
      [small({cpuRequest: 2000})], 2, 1, 'cpu', 'cpu + mem + pod-count'],
    ['nodes without capacity bind nothing', [node({cpuCap: 0, memCap: 0})], [small({cpuRequest: 10})], 1, 1,
      'cpu + mem + pod-count', 'cpu + mem + pod-count'],
  ];
  for (const [what, nodes, pods, reqMin, liveMin, reqB, liveB] of cases) {
    const p = h.capacityPlan(nodes, pods);
    assert.deepEqual([p.reqMin, p.liveMin, p.reqBinding, p.liveBinding], [reqMin, liveMin, reqB, liveB], what);
  }
  // A pod Pending for want of room: its requests are demand now and live, no node is
  // spare however the sums come out, and one already placed (Pending, bound) is not it.
  const two = [node({name: 'a', cpuCap: 4000}), node({name: 'b', cpuCap: 4000})];
  const waiting = [small({cpuRequest: 1000, rawCpu: 300}), small({cpuRequest: 3000, status: 'Pending', nodeName: ''})];
  const blocked = h.capacityPlan(two, waiting);
  assert.deepEqual([blocked.unscheduled, blocked.reqMin, blocked.removableNow, blocked.reqBinding, blocked.used.cpu],
      [1, 2, 0, 'unscheduled pods', 3300]);
  const placed = h.capacityPlan(two, [waiting[0], {...waiting[1], nodeName: 'b'}]);
  assert.deepEqual([placed.unscheduled, placed.reqMin, placed.removableNow], [0, 1, 1]);
  assert.equal(h.capacityPlan([], example), null);
  assert.equal(h.capacityPlan(three, []), null);
  assert.equal(h.capacityPlan(three, [pod({status: 'Succeeded'})]), null);
});

test('node figures', () => {
  for (const [p, bar, tile, header] of [[90, 'bar-red', 'c-red', 'c-red'], [81, 'bar-red', 'c-yellow', 'c-red'],
    [70, 'bar-cyan', 'c-yellow', 'c-yellow'], [60, 'bar-cyan', 'c-green', 'c-yellow'], [50, 'bar-green', 'c-green', 'c-green']]) {
    assert.deepEqual([h.barClass(p), h.usageClass(p), h.headerPctClass(p)], [bar, tile, header], String(p));
  }
  for (const [role, cp] of [['control-plane', true], ['Master', true], ['worker', false], ['infra', false]]) {
    assert.equal(h.isControlPlane({role}), cp, role);
  }
  const t = h.clusterTotals([node({ephHasUsed: true, ephUsed: 5, ready: false}), node({ephUsed: 7, role: 'master'})]);
  assert.deepEqual([t.ephUsed, t.ephKnown, t.ready, t.controlPlane, t.count], [5, true, 1, 1, 2]);
});

test('saved column widths are used only when they fit the table', () => {
  const cases = [
    ['[100,200,300]', 3, [100, 200, 300]],
    ['[100.4,200,300]', 3, [100, 200, 300]],
    ['[100,200]', 3, null],
    ['not json', 3, null],
    ['{"a":1}', 3, null],
    ['[100,"x",300]', 3, null],
    ['[100,-1,300]', 3, null],
    [null, 3, null],
  ];
  for (const [raw, n, want] of cases) assert.deepEqual(plain(h.parseSavedWidths(raw, n)), want, String(raw));
});

// A fetch whose answers the test gives by hand, in any order; an abort rejects like the
// browser's.
function handFetch() {
  const calls = [];
  const fetch = (url, init = {}) => new Promise((resolve, reject) => {
    const call = {url, init, answer(body, status = 200, type = 'application/json') {
      resolve(new Response(typeof body === 'string' ? body : JSON.stringify(body), {status, headers: {'content-type': type}}));
    }};
    if (init.signal) init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
    calls.push(call);
  });
  return {calls, fetch};
}

test('newest request wins: older turns are cancelled and dropped, the newest answers or fails as itself', async () => {
  const saved = globalThis.fetch;
  const hand = handFetch();
  globalThis.fetch = hand.fetch;
  try {
    const dropped = (e) => api.isSuperseded(e);
    const lane = api.newestWins();
    const first = lane.begin();
    const a = first.get('/a');
    const second = lane.begin();
    assert.equal(hand.calls[0].init.signal.aborted, true, 'the older request is cancelled');
    await assert.rejects(a, dropped);
    assert.deepEqual([first.current, second.current], [false, true]);

    const b = second.get('/b');
    hand.calls[1].answer({rows: 1});
    assert.deepEqual(await b, {rows: 1});
    const c = second.get('/c');
    hand.calls[2].answer({error: 'boom'}, 500);
    await assert.rejects(c, /^Error: boom$/, 'a failure of the newest turn is its own');

    // Work that ignores the signal: its answer is dropped all the same after cancel(), and
    // a lost turn asks nothing more.
    const third = lane.begin();
    let release;
    const d = third.run(() => new Promise((r) => { release = r; }));
    lane.cancel();
    release('late');
    await assert.rejects(d, dropped);
    await assert.rejects(third.get('/e'), dropped);
    assert.equal(hand.calls.length, 3);

    // send answers whatever the status; jsend throws the server's text or the status.
    const sent = api.send('DELETE', '/gone');
    hand.calls[3].answer('404 page not found', 404, 'text/plain');
    assert.deepEqual(await sent, {ok: false, status: 404, answer: {}});
    const posted = api.jsend('POST', '/x', {a: 1});
    assert.equal(hand.calls[4].init.body, '{"a":1}');
    hand.calls[4].answer({}, 502);
    await assert.rejects(posted, /^Error: 502$/);
  } finally {
    globalThis.fetch = saved;
  }
});
