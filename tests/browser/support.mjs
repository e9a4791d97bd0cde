// Shared start/stop code for the browser tests: headless chromium, the real server on
// kubesim, and a small stand-in server with canned answers for cases the real one can't make.
import {spawn} from 'node:child_process';
import net from 'node:net';
import {createServer} from 'node:http';
import {request as httpsRequest} from 'node:https';
import {mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, existsSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {createRequire} from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.BF_SOURCE_DIR || path.resolve(here, '../..');
const require = createRequire(path.join(sourceDir, 'package.json'));

export const SHOTS = '/tmp/shots';

// ---------------------------------------------------------------------------
// Browser

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export async function launchBrowser() {
  const {chromium} = require('playwright-core');
  return chromium.launch({executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS});
}

// A page that fails the test on script errors and on any request that leaves loopback.
export async function openPage(browser, baseURL, {width = 1440, height = 900} = {}) {
  const context = await browser.newContext({viewport: {width, height}, baseURL});
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await context.route(/^(?!https?:\/\/127\.0\.0\.1[:/]).*/, (route) => {
    page.errors.push('request off loopback: ' + route.request().url());
    return route.abort();
  });
  return page;
}

export async function shot(page, name) {
  mkdirSync(SHOTS, {recursive: true});
  await page.screenshot({path: path.join(SHOTS, name + '.png')});
}

// ---------------------------------------------------------------------------
// Stand-in server: static files from the source tree (read on every request, like the
// binary's disk mode) and canned JSON answers that a test can change at any time.

const VENDOR = {
  '/vendor/xterm.js': '@xterm/xterm/lib/xterm.js',
  '/vendor/xterm.css': '@xterm/xterm/css/xterm.css',
  '/vendor/addon-fit.js': '@xterm/addon-fit/lib/addon-fit.js',
  '/vendor/fonts/ibm-plex-sans-400.woff2': '@fontsource/ibm-plex-sans/files/ibm-plex-sans-latin-400-normal.woff2',
  '/vendor/fonts/ibm-plex-sans-500.woff2': '@fontsource/ibm-plex-sans/files/ibm-plex-sans-latin-500-normal.woff2',
  '/vendor/fonts/ibm-plex-sans-600.woff2': '@fontsource/ibm-plex-sans/files/ibm-plex-sans-latin-600-normal.woff2',
  '/vendor/fonts/ibm-plex-sans-700.woff2': '@fontsource/ibm-plex-sans/files/ibm-plex-sans-latin-700-normal.woff2',
};

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.woff2': 'font/woff2',
};

// routes: path -> JSON value | {status, body} | {status, text} | (req, rawBody) => one of those;
// {status, body} may carry headers too. A route set to STREAM is an event stream that stays
// open: s.emit(event, data) sends to every page connected to it.
export const STREAM = Object.freeze({stream: true});

