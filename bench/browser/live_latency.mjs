#!/usr/bin/env node
// The live cache (-watch) seen from the page: the time from a change in the cluster to the
// Pods view showing it, on a big synthetic cluster.
//
//   node bench/browser/live_latency.mjs [--build DIR] [--pods 10000] [--changes 40] [--every 1000]
//
// Starts `kubesim --synthetic 20:PODS:30` and `brackenfold -watch` from DIR (default
// build/release when built, else build/debug; BF_BINARY / KUBESIM_BINARY win), opens the
// Pods view filtered to the benchmark's own pods, and makes CHANGES changes EVERY ms apart
// through kubesim's admin API: a new pod, then that pod turning Failed, and so on. Each is
// timed from the moment before the change is sent to the first frame that shows it.
import path from 'node:path';
import {existsSync} from 'node:fs';
import {launchBrowser, openPage, exposeModules, startReal, sourceDir, waitFor} from '../../tests/browser/support.mjs';

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf('--' + name);
  return i >= 0 ? args[i + 1] : dflt;
};
const podCount = Number(opt('pods', 10000));
const changes = Number(opt('changes', 40));
const every = Number(opt('every', 1000));
const build = opt('build', existsSync(path.join(sourceDir, 'build/release/brackenfold')) ? 'build/release' : 'build/debug');
const buildDir = path.isAbsolute(build) ? build : path.join(sourceDir, build);
for (const [env, target] of [['BF_BINARY', 'brackenfold'], ['KUBESIM_BINARY', 'kubesim']]) {
  if (!process.env[env]) process.env[env] = path.join(buildDir, target);
}

const NS = 'aaa-bench';
function benchPod(name, phase) {
  const running = phase === 'Running';
  return {
    kind: 'Pod', apiVersion: 'v1',
    metadata: {name, namespace: NS, creationTimestamp: '-1m'},
    spec: {nodeName: 'node-001', containers: [{name: 'c', image: 'bench'}]},
    status: {phase, containerStatuses: [{name: 'c', ready: running, restartCount: 0,
      state: running ? {running: {startedAt: '-1m'}} : {terminated: {exitCode: 1, reason: 'Error'}}}]},
  };
}

const quantile = (xs, p) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};

const server = await startReal({fixture: null, synthetic: `20:${podCount}:30`, args: ['-watch']});
const browser = await launchBrowser();
try {
  const page = await openPage(browser, server.url);
  await page.goto('/#pods');
  await exposeModules(page);
  await waitFor(() => page.evaluate(() => state.pods.length > 0), {timeout: 120000, what: 'first refresh'});
  const rows = await page.evaluate(() => state.pods.length);
  // Only the benchmark's pods on screen, so a change can't land outside the drawn window.
  await page.fill('#search', 'bench-');

  // Resolves with Date.now() at the first frame whose Pods table has a row NAME with
  // status STATUS.
  const armWatch = (name, status) => page.evaluate(([n, st]) => {
    window.benchSeen = new Promise((resolve) => {
      const shown = () => [...document.querySelectorAll('#pod-table tbody tr')]
          .some((tr) => tr.cells.length > 3 && tr.cells[1].textContent === n && tr.cells[3].textContent === st);
      const check = () => (shown() ? resolve(Date.now()) : requestAnimationFrame(check));
      check();
    });
  }, [name, status]);

  const latencies = [];
  let name = '';
  for (let i = 0; i < changes; i++) {
    const create = i % 2 === 0;
    if (create) name = 'bench-' + String(i / 2).padStart(3, '0');
    const phase = create ? 'Running' : 'Failed';
    await armWatch(name, phase);
    const t0 = Date.now();
    await server.admin('POST', '/_sim/objects', benchPod(name, phase));
    const seen = await Promise.race([
      page.evaluate(() => window.benchSeen),
      new Promise((r) => setTimeout(() => r(null), 30000)),
    ]);
    if (seen === null) console.log(`change ${i + 1}: not shown within 30 s`);
    else latencies.push(seen - t0);
    await new Promise((r) => setTimeout(r, Math.max(0, every - (Date.now() - t0))));
  }
  const ms = (v) => v === undefined ? '-' : v.toFixed(0) + ' ms';
  console.log(`real server on kubesim with -watch (${path.relative(sourceDir, buildDir) || buildDir}), ${rows} pods`);
  console.log(`${latencies.length} of ${changes} changes shown, ${every} ms apart`);
  console.log(`change to row on the page: p50 ${ms(quantile(latencies, 0.5))}, p95 ${ms(quantile(latencies, 0.95))}, ` +
      `max ${ms(Math.max(...latencies))}`);
  if (page.errors.length) console.log('page errors:', page.errors);
} finally {
  await browser.close();
  await server.stop();
}
