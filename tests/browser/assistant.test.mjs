// The AI view: the hand-over from the Pods view, the stored key, model and cap, the request
// body, how replies are coloured, errors, and one real command round through the server.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import path from 'node:path';
import {
  startStandin, startReal, realBinaries, launchBrowser, openPage, openDashboard, selectListedPod,
  pod, waitFor, sourceDir,
} from './support.mjs';
import {turnDisplay, parseMaxTokens, chatRequest, contextLabel} from '../../static/js/model/assistant.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const PODS = [pod({namespace: 'shop', name: 'web-a'}), pod({namespace: 'shop', name: 'web-b'})];

test('turn display, max tokens and the request body (pure)', () => {
  assert.deepEqual(turnDisplay('model', '[+] up\n\n  [!]  down\nprose\r\n[-]x'), {kind: 'lines', lines: [
    {tone: 'good', text: 'up'}, {tone: 'bad', text: ' down'}, {tone: null, text: 'prose'}, {tone: 'neutral', text: 'x'}]});
  assert.deepEqual(turnDisplay('model', 'no sigils\nat all'), {kind: 'plain', text: 'no sigils\nat all'});
  assert.deepEqual(turnDisplay('user', '[!] typed'), {kind: 'plain', text: '[!] typed'});
  for (const [v, want] of [['0', 0], ['-3', 0], ['', 0], ['800', 800], [' 50 ', 50], ['abc', 0], ['1e3', 1]]) {
    assert.equal(parseMaxTokens(v), want, v);
  }
  assert.equal(contextLabel(null), 'context: cluster');
  assert.equal(contextLabel({namespace: 'a', name: 'b'}), 'context: cluster + pod a/b');
  assert.deepEqual(chatRequest({provider: 'openrouter', apiKey: '', model: '', maxTokens: 0, pod: null,
    history: [{role: 'user', text: 'q', extra: 1}]}),
  {provider: 'openrouter', apiKey: '', model: '', maxTokens: 0, namespace: '', pod: '', history: [{role: 'user', text: 'q'}]});
});

const historyTexts = (page) => page.$$eval('#gemini-history .ai-turn', (l) => l.map((t) => t.textContent));