export async function startStandin(routes = {}) {
  const s = {routes: {...defaultRoutes(), ...routes}, hits: {}, bodies: {}, streams: new Set()};
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const p = url.pathname;
    let raw = '';
    req.on('data', (c) => { raw += c; });
    req.on('end', () => {
      if (p.startsWith('/api/')) {
        s.hits[p] = (s.hits[p] || 0) + 1;
        (s.bodies[p] ||= []).push(raw);
        let r = s.routes[p];
        if (typeof r === 'function') r = r(req, raw);
        if (r === STREAM) {
          res.writeHead(200, {'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store'});
          res.write(': stream open\n\n');
          s.streams.add(res);
          res.on('close', () => s.streams.delete(res));
          return;
        }
        if (r === undefined) r = {status: 404, body: {error: 'not found'}};
        else if (!(r && typeof r === 'object' && 'status' in r && 'body' in r)) r = {status: 200, body: r};
        const send = () => {
          if (r.text !== undefined) {
            res.writeHead(r.status, {'Content-Type': 'text/plain; charset=utf-8'});
            res.end(r.text);
            return;
          }
          res.writeHead(r.status, {'Content-Type': 'application/json', ...(r.headers || {})});
          res.end(JSON.stringify(r.body) + '\n');
        };
        if (r.delayMs) setTimeout(send, r.delayMs);
        else send();
        return;
      }
      const file = VENDOR[p] ? require.resolve(VENDOR[p]) :
          path.join(sourceDir, 'static', p === '/' ? 'index.html' : path.normalize(p).replace(/^(\.\.[/\\])+/, ''));
      if (!existsSync(file)) {
        res.writeHead(404, {'Content-Type': 'text/plain'});
        res.end('404 page not found\n');
        return;
      }
      res.writeHead(200, {'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
        'Cache-Control': 'no-store, no-cache, must-revalidate'});
      res.end(readFileSync(file));
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  s.url = 'http://127.0.0.1:' + server.address().port;
  s.set = (p, v) => { s.routes[p] = v; };
  s.emit = (event, data) => {
    for (const res of s.streams) res.write('event: ' + event + '\ndata: ' + JSON.stringify(data) + '\n\n');
  };
  s.stop = () => new Promise((ok) => {
    server.closeAllConnections();
    server.close(ok);
  });
  return s;
}

function defaultRoutes() {
  return {
    '/api/pods': [],
    '/api/jobs': [],
    '/api/nodes': [],
    '/api/namespaces': [],
    '/api/contexts': {contexts: ['sim'], current: 'sim'},
    '/api/portforward': [],
    '/api/sre/config': {configured: false, tenantId: '', baseURL: ''},
  };
}

// Row builders with every member the server sends.
export function pod(o = {}) {
  return {
    namespace: 'default', name: 'pod', ready: '1/1', status: 'Running', restarts: 0,
    cpuUsage: '-', memUsage: '-', rawCpu: 0, rawMem: 0, nodeName: 'node-1', podIP: '10.0.0.1',
    isReady: true, message: 'OK', age: '1h', containers: ['app'], cpuRequest: 0, cpuLimit: 0,
    memRequest: 0, memLimit: 0, ownerKind: '', ownerName: '', health: 'ok', ...o,
  };
}

export function job(o = {}) {
  return {
    namespace: 'default', name: 'job', completions: '1/1', succeeded: 1, failed: 0, active: 0,
    status: 'Complete', duration: '10s', age: '1h', created: 1700000000, deadline: 0,
    ownerKind: '', ownerName: '', message: '', ...o,
  };
}

export function node(o = {}) {
  return {
    name: 'node-1', role: 'worker', ready: true, age: '10d', cpuCap: 4000, cpuUsed: 0,
    memCap: 8 * 2 ** 30, memUsed: 0, ephCap: 100 * 2 ** 30, ephUsed: 0, ephAvail: 0,
    ephHasUsed: false, podCount: 0, podLimit: 110, ...o,
  };
}

// ---------------------------------------------------------------------------
// The real server on kubesim

export function realBinaries() {
  const bf = process.env.BF_BINARY;
  const ks = process.env.KUBESIM_BINARY;
  return bf && ks && existsSync(bf) && existsSync(ks) ? {bf, ks} : null;
}

// Starts a child and resolves with the first stdout line matching re.
export function startChild(cmd, args, re, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, {stdio: ['ignore', 'pipe', 'pipe'], env: {...process.env, ...env}});
    let out = '';
    let err = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${path.basename(cmd)} did not start: ${out}${err}`));
    }, 120000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(re);
      if (m) {
        clearTimeout(timer);
        resolve({child, match: m});
      }
    });
    child.stderr.on('data', (d) => { err += d; });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${path.basename(cmd)} exited ${code}: ${out}${err}`));
    });
  });
}

export function stopChild(child) {
  if (!child || child.exitCode !== null) return Promise.resolve();
  return new Promise((ok) => {
    child.once('exit', ok);
    child.kill('SIGTERM');
    setTimeout(() => child.kill('SIGKILL'), 3000).unref();
  });
}

// A free loopback port: bind port 0, read what the kernel chose, release it.
export function freePort() {
  return new Promise((ok, fail) => {
    const srv = net.createServer();
    srv.once('error', fail);
    srv.listen(0, '127.0.0.1', () => {
      const {port} = srv.address();
      srv.close(() => ok(port));
    });
  });
}

