#!/usr/bin/env node
// Pods view under a big cluster: refresh cycle time (fetch start to paint), JS heap, and how
// long each keystroke in the search box keeps the page busy.
//
//   node bench/browser/pods_refresh.mjs [--standin] [--pods 5000] [--rounds 15]
//
// By default it runs the real server on `kubesim --synthetic 20:PODS:30`, taking the binaries
// from BF_BINARY / KUBESIM_BINARY or build/front. --standin serves the same number of
// synthetic rows from the browser tests' stand-in instead (page cost without the server).
import path from 'node:path';
import {existsSync} from 'node:fs';
import {launchBrowser, openPage, exposeModules, startReal, startStandin, pod, sourceDir, waitFor} from '../../tests/browser/support.mjs';

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf('--' + name);
  return i >= 0 ? args[i + 1] : dflt;
};
const standin = args.includes('--standin');
const podCount = Number(opt('pods', 5000));
const rounds = Number(opt('rounds', 15));

for (const [env, target] of [['BF_BINARY', 'brackenfold'], ['KUBESIM_BINARY', 'kubesim']]) {
  const guess = path.join(sourceDir, 'build/front', target);
  if (!process.env[env] && existsSync(guess)) process.env[env] = guess;
}

function syntheticPods(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const ns = 'ns-' + String(i % 20).padStart(2, '0');
    out.push(pod({namespace: ns, name: `app-${i % 250}-7d9f8b6c5-${i.toString(36).padStart(5, '0')}`,
      rawCpu: (i * 37) % 900, cpuUsage: ((i * 37) % 900) + 'm', rawMem: ((i * 7) % 500) * 2 ** 20,
      memUsage: ((i * 7) % 500) + 'Mi', nodeName: 'node-' + (i % 30), ownerKind: 'ReplicaSet',
      ownerName: `app-${i % 250}-7d9f8b6c5`, cpuRequest: 500, memRequest: 2 ** 28}));
  }
  return out.sort((a, b) => (a.namespace < b.namespace ? -1 : a.namespace > b.namespace ? 1 : a.name < b.name ? -1 : 1));
}

const stats = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return {min: s[0], median: q(0.5), p90: q(0.9), max: s[s.length - 1]};
};
const ms = (v) => v.toFixed(1) + ' ms';

const server = standin ?
  await startStandin({'/api/pods': syntheticPods(podCount), '/api/namespaces': Array.from({length: 20}, (_, i) => 'ns-' + String(i).padStart(2, '0'))}) :
  await startReal({fixture: null, synthetic: `20:${podCount}:30`});
const browser = await launchBrowser();
try {
  const page = await openPage(browser, server.url);
  await page.goto('/');
  await exposeModules(page);
  await waitFor(() => page.evaluate(() => state.pods.length > 0), {timeout: 60000, what: 'first refresh'});
  const rows = await page.evaluate(() => state.pods.length);

  // Refresh cycles: fetch start to the first frame after the tables were redrawn. The page's
  // own timer keeps running, as it would for an operator (a refresh asked for while its
  // refresh runs follows that one, and is measured to its end).
  const cycles = [];
  const renders = [];
  for (let i = 0; i < rounds; i++) {
    cycles.push(await page.evaluate(async () => {
      const t0 = performance.now();
      await refresh();
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return performance.now() - t0;
    }));
    // The Pods view's share: filter, sort and draw of rows it hasn't seen (a new list, as
    // after a refresh, so the sort isn't cached).
    renders.push(await page.evaluate(() => {
      state.pods = state.pods.slice();
      const t = performance.now();
      renderPods();
      return performance.now() - t;
    }));
  }

  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');
  const domNodes = await page.evaluate(() => document.getElementsByTagName('*').length);

  // Typing: every keystroke filters and redraws; the Event Timing API gives the time from
  // the key press to the next paint, and long tasks show anything else over 50 ms.
  await page.evaluate(() => {
    window.benchEvents = [];
    window.benchLong = [];
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) if (e.name === 'keydown' || e.name === 'keyup' || e.name === 'keypress') window.benchEvents.push(e.duration);
    }).observe({type: 'event', durationThreshold: 16, buffered: false});
    new PerformanceObserver((l) => { for (const e of l.getEntries()) window.benchLong.push(e.duration); })
        .observe({type: 'longtask', buffered: false});
  });
  await page.click('#search');
  for (const text of ['app-1', '7d9f', 'node-2', 'ns-0']) {
    await page.fill('#search', '');
    for (const ch of text) {
      await page.keyboard.type(ch);
      await page.waitForTimeout(60);
    }
  }
  // Each keystroke's filter and draw on its own: the input handler runs synchronously.
  const typed = await page.evaluate((texts) => {
    const box = document.getElementById('search');
    const out = [];
    for (const text of texts) {
      box.value = '';
      box.dispatchEvent(new Event('input'));
      for (const ch of text) {
        box.value += ch;
        const t = performance.now();
        box.dispatchEvent(new Event('input'));
        out.push(performance.now() - t);
      }
    }
    return out;
  }, ['app-1', '7d9f', 'node-2', 'ns-0']);
  const events = await page.evaluate(() => window.benchEvents);
  const longTasks = await page.evaluate(() => window.benchLong);

  const c = stats(cycles);
  const r = stats(renders);
  const t = stats(typed);
  console.log(`mode: ${standin ? 'stand-in' : 'real server on kubesim'}, ${rows} pods, ${rounds} refresh cycles`);
  console.log(`refresh cycle (fetch start to paint): median ${ms(c.median)}, p90 ${ms(c.p90)}, max ${ms(c.max)}`);
  console.log(`  of which Pods filter+sort+draw:     median ${ms(r.median)}, max ${ms(r.max)}`);
  console.log(`search keystroke filter+draw:         median ${ms(t.median)}, max ${ms(t.max)} over ${typed.length} keys`);
  console.log(`key events slower than 16 ms to paint: ${events.length}${events.length ? ', max ' + ms(Math.max(...events)) : ''}`);
  console.log(`long tasks (>50 ms) while typing:     ${longTasks.length}${longTasks.length ? ', max ' + ms(Math.max(...longTasks)) : ''}`);
  console.log(`JS heap after GC: ${(heap.usedSize / 2 ** 20).toFixed(1)} MiB used of ${(heap.totalSize / 2 ** 20).toFixed(1)} MiB; DOM elements: ${domNodes}`);
} finally {
  await browser.close();
  await server.stop();
}