test('hand-over, stored settings, the body sent and the coloured answer', async () => {
  const bodies = [];
  let reply = {text: '[+] `shop/web-a` is Ready.\n\n[!] <img src=x onerror="window.__xss=1">\nplain prose\n[-] 2 pods'};
  const s = await startStandin({
    '/api/pods': PODS,
    '/api/gemini': (req, raw) => {
      bodies.push(JSON.parse(raw));
      return typeof reply === 'function' ? reply() : {status: 200, body: {...reply, provider: 'openrouter'}};
    },
  });
  const page = await openPage(browser, s.url);
  try {
    // A model id stored earlier is used by the first send after the page loads.
    await page.addInitScript(() => window.localStorage.setItem('brackenfold:orModel', 'pinned/model'));
    await openDashboard(page);
    await selectListedPod(page, 'shop', 'web-b');
    await page.keyboard.press('g');
    await waitFor(async () => (await page.evaluate(() => state.view)) === 'assistant', {what: 'AI view'});
    assert.equal(await page.textContent('#gemini-ctx'), 'context: cluster + pod shop/web-b');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'gemini-input');
    assert.equal(await page.inputValue('#gemini-input'), '', 'the g key does not land in the question');
    assert.equal(await page.getAttribute('#gemini-key', 'placeholder'), 'openrouter key - stored locally');
    assert.equal(await page.textContent('#gemini-key-status'),
        'not set here - the server\'s OPENROUTER_API_KEY is used if it has one');
    // An empty chat says what to ask.
    assert.match(await page.textContent('#gemini-history .ai-empty'), /Ask about the cluster.*Why is web-b not ready\?/);
    assert.equal(await page.inputValue('#gemini-model'), 'pinned/model');

    await page.fill('#gemini-key', '  sk-browser-1  ');
    assert.equal(await page.textContent('#gemini-key-status'), 'saved ✓');
    assert.equal(await page.evaluate(() => localStorage.getItem('brackenfold:apiKey:openrouter')), 'sk-browser-1');
    await page.fill('#gemini-maxtokens', '800');
    assert.equal(await page.evaluate(() => localStorage.getItem('brackenfold:maxTokens')), '800');

    await page.fill('#gemini-input', '  [!] why is web-b slow?  ');
    await page.keyboard.press('Enter');
    await waitFor(async () => (await page.$$('#gemini-history .ai-turn')).length === 2, {what: 'answer'});
    assert.deepEqual(bodies[0], {provider: 'openrouter', apiKey: 'sk-browser-1', model: 'pinned/model', maxTokens: 800,
      namespace: 'shop', pod: 'web-b', history: [{role: 'user', text: '[!] why is web-b slow?'}]});
    assert.equal(await page.inputValue('#gemini-input'), '');

    // The user's turn is shown as typed; the model's lines are coloured by sigil.
    const user = await page.$eval('#gemini-history .ai-turn:nth-child(1)', (t) => ({
      role: t.querySelector('.ai-role').textContent, plain: t.querySelector('.ai-plain')?.textContent}));
    assert.deepEqual(user, {role: 'user', plain: '[!] why is web-b slow?'});
    const lines = await page.$$eval('#gemini-history .ai-turn:nth-child(2) .ai-lines > div',
        (l) => l.map((d) => [d.className, d.textContent]));
    assert.deepEqual(lines, [
      ['ai-bullet ai-good', '• `shop/web-a` is Ready.'],
      ['ai-bullet ai-bad', '• <img src=x onerror="window.__xss=1">'],
      ['ai-line', 'plain prose'],
      ['ai-bullet ai-neutral', '• 2 pods'],
    ]);
    assert.equal(await page.$('#gemini-history img'), null);
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    // Max tokens of 0, -3 or empty send 0. Errors show in the error line; the question stays
    // and goes again as history.
    const sendWith = async (cap, q) => {
      await page.fill('#gemini-maxtokens', cap);
      await page.fill('#gemini-input', q);
      await page.click('#gemini-send');
      await waitFor(() => page.evaluate(() => !state.ai.busy), {what: 'not busy'});
    };
    reply = () => ({status: 400, body: {error: 'history required'}});
    await sendWith('0', 'a');
    assert.equal(await page.textContent('#gemini-err'), 'history required');
    reply = () => ({status: 502, body: {}});
    await sendWith('-3', 'b');
    assert.equal(await page.textContent('#gemini-err'), '502');
    reply = () => ({status: 200, body: null, text: 'not json'});
    await sendWith('', 'c');
    assert.notEqual(await page.textContent('#gemini-err'), '');
    assert.deepEqual(bodies.slice(1).map((b) => b.maxTokens), [0, 0, 0]);
    assert.deepEqual(bodies[3].history.map((t) => t.text),
        ['[!] why is web-b slow?', bodies[1].history[1].text, 'a', 'b', 'c']);
    assert.equal(bodies[1].history[1].role, 'model');

    // One request at a time: a second send while busy is ignored, "thinking…" shows.
    reply = () => ({status: 200, body: {text: 'late', provider: 'openrouter'}, delayMs: 800});
    await page.fill('#gemini-input', 'd');
    await page.click('#gemini-send');
    await page.fill('#gemini-input', 'e');
    await page.click('#gemini-send');
    assert.match(await page.textContent('#gemini-history'), /thinking…$/);
    await waitFor(() => page.evaluate(() => !state.ai.busy), {what: 'not busy'});
    assert.equal(bodies.length, 5);
    assert.equal(await page.textContent('#gemini-err'), '');

    // clear forgets the conversation and the pod; a context switch does too, keeping the provider.
    await page.click('#gemini-clear');
    assert.deepEqual(await historyTexts(page), []);
    assert.equal(await page.textContent('#gemini-ctx'), 'context: cluster');
    await page.evaluate(() => { state.ai.history.push({role: 'user', text: 'x'}); state.ai.pod = {namespace: 'a', name: 'b'}; });
    await page.evaluate(() => resetCluster());
    assert.deepEqual(await page.evaluate(() => state.ai), {history: [], busy: false, pod: null, provider: 'openrouter'});

    // An empty key field removes the stored key.
    await page.fill('#gemini-key', '   ');
    assert.equal(await page.evaluate(() => localStorage.getItem('brackenfold:apiKey:openrouter')), null);
    assert.equal(await page.textContent('#gemini-key-status'), 'not set here - the server\'s OPENROUTER_API_KEY is used if it has one');
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});