// kubesim alone, writing its kubeconfig into dir (a new temporary folder when not given).
export async function startSim({fixture = 'tests/fixtures/basic.yaml', synthetic = null, dir = null} = {}) {
  const bins = realBinaries();
  if (!bins) throw new Error('BF_BINARY and KUBESIM_BINARY must name built binaries');
  const own = !dir;
  const where = dir || mkdtempSync(path.join(tmpdir(), 'bf-sim-'));
  const kc = path.join(where, 'kc');
  const simArgs = ['--kubeconfig-out', kc, '--port', '0'];
  if (fixture) simArgs.push('--fixture', path.isAbsolute(fixture) ? fixture : path.join(sourceDir, fixture));
  if (synthetic) simArgs.push('--synthetic', synthetic);
  const sim = await startChild(bins.ks, simArgs, /kubesim listening on (https:\/\/127\.0\.0\.1:\d+)/);
  const url = sim.match[1];
  return {
    url,
    kubeconfig: kc,
    // kubesim's admin endpoints (faults, objects, request counts), over its own TLS
    admin(method, p, body) {
      return simAdmin(url, kc, method, p, body);
    },
    async stop() {
      await stopChild(sim.child);
      if (own) rmSync(where, {recursive: true, force: true});
    },
  };
}

// kubesim with a fixture (or synthetic cluster), then brackenfold on its kubeconfig (with
// env added to its environment).
// prepareKubeconfig(dir, kcPath) may rewrite the kubeconfig before brackenfold starts and
// return the path to use.
// env adds to (or, set to '', blanks) brackenfold's environment.
// args adds flags to brackenfold's command line.
export async function startReal({fixture = 'tests/fixtures/basic.yaml', synthetic = null,
  prepareKubeconfig = null, env = {}, args = []} = {}) {
  const bins = realBinaries();
  if (!bins) throw new Error('BF_BINARY and KUBESIM_BINARY must name built binaries');
  const dir = mkdtempSync(path.join(tmpdir(), 'bf-browser-'));
  let sim = null;
  let bf = null;
  try {
    sim = await startSim({fixture, synthetic, dir});
    const useKc = prepareKubeconfig ? await prepareKubeconfig(dir, sim.kubeconfig) : sim.kubeconfig;
    // The banner repeats -addr as given, so the port must be a real one chosen here.
    const port = await freePort();
    bf = await startChild(bins.bf, ['-kubeconfig', useKc, '-addr', `127.0.0.1:${port}`, ...args],
        /brackenfold listening on (http:\/\/[^\s]+)/, {HOME: dir, AWS_EC2_METADATA_DISABLED: 'true', ...env});
  } catch (e) {
    if (sim) await sim.stop();
    rmSync(dir, {recursive: true, force: true});
    throw e;
  }
  return {
    url: bf.match[1],
    simURL: sim.url,
    dir,
    kubeconfig: sim.kubeconfig,
    admin: sim.admin,
    async stop() {
      await stopChild(bf.child);
      await sim.stop();
      rmSync(dir, {recursive: true, force: true});
    },
  };
}

