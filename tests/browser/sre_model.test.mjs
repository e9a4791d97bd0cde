// The SRE console's pure parts, imported straight from the page's module.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {pathToFileURL} from 'node:url';
import {sourceDir} from './support.mjs';

const m = await import(pathToFileURL(path.join(sourceDir, 'static/js/model/sre.js')).href);

test('badges', () => {
  const sev = [['CRITICAL', 'critical', 'red'], ['high', 'high', 'red'], ['Medium', 'medium', 'yellow'],
    ['low', 'low', 'green'], ['info', 'info', 'green'], ['weird', 'weird', 'neutral'],
    [undefined, '-', 'neutral'], ['', '-', 'neutral']];
  for (const [v, text, tone] of sev) assert.deepEqual(m.severityBadge(v), {text, tone}, String(v));
  const st = [['open', 'red'], ['failed', 'red'], ['blocked', 'red'], ['proposed', 'yellow'],
    ['approved', 'yellow'], ['executed', 'green'], ['Resolved', 'green'], ['rejected', 'muted'],
    ['other', 'neutral']];
  for (const [v, tone] of st) assert.equal(m.statusBadge(v).tone, tone, v);
  assert.equal(m.typeTone('OOMKilled'), 'red');
  assert.equal(m.typeTone('AgentDown'), 'red');
  assert.equal(m.typeTone('Unschedulable'), 'yellow');
  assert.equal(m.typeTone('NodeNotReady'), 'yellow');
});

test('times', () => {
  assert.equal(m.fmtTime(undefined), '-');
  assert.equal(m.fmtTime(''), '-');
  assert.equal(m.fmtTime('yesterday-ish'), '-');
  const s = m.fmtTime('2026-03-05T07:08:00Z', 'en-US');
  assert.match(s, /^Mar 5, \d\d:\d\d( [AP]M)?$/);
});

test('overview figures tolerate missing parts and sort types by count', () => {
  const o = m.overview({
    clusters: {connected: 2, total: 3},
    incidents: {byStatus: {open: 5}, openBySeverity: {high: 1},
      openByType: {NodeNotReady: 1, CrashLoopBackOff: 3, OOMKilled: 1}},
    proposals: {byStatus: {proposed: '2', failed: null}},
    policy: {paused: true, mode: 'auto'},
  });
  assert.equal(o.connected, 2);
  assert.equal(o.total, 3);
  assert.equal(o.open, 5);
  assert.equal(o.medium, 0);
  assert.equal(o.proposed, 2);
  assert.equal(o.failed, 0);
  assert.equal(o.paused, true);
  assert.deepEqual(o.types.map((t) => [t.type, t.count, t.tone]),
      [['CrashLoopBackOff', 3, 'red'], ['NodeNotReady', 1, 'yellow'], ['OOMKilled', 1, 'red']]);
  const empty = m.overview(null);
  assert.deepEqual([empty.open, empty.types.length, empty.paused, empty.mode], [0, 0, false, '-']);
});

test('incident search looks at type, workload, namespace and title in any case', () => {
  const list = [
    {id: 1, type: 'CrashLoopBackOff', workload: 'web', namespace: 'shop', title: 'x'},
    {id: 2, type: 'OOMKilled', workload: 'CRASHER', namespace: 'a', title: 'y'},
    {id: 3, type: 'OOMKilled', workload: 'db', namespace: 'crash-ns', title: null},
    {id: 4, type: 'Unschedulable', workload: 'w', namespace: 'n', title: 'pods Crash at start'},
    {id: 5, type: 'RolloutStuck', workload: 'api', namespace: 'n', title: 'stuck', id2: 'crash'},
  ];
  assert.deepEqual(m.filterIncidents(list, 'crash').map((i) => i.id), [1, 2, 3, 4]);
  assert.equal(m.filterIncidents(list, '').length, 5);
  assert.deepEqual(m.filterIncidents(undefined, 'x'), []);
});

test('diagnosis report', () => {
  const llm = m.diagnosisText({
    source: 'llm', model: 'm-1', promptVersion: 'v3', summary: 'pod runs out of memory',
    confidence: 'high', latencyMs: 840, observedFacts: ['restarted 7 times', 'exit 137'],
    hypotheses: [
      {confidence: 'high', cause: 'limit too low', supporting: ['exit 137'], contradicting: ['no spike']},
      {cause: 'leak'},
    ],
    recommendedActionable: true, recommendedAction: 'raise_memory_limit',
    recommendedTarget: {kind: 'Deployment', namespace: 'shop', name: 'web'},
    risks: ['more memory per node'], verificationCriteria: ['no OOM for 1h'], rollback: 'revert limit',
  });
  assert.equal(llm, [
    'SUMMARY\n  pod runs out of memory',
    'SOURCE: AI (m-1, v3)   CONFIDENCE: HIGH   (840 ms)',
    'OBSERVED FACTS (measured)\n  • restarted 7 times\n  • exit 137',
    'HYPOTHESES (inferred, most likely first)\n  1. [HIGH] limit too low\n       + exit 137\n' +
      '       - no spike\n  2. [?] leak',
    'RECOMMENDED\n  action: raise_memory_limit → Deployment/shop/web\n' +
      '  (advisory - still requires a policy-checked proposal + approval; it is NOT auto-applied)',
    'RISKS\n  • more memory per node',
    'VERIFICATION\n  • no OOM for 1h',
    'ROLLBACK\n  revert limit',
  ].join('\n\n'));

  const rules = m.diagnosisText({source: 'rules', confidence: 'low'});
  assert.match(rules, /^SUMMARY\n {2}-\n\nSOURCE: deterministic rules {3}CONFIDENCE: LOW\n\n/);
  assert.match(rules, /RECOMMENDED\n {2}investigate \(no automatic action\)/);
  assert.match(m.diagnosisText({source: 'llm'}), /SOURCE: AI \(llm, -\)/);
  // Markup from the model is kept as plain characters.
  assert.match(m.diagnosisText({summary: '<img src=x onerror=alert(1)>'}), /<img src=x onerror=alert\(1\)>/);
});

test('proposal results and targets', () => {
  assert.deepEqual(m.proposalResult({status: 'executed', execution: {success: true, dryRun: true}}),
      {text: 'ok (dry-run)', tone: 'green', detail: ''});
  assert.deepEqual(m.proposalResult({status: 'failed', execution: {success: false, error: 'forbidden'}}),
      {text: 'failed', tone: 'red', detail: 'forbidden'});
  assert.deepEqual(m.proposalResult({status: 'blocked', decision: {reasons: ['paused', 'quota']}}),
      {text: 'paused; quota', tone: 'dim', detail: ''});
  assert.equal(m.proposalResult({status: 'blocked', decision: {reasons: []}}), null);
  assert.equal(m.proposalResult({status: 'proposed'}), null);
  assert.equal(m.targetText({kind: 'Deployment', name: 'web'}), 'Deployment//web');
  assert.equal(m.targetText(undefined), '//');
  assert.equal(m.statusQuery(''), '');
  assert.equal(m.statusQuery('a b&c'), '?status=a%20b%26c');
});