test('g without a selected pod, and a browser without storage', async () => {
  const bodies = [];
  const s = await startStandin({
    '/api/gemini': (req, raw) => { bodies.push(JSON.parse(raw)); return {text: 'fine', provider: 'openrouter'}; },
  });
  const page = await openPage(browser, s.url);
  try {
    await page.addInitScript(() => {
      Object.defineProperty(window, 'localStorage', {get() { throw new Error('storage disabled'); }});
    });
    await openDashboard(page);
    await page.keyboard.press('g');
    await waitFor(async () => (await page.evaluate(() => state.view)) === 'assistant', {what: 'AI view'});
    assert.equal(await page.textContent('#gemini-ctx'), 'context: cluster');
    await page.fill('#gemini-key', 'sk-unsaved');
    assert.equal(await page.textContent('#gemini-key-status'), 'not set here - the server\'s OPENROUTER_API_KEY is used if it has one');
    await page.fill('#gemini-input', 'hello');
    await page.click('#gemini-send');
    await waitFor(async () => (await page.$$('#gemini-history .ai-turn')).length === 2, {what: 'answer'});
    assert.equal(bodies[0].apiKey, '');
    assert.equal(await page.textContent('#gemini-history .ai-turn:nth-child(2) .ai-plain'), 'fine');
    assert.deepEqual(page.errors, []);
  } finally {
    await s.stop();
  }
});

// The page, the real server, kubesim, the real kubectl and the scripted chat stand-in.
test('a real command round, and the no-key hint', {skip: !realBinaries() && 'binaries not built'}, async () => {
  const chat = spawn(process.execPath, [path.join(sourceDir, 'tools/chat-standin/chat-standin.mjs')],
      {stdio: ['ignore', 'pipe', 'inherit']});
  let chatOut = '';
  chat.stdout.on('data', (d) => { chatOut += d; });
  let real = null;
  try {
    const base = await waitFor(() => (chatOut.match(/listening on (http:\/\/\S+)/) || [])[1], {what: 'chat stand-in'});
    real = await startReal({env: {OPENROUTER_BASE_URL: base, OPENROUTER_API_KEY: ''}});
    const page = await openPage(browser, real.url);
    await openDashboard(page);
    await page.keyboard.press('5');
    await waitFor(async () => (await page.evaluate(() => state.view)) === 'assistant', {what: 'AI view'});
    await page.fill('#gemini-input', 'anything broken?');
    await page.press('#gemini-input', 'Enter');
    await waitFor(async () => (await page.textContent('#gemini-err')) !== '', {what: 'no-key error'});
    assert.equal(await page.textContent('#gemini-err'),
        'no OpenRouter API key - add one via the key field in the AI tab (or set OPENROUTER_API_KEY)');

    await page.fill('#gemini-key', 'sk-standin');
    await page.fill('#gemini-input', 'and now?');
    await page.press('#gemini-input', 'Enter');
    await waitFor(() => page.evaluate(() => state.ai.history.length === 3 && !state.ai.busy), {timeout: 60000, what: 'answer'});
    assert.equal(await page.textContent('#gemini-err'), '');
    const bullets = await page.$$eval('#gemini-history .ai-turn:nth-child(3) .ai-bullet', (l) => l.map((d) => d.textContent));
    assert.match(bullets[0], /^• `kubectl get pods -A` returned \d+ rows\.$/);
    assert.ok(bullets.some((b) => b.startsWith('• `') && / is CrashLoopBackOff\.$/.test(b)), bullets.join('\n'));
    assert.deepEqual(page.errors, []);
  } finally {
    if (real) await real.stop();
    chat.kill('SIGTERM');
  }
});