// The cluster, CA and token of kubesim's kubeconfig (it writes plain block YAML).
export function simCredentials(kcPath) {
  const text = readFileSync(kcPath, 'utf8');
  const pick = (key) => {
    const m = text.match(new RegExp('^\\s*' + key + ':\\s*(\\S+)\\s*$', 'm'));
    if (!m) throw new Error('kubeconfig without ' + key);
    return m[1].replace(/^["']|["']$/g, '');
  };
  return {server: pick('server'), caData: pick('certificate-authority-data'), token: pick('token')};
}

// A kubeconfig (JSON is YAML too) for kubesim with the given contexts: name -> cluster name.
// Only the cluster "kubesim" exists, so any other cluster name makes a context that can't load.
export function writeSimKubeconfig(kcPath, outPath, contexts, current) {
  const c = simCredentials(kcPath);
  const doc = {
    apiVersion: 'v1', kind: 'Config',
    clusters: [{name: 'kubesim', cluster: {'server': c.server, 'certificate-authority-data': c.caData}}],
    users: [{name: 'sim-token', user: {token: c.token}}],
    contexts: Object.entries(contexts).map(([name, cluster]) => ({name, context: {cluster, user: 'sim-token', namespace: 'default'}})),
    'current-context': current,
  };
  writeFileSync(outPath, JSON.stringify(doc, null, 1), {mode: 0o600});
  return outPath;
}

// A kubeconfig with one context per kubesim: name -> that kubesim's own kubeconfig path.
export function writeMultiSimKubeconfig(outPath, contexts, current) {
  const doc = {apiVersion: 'v1', kind: 'Config', clusters: [], users: [], contexts: [], 'current-context': current};
  for (const [name, kcPath] of Object.entries(contexts)) {
    const c = simCredentials(kcPath);
    doc.clusters.push({name, cluster: {'server': c.server, 'certificate-authority-data': c.caData}});
    doc.users.push({name, user: {token: c.token}});
    doc.contexts.push({name, context: {cluster: name, user: name, namespace: 'default'}});
  }
  writeFileSync(outPath, JSON.stringify(doc, null, 1), {mode: 0o600});
  return outPath;
}

function simAdmin(simURL, kcPath, method, p, body) {
  const {caData} = simCredentials(kcPath);
  const u = new URL(p, simURL);
  const data = body === undefined ? null : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = httpsRequest({hostname: u.hostname, port: u.port, path: u.pathname + u.search, method,
      ca: Buffer.from(caData, 'base64'), headers: data ? {'Content-Type': 'application/json'} : {}}, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        if (res.statusCode >= 300) return reject(new Error(`${method} ${p}: ${res.statusCode} ${text}`));
        try {
          resolve(text ? JSON.parse(text) : null);
        } catch (_) {
          resolve(text);
        }
      });
    });
    req.on('error', reject);
    if (data) req.write(data);
    req.end();
  });
}

// ---------------------------------------------------------------------------
// Small waits

export async function waitFor(fn, {timeout = 10000, interval = 50, what = 'condition'} = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, interval));
  }
  throw new Error('timed out waiting for ' + what + (last !== undefined ? ' (last: ' + JSON.stringify(last) + ')' : ''));
}

// Texts of the visible rows of a table, one list of cell texts per row.
export function tableRows(page, id) {
  return page.$$eval(`#${id} tbody tr:not(.spacer)`, (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
}

// ---------------------------------------------------------------------------
// The page's modules

// Every module under static/js, as the page imports it.
function pageModules() {
  const root = path.join(sourceDir, 'static');
  return readdirSync(path.join(root, 'js'), {recursive: true})
      .filter((f) => f.endsWith('.js'))
      .map((f) => '/' + path.join('js', f).split(path.sep).join('/'))
      .sort();
}

// Puts the exports of the page's modules on window, so that tests can write state.view or
// selectPod(2) in page.evaluate; confirm() is the page's confirmation box. The page itself
// keeps them in module scope; importing a module again yields the same instance.
export async function exposeModules(page) {
  await page.evaluate(async (urls) => {
    for (const url of urls) {
      const m = await import(url);
      Object.assign(window, m);
    }
  }, pageModules());
}

// Waits until the page's refresh has ended: with fresh data, or with anyOutcome also with
// an error.
export function waitRefreshed(page, {anyOutcome = false} = {}) {
  const done = anyOutcome ? (t) => t !== 'refresh: loading' && t !== 'refresh: idle' : (t) => /^refresh: \d/.test(t);
  return waitFor(() => page.$eval('#refresh-meta', (e) => e.textContent).then(done), {what: 'refresh'});
}

// Opens the dashboard (at hash, if given), exposes its modules and waits for the first refresh.
export async function openDashboard(page, {hash = '', anyOutcome = false} = {}) {
  await page.goto('/' + hash);
  await exposeModules(page);
  await waitRefreshed(page, {anyOutcome});
}

// Selects the pod ns/name in the Pods table, as a click on its row would.
export async function selectListedPod(page, ns, name) {
  const at = await page.evaluate(([n, m]) => state.filtered.findIndex((p) => p.namespace === n && p.name === m), [ns, name]);
  if (at < 0) throw new Error(`${ns}/${name} is not listed`);
  await page.evaluate((i) => selectPod(i), at);
}
