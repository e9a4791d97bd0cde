// The shell panel on the real server and kubesim, whose exec runs a real local shell in a
// pty: keys in, output back, resizes reach the terminal, the exit line, and one shell at a
// time.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {startReal, realBinaries, launchBrowser, openPage, openDashboard, selectListedPod, waitFor, shot} from './support.mjs';

const bins = realBinaries();
const skip = bins ? false : 'BF_BINARY and KUBESIM_BINARY are not built';

let browser;
let real;
before(async () => {
  if (!bins) return;
  browser = await launchBrowser();
  real = await startReal();
});
after(async () => {
  if (real) await real.stop();
  if (browser) await browser.close();
});

// Every socket the page opens, with what was sent on it and when it was closed.
function recordSockets() {
  window.sockets = [];
  const Real = window.WebSocket;
  window.WebSocket = class extends Real {
    constructor(...args) {
      super(...args);
      this.sent = [];
      this.closedBeforeNext = null;
      const prev = window.sockets.at(-1);
      if (prev) prev.closedBeforeNext = prev.readyState >= Real.CLOSING;
      window.sockets.push(this);
    }
    send(data) {
      this.sent.push(data);
      super.send(data);
    }
  };
}

async function dashboard({init} = {}) {
  const page = await openPage(browser, real.url, {width: 1280, height: 860});
  await page.addInitScript(recordSockets);
  if (init) await init(page);
  await openDashboard(page);
  return page;
}

const shellStatus = (page) => page.textContent('#shell-status');

// The terminal's lines as text, trailing blanks trimmed.
const screen = (page) => page.evaluate(() => {
  const b = currentShell().term.buffer.active;
  const out = [];
  for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
  return out.join('\n');
});

async function waitForScreen(page, re, what) {
  return waitFor(async () => (await screen(page)).match(re), {what: what || String(re)});
}

async function typeLine(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

// The exit line: its text and the palette colour of its first character.
const exitLine = (page) => page.evaluate(() => {
  const b = currentShell().term.buffer.active;
  for (let i = b.length - 1; i >= 0; i--) {
    const line = b.getLine(i);
    const text = line.translateToString(true);
    if (text.startsWith('[')) {
      const cell = line.getCell(0);
      return {text, fg: cell.isFgPalette() ? cell.getFgColor() : -1, next: b.getLine(i + 1).translateToString(true)};
    }
  }
  return null;
});

test('s opens a shell: output, resizes, held keys and the exit line', {skip}, async () => {
  const page = await dashboard();
  try {
    await selectListedPod(page, 'shop', 'db-0');
    const container = await page.evaluate(() => selectedPod().containers[0]);
    await page.keyboard.press('s');
    assert.equal(await page.isVisible('#shell-modal'), true);
    assert.equal(await page.textContent('#shell-title'), 'shell · shop/db-0 · ' + container);
    await waitFor(async () => (await shellStatus(page)) === 'connected', {what: 'connected'});
    const url = new URL(await page.evaluate(() => window.sockets[0].url));
    assert.equal(url.protocol, 'ws:');
    assert.equal(url.pathname, '/api/shell');
    assert.deepEqual(Object.fromEntries(url.searchParams), {ns: 'shop', pod: 'db-0', container});
    // the first message tells the server the terminal's size
    const [cols, rows] = await page.evaluate(() => [currentShell().term.cols, currentShell().term.rows]);
    assert.ok(cols > 80 && rows > 20, `fitted to the panel: ${cols}x${rows}`);
    assert.equal(await page.evaluate(() => window.sockets[0].sent[0]), `1:{"cols":${cols},"rows":${rows}}`);

    await typeLine(page, 'echo hi-$((6*7))');
    await waitForScreen(page, /^hi-42$/m);
    await typeLine(page, 'echo size:$(stty size)');
    let m = await waitForScreen(page, /^size:(\d+) (\d+)$/m, 'stty size');
    assert.deepEqual([Number(m[1]), Number(m[2])], [rows, cols]);
    assert.ok((await page.evaluate(() => window.sockets[0].sent)).includes('0:\r'), 'keys go out as 0: messages');
    await shot(page, 'shell-open');

    // the page's own keys are held: j and x went to the shell, not to the table
    await page.keyboard.type('jx');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+C');
    assert.equal(await page.evaluate(() => selectedPod().name), 'db-0');
    assert.equal(await page.isVisible('#shell-modal'), true, 'Escape belongs to the terminal');
    assert.equal(await page.isVisible('#confirm'), false);

    // a smaller window refits the terminal and the remote side follows
    await page.setViewportSize({width: 1000, height: 640});
    await waitFor(async () => (await page.evaluate(() => currentShell().term.cols)) < cols, {what: 'refit'});
    const [cols2, rows2] = await page.evaluate(() => [currentShell().term.cols, currentShell().term.rows]);
    await page.evaluate(() => currentShell().term.clear());
    await typeLine(page, 'echo size:$(stty size)');
    m = await waitForScreen(page, /^size:(\d+) (\d+)$/m, 'stty size after resize');
    assert.deepEqual([Number(m[1]), Number(m[2])], [rows2, cols2]);

    await typeLine(page, 'exit');
    await waitFor(async () => (await shellStatus(page)) === 'closed', {what: 'closed'});
    assert.deepEqual(await exitLine(page), {text: '[session ended]', fg: 3, next: ''});
    await shot(page, 'shell-exit');
    await page.click('#shell-close');
    assert.equal(await page.isVisible('#shell-modal'), false);
    assert.equal(await page.evaluate(() => currentShell()), null);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});

test('one shell at a time, the container picker, and closing', {skip}, async () => {
  const page = await dashboard();
  try {
    await selectListedPod(page, 'shop', 'checkout-5f4d3c2b1-zx9qv');
    await page.keyboard.press('s');
    assert.deepEqual(await page.$$eval('#container-list button', (l) => l.map((b) => b.textContent)), ['app', 'sidecar']);
    await page.click('#container-list button:text-is("sidecar")');
    assert.equal(await page.textContent('#shell-title'), 'shell · shop/checkout-5f4d3c2b1-zx9qv · sidecar');
    await waitFor(async () => (await shellStatus(page)) === 'connected', {what: 'first shell'});
    assert.equal(new URL(await page.evaluate(() => window.sockets[0].url)).searchParams.get('container'), 'sidecar');
    await typeLine(page, 'echo first-$((1+1))');
    await waitForScreen(page, /^first-2$/m);

    // A second shell closes the first socket before its own opens, and the first one's
    // late close event leaves the new panel alone.
    await page.evaluate(() => podActions.shell(state.pods.find((p) => p.name === 'db-0')));
    assert.match(await page.textContent('#shell-title'), /^shell · shop\/db-0 · /);
    await waitFor(async () => (await shellStatus(page)) === 'connected', {what: 'second shell'});
    assert.equal(await page.evaluate(() => window.sockets[0].closedBeforeNext), true);
    await waitFor(() => page.evaluate(() => window.sockets[0].readyState === WebSocket.CLOSED), {what: 'first socket closed'});
    assert.equal(await shellStatus(page), 'connected');
    assert.equal(await screen(page).then((s) => s.includes('first-2')), false, 'a fresh terminal');
    await typeLine(page, 'echo second-$((2+2))');
    await waitForScreen(page, /^second-4$/m);

    // the close button closes the socket, disposes of the terminal and hides the panel
    await page.click('#shell-close');
    assert.equal(await page.isVisible('#shell-modal'), false);
    assert.equal(await page.evaluate(() => currentShell()), null);
    assert.equal(await page.$eval('#shell-term', (e) => e.childElementCount), 0);
    await waitFor(() => page.evaluate(() => window.sockets[1].readyState === WebSocket.CLOSED), {what: 'second socket closed'});

    // the keys are the page's again
    await page.keyboard.press('j');
    assert.notEqual(await page.evaluate(() => selectedPod().name), 'checkout-5f4d3c2b1-zx9qv');
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});

test('a shell that cannot start shows the reason', {skip}, async () => {
  const page = await dashboard();
  try {
    await page.evaluate(() => podActions.shell({namespace: 'shop', name: 'no-such-pod', containers: []}));
    assert.equal(await page.textContent('#shell-title'), 'shell · shop/no-such-pod');
    await waitFor(async () => (await shellStatus(page)) === 'closed', {what: 'closed'});
    const line = await exitLine(page);
    assert.match(line.text, /^\[.*no-such-pod.*\]$/);
    assert.equal(line.fg, 3);
    assert.equal(new URL(await page.evaluate(() => window.sockets[0].url)).searchParams.has('container'), false);
    await shot(page, 'shell-failed');
    // a click on the backdrop closes the panel
    await page.click('#shell-modal', {position: {x: 5, y: 5}});
    assert.equal(await page.isVisible('#shell-modal'), false);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});

test('without the terminal library the panel says so and connects nothing', {skip}, async () => {
  const page = await dashboard({init: (p) => p.route('**/vendor/xterm.js', (r) => r.abort())});
  try {
    await selectListedPod(page, 'shop', 'db-0');
    await page.keyboard.press('s');
    assert.equal(await page.isVisible('#shell-modal'), true);
    assert.equal(await shellStatus(page), 'xterm not loaded (reload the page)');
    assert.equal(await page.evaluate(() => window.sockets.length), 0);
    assert.equal(await page.evaluate(() => currentShell()), null);
    await shot(page, 'shell-no-xterm');
    await page.click('#shell-close');
    assert.equal(await page.isVisible('#shell-modal'), false);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});

test('a cut connection says "disconnected" and Enter opens a new shell', {skip}, async () => {
  const page = await dashboard();
  try {
    await selectListedPod(page, 'shop', 'db-0');
    await page.keyboard.press('s');
    await waitFor(async () => (await shellStatus(page)) === 'connected', {what: 'connected'});
    // The connection drops under the page (a proxy, the network): no exit marker came.
    await page.evaluate(() => window.sockets[0].close());
    await waitFor(async () => (await shellStatus(page)) === 'disconnected', {what: 'disconnected'});
    await waitForScreen(page, /disconnected: press Enter to reconnect/);
    await shot(page, 'shell-disconnected');
    // Other keys go nowhere; Enter opens a new socket and a new shell.
    await page.keyboard.type('ls');
    assert.equal(await page.evaluate(() => window.sockets.length), 1);
    await page.keyboard.press('Enter');
    await waitFor(async () => (await shellStatus(page)) === 'connected', {what: 'reconnected'});
    assert.equal(await page.evaluate(() => window.sockets.length), 2);
    await typeLine(page, 'echo back-$((2*3))');
    await waitForScreen(page, /^back-6$/m);
  } finally {
    await page.evaluate(() => closeShell()).catch(() => {});
    await page.close();
  }
});
