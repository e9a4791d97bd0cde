'use strict';
// brackenfold page: one script, one global state, no framework.
// Pure helpers come first and touch no DOM so they can be exercised outside a browser.

const state = {
  view: 'pods',
  pods: [],
  filtered: [],
  selected: -1,
  jobs: [],
  nodes: [],
  stats: null,
  namespaces: ['ALL'],
  nsSelected: null,
  jobNsSel: null,
  podNsMs: null,
  jobNsMs: null,
  contexts: [],
  currentCtx: '',
  ctxSwitching: false,

  // Pods and Jobs views
  search: '',
  sort: 'default',
  issuesOnly: false,
  hideCron: false,
  jobSearch: '',
  jobFailedOnly: false,
  jobAllRuns: false,

  // Nodes view
  capReady: false,
  capTimer: null,
  consolidationCollapsed: false,

  // port forwards (bar above the Pods table)
  pfs: [],

  // pod actions: the open terminal ({ws, term, onResize}) and the pod of the port-forward dialog
  shell: null,
  pfPod: null,

  // data of the later views that a context switch has to drop
  rs: null,
  rsNs: 'ALL',
  costs: [],
  costServices: [],
  chat: {history: [], busy: false, pod: null, provider: 'openrouter'},
  sreConfig: null,
};

// ---------------------------------------------------------------------------
// Pure helpers

const BYTE_UNITS = ['B', 'Ki', 'Mi', 'Gi', 'Ti', 'Pi'];

function fmtBytes(bytes) {
  if (!bytes || !(bytes > 0)) return '0';
  let v = Number(bytes);
  let u = 0;
  while (v >= 1024 && u < BYTE_UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return (v < 100 ? v.toFixed(1) : v.toFixed(0)) + BYTE_UNITS[u];
}

function fmtCpu(milli) {
  if (!milli) return '0m';
  if (milli >= 1000) return (milli / 1000).toFixed(2) + 'c';
  return milli + 'm';
}

function pct(part, whole) {
  if (!whole || !(whole > 0)) return null;
  return (part / whole) * 100;
}

function fmtDuration(sec) {
  if (!sec || !(sec > 0)) return '-';
  const steps = [[60, 1, 's'], [3600, 60, 'm'], [86400, 3600, 'h'], [Infinity, 86400, 'd']];
  for (const [below, div, unit] of steps) {
    if (sec < below) {
      const v = sec / div;
      return (Number.isInteger(v) ? String(v) : v.toFixed(1)) + unit;
    }
  }
  return '-';
}

// Completed and failed pods hold no capacity.
function isActive(p) {
  return !!p && (p.status === 'Running' || p.status === 'Pending');
}

function workloadName(p) {
  if (!p.ownerKind || !p.ownerName) return p.name;
  if (p.ownerKind === 'ReplicaSet') {
    const i = p.ownerName.lastIndexOf('-');
    return i >= 0 ? p.ownerName.slice(0, i) : p.ownerName;
  }
  return p.ownerName;
}

function isSystemNamespace(name) {
  return typeof name === 'string' && name.startsWith('kube-');
}

const INFRA_NAMESPACES = new Set([
  'monitoring', 'observability', 'logging', 'prometheus', 'grafana', 'cert-manager',
  'ingress-nginx', 'istio-system', 'linkerd', 'karpenter', 'amazon-cloudwatch',
  'aws-observability', 'external-dns', 'metrics-server', 'kubecost', 'velero', 'argocd', 'argo',
  'flux-system', 'gatekeeper-system', 'kyverno', 'calico-system', 'calico-apiserver',
  'tigera-operator', 'gpu-operator', 'opentelemetry', 'cattle-system', 'longhorn-system',
  'openebs',
]);

function isInfraNamespace(name) {
  return isSystemNamespace(name) || INFRA_NAMESPACES.has(name);
}

// The one place where strings become markup.
function escapeHtml(s) {
  return String(s == null ? '' : s)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
}

const POD_ERROR_WORDS = [
  'CrashLoopBackOff', 'Error', 'Unschedulable', 'FailedScheduling', 'FailedAttachVolume',
  'FailedMount', 'ImagePull', 'InvalidImageName',
];

// Pending is tested before the error words: a pending pod stays cyan whatever its message.
function statusClass(p) {
  if (p.status === 'Succeeded') return 'status-done';
  if (p.status === 'Pending') return 'status-pending';
  const msg = p.message || '';
  if (p.status === 'Failed' || POD_ERROR_WORDS.some((w) => msg.includes(w))) return 'status-err';
  if (p.isReady && p.status === 'Running') return 'status-ok';
  return 'status-warn';
}

function jobStatusClass(status) {
  switch (status) {
    case 'Complete': return 'status-done';
    case 'Failed': return 'status-err';
    case 'Running': return 'status-ok';
    default: return 'status-pending';
  }
}

const collator = new Intl.Collator();

function byNamespaceName(a, b) {
  return collator.compare(a.namespace, b.namespace) || collator.compare(a.name, b.name);
}

// Sorting does not depend on the filters, so the sorted list is kept per (rows, sort) and
// a keystroke in the search box only filters.
const sortCache = {rows: null, key: '', out: []};

function sortPods(pods, key) {
  if (sortCache.rows === pods && sortCache.key === key) return sortCache.out;
  let out;
  const desc = (f) => (a, b) => (Number(b[f]) || 0) - (Number(a[f]) || 0);
  switch (key) {
    case 'cpu': out = pods.slice().sort(desc('rawCpu')); break;
    case 'mem': out = pods.slice().sort(desc('rawMem')); break;
    case 'restarts': out = pods.slice().sort(desc('restarts')); break;
    default:
      // The server already sends namespace/name order, which nearly always is the collation
      // order too: checking is linear, sorting is not.
      out = isSortedBy(pods, byNamespaceName) ? pods.slice() : pods.slice().sort(byNamespaceName);
  }
  sortCache.rows = pods;
  sortCache.key = key;
  sortCache.out = out;
  return out;
}

function isSortedBy(rows, cmp) {
  for (let i = 1; i < rows.length; i++) if (cmp(rows[i - 1], rows[i]) > 0) return false;
  return true;
}

const haystacks = new WeakMap();

function haystack(row, fields) {
  let h = haystacks.get(row);
  if (h === undefined) {
    h = fields.map((f) => String(row[f] || '').toLowerCase()).join('\u0000');
    haystacks.set(row, h);
  }
  return h;
}

// opts: {ns: list|null, issuesOnly, hideCron, search, sort}
function filterPods(pods, opts) {
  let rows = sortPods(pods, opts.sort || 'default');
  if (opts.ns) {
    const keep = new Set(opts.ns);
    rows = rows.filter((p) => keep.has(p.namespace));
  }
  if (opts.issuesOnly) rows = rows.filter((p) => !(p.isReady && p.status === 'Running'));
  if (opts.hideCron) rows = rows.filter((p) => p.ownerKind !== 'CronJob');
  const q = (opts.search || '').toLowerCase();
  if (q) rows = rows.filter((p) => haystack(p, ['name', 'namespace', 'nodeName', 'message']).includes(q));
  return rows === pods ? rows.slice() : rows;
}

// The selection is a position: clamp it to the rows, pick the first when there was none.
function clampSelection(selected, count) {
  if (count <= 0) return -1;
  if (selected >= count) return count - 1;
  if (selected < 0) return 0;
  return selected;
}

// One row per job: the runs of one CronJob form one group, a standalone Job its own.
function latestRuns(jobs) {
  const best = new Map();
  for (const j of jobs) {
    const key = j.namespace + '/' + (j.ownerName || j.name);
    const cur = best.get(key);
    if (!cur || (Number(j.created) || 0) > (Number(cur.created) || 0)) best.set(key, j);
  }
  return [...best.values()];
}

// opts: {ns, allRuns, failedOnly, search}
function filterJobs(jobs, opts) {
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

function jobCountText(n, allRuns) {
  return n + (n === 1 ? ' job' : ' jobs') + ' · ' + (allRuns ? 'all runs' : 'latest run per job');
}

function jobOwnerText(j) {
  if (!j.ownerName) return '-';
  return ((j.ownerKind || '') + ' ' + j.ownerName).trim();
}

// Header figure percentage colour.
function headerPctClass(p) {
  return p > 80 ? 'c-red' : p > 50 ? 'c-yellow' : 'c-green';
}

// Node usage bars.
function barClass(p) {
  return p > 80 ? 'bar-red' : p > 50 ? 'bar-cyan' : 'bar-green';
}

// Summary tiles use a gentler scale than the bars.
function usageClass(p) {
  return p > 85 ? 'c-red' : p > 65 ? 'c-yellow' : 'c-green';
}

function isControlPlane(n) {
  const r = String(n.role || '').toLowerCase();
  return r.includes('master') || r.includes('control-plane');
}

function clusterTotals(nodes) {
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

const CAP_HEADROOM = 1.3;

// ceil(a / b), at least 1. Zero capacity can't bind anything, so it counts as one node.
function nodesFor(amount, perNode) {
  if (!(perNode > 0)) return 1;
  return Math.max(1, Math.ceil(amount / perNode));
}

// How many template nodes the active pods need, by requests and by live usage.
// Returns null when there is nothing to analyse.
function capacityPlan(nodes, pods) {
  if (!nodes.length || !pods.length) return null;
  const active = pods.filter(isActive);
  if (!active.length) return null;
  let reqCpu = 0, reqMem = 0, useCpu = 0, useMem = 0;
  for (const p of active) {
    reqCpu += Number(p.cpuRequest) || 0;
    reqMem += Number(p.memRequest) || 0;
    useCpu += Number(p.rawCpu) || 0;
    useMem += Number(p.rawMem) || 0;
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
  const reqMin = Math.max(req.cpu, req.mem, req['pod-count']);
  const binding = (terms, min) => ['cpu', 'mem', 'pod-count'].filter((k) => terms[k] === min).join(' + ');
  return {
    nodeCount: count,
    activePods: active.length,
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

function plural(n, word) {
  return n + ' ' + word + (n === 1 ? '' : 's');
}

// Pod actions: where they go and what the shell's last message means.

// Namespace and name are one path segment each, whatever they hold.
function podPath(p, action) {
  return '/api/pod/' + encodeURIComponent(p.namespace) + '/' + encodeURIComponent(p.name) +
      (action ? '/' + action : '');
}

function logsPath(p, container) {
  const q = new URLSearchParams({tail: '200'});
  if (container) q.set('container', container);
  return podPath(p, 'logs') + '?' + q;
}

// The shell socket goes to the page's own host, encrypted when the page is.
function shellSocketURL(loc, p, container) {
  const q = new URLSearchParams({ns: p.namespace, pod: p.name});
  if (container) q.set('container', container);
  return (loc.protocol === 'https:' ? 'wss' : 'ws') + '://' + loc.host + '/api/shell?' + q;
}

// The port-forward dialog's fields as typed: the pod port must be a positive number; a
// local port that is empty or not a number is 0, which lets the server pick a free one.
function pfPorts(podText, localText) {
  const podPort = parseInt(String(podText == null ? '' : podText).trim(), 10);
  if (!(podPort > 0)) return {error: 'pod port required'};
  const localPort = parseInt(String(localText == null ? '' : localText).trim(), 10);
  return {podPort, localPort: Number.isNaN(localPort) ? 0 : localPort};
}

const SHELL_EXIT = '__exit__:';

// The server ends every shell with this marker and a reason; the reason goes on a line of
// its own, in yellow brackets. Anything else is terminal output (null here).
function shellExitText(msg) {
  if (!msg.startsWith(SHELL_EXIT)) return null;
  return '\r\n\x1b[33m[' + msg.slice(SHELL_EXIT.length).trim() + ']\x1b[0m\r\n';
}

// ---------------------------------------------------------------------------
// DOM helpers

function $(id) {
  return document.getElementById(id);
}

// el('span', {class: 'x', title: 't'}, 'text', child...) — strings become text nodes.
function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v == null || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'style') e.style.cssText = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else if (v === true) e.setAttribute(k, '');
      else e.setAttribute(k, String(v));
    }
  }
  for (const c of children) {
    if (c == null || c === false) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

function statusLabel(cls, text) {
  return el('span', {class: 'status ' + cls}, el('i', {class: 'dot'}), text);
}

function setMsg(text) {
  const m = $('status-msg');
  if (m) m.textContent = text;
}

async function jget(url) {
  const r = await fetch(url);
  const ct = r.headers.get('content-type') || '';
  const isJson = ct.includes('json');
  if (!r.ok) {
    if (isJson) {
      let body = null;
      try {
        body = await r.json();
      } catch (_) { /* the status says enough */ }
      throw new Error(body && body.error ? body.error : String(r.status));
    }
    const text = await r.text().catch(() => '');
    throw new Error(r.status + ' ' + text);
  }
  return isJson ? r.json() : r.text();
}

function errText(e) {
  return e && e.message ? e.message : String(e);
}

function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (_) { /* storage full or disabled: widths just aren't remembered */ }
}

function isShown(id) {
  const e = $(id);
  return !!e && !e.hidden;
}

// ---------------------------------------------------------------------------
// Text viewer and confirmation box

function openModal(title, body) {
  $('modal-title').textContent = title;
  $('modal-body').textContent = body == null ? '' : String(body);
  $('modal').hidden = false;
  $('modal-body').scrollTop = 0;
}

function closeModal() {
  $('modal').hidden = true;
}

async function copyModal() {
  try {
    await navigator.clipboard.writeText($('modal-body').textContent);
    setMsg('copied');
  } catch (e) {
    setMsg('copy error: ' + errText(e));
  }
}

// The browser's own dialog stays reachable: called without an action, confirm() answers
// like window.confirm does.
const browserConfirm = typeof window !== 'undefined' && window.confirm ?
    window.confirm.bind(window) : () => false;
const confirmBox = {action: null, ok: null, cancel: null};

// Assigned rather than declared: a declaration would be hoisted over the browser's dialog
// before browserConfirm could keep it.
// eslint-disable-next-line no-var
var confirm = function confirm(text, action) {
  if (typeof action !== 'function') return browserConfirm(text);
  detachConfirm();
  $('confirm-text').textContent = text;
  const ok = $('confirm-ok');
  const cancel = $('confirm-cancel');
  confirmBox.action = action;
  confirmBox.ok = () => {
    const act = confirmBox.action;
    hideConfirm();
    act();
  };
  confirmBox.cancel = () => hideConfirm();
  ok.addEventListener('click', confirmBox.ok);
  cancel.addEventListener('click', confirmBox.cancel);
  $('confirm').hidden = false;
  ok.focus();
};

function detachConfirm() {
  if (confirmBox.ok) $('confirm-ok').removeEventListener('click', confirmBox.ok);
  if (confirmBox.cancel) $('confirm-cancel').removeEventListener('click', confirmBox.cancel);
  confirmBox.ok = confirmBox.cancel = confirmBox.action = null;
}

function hideConfirm() {
  detachConfirm();
  $('confirm').hidden = true;
}

// ---------------------------------------------------------------------------
// Namespace picker

function createMultiSelect(root, placeholder, onChange) {
  root.classList.add('ms');
  root.replaceChildren();
  const label = el('span', {class: 'ms-label'}, placeholder);
  const btn = el('button', {type: 'button', class: 'ms-btn'}, label, el('span', {class: 'ms-caret'}, '▾'));
  const filter = el('input', {type: 'text', class: 'ms-filter', placeholder: 'filter namespaces',
    autocomplete: 'off', spellcheck: 'false'});
  const allBox = el('input', {type: 'checkbox', class: 'ms-all'});
  const list = el('div', {class: 'ms-list'});
  const panel = el('div', {class: 'ms-panel', hidden: true},
      filter, el('label', {class: 'ms-opt ms-opt-all'}, allBox, ' all namespaces'), list);
  root.append(btn, panel);

  let options = [];
  const ticked = new Set();

  const value = () => (ticked.size ? options.filter((o) => ticked.has(o)) : null);
  const fire = () => onChange(value());

  function draw() {
    const v = value();
    label.textContent = !v ? placeholder : v.length === 1 ? v[0] : v.length + ' namespaces';
    root.classList.toggle('ms-active', !!v);
    allBox.checked = ticked.size === 0;
    const q = filter.value.toLowerCase();
    const frag = document.createDocumentFragment();
    for (const name of options) {
      if (q && !name.toLowerCase().includes(q)) continue;
      const box = el('input', {type: 'checkbox', value: name});
      box.checked = ticked.has(name);
      frag.append(el('label', {class: 'ms-opt', title: name}, box, ' ' + name));
    }
    list.replaceChildren(frag);
  }

  btn.addEventListener('click', () => {
    panel.hidden = !panel.hidden;
    if (!panel.hidden) {
      draw();
      filter.focus();
    }
  });
  filter.addEventListener('input', draw);
  allBox.addEventListener('change', () => {
    const changed = ticked.size > 0;
    ticked.clear();
    draw();
    if (changed) fire();
  });
  list.addEventListener('change', (e) => {
    const box = e.target;
    if (!(box instanceof HTMLInputElement)) return;
    if (box.checked) ticked.add(box.value);
    else ticked.delete(box.value);
    draw();
    fire();
  });
  document.addEventListener('mousedown', (e) => {
    if (!panel.hidden && !root.contains(e.target)) panel.hidden = true;
  });

  draw();
  return {
    setOptions(names) {
      options = names.slice();
      const offered = new Set(options);
      let dropped = false;
      for (const t of [...ticked]) {
        if (!offered.has(t)) {
          ticked.delete(t);
          dropped = true;
        }
      }
      draw();
      if (dropped) fire();
    },
    clear() {
      ticked.clear();
      draw();
    },
    value,
  };
}

// ---------------------------------------------------------------------------
// Resizable columns

const GRIP_PX = 9;
const MIN_GROW = 48;
const MIN_FILL = 56;
const FIT_PAD = 22;

let measureCtx = null;

function textWidth(text, font) {
  if (!measureCtx) measureCtx = document.createElement('canvas').getContext('2d');
  measureCtx.font = font;
  return measureCtx.measureText(text).width;
}

function makeResizable(table, mode) {
  if (!table || !table.tHead || !table.tHead.rows.length) return;
  const fill = mode === 'fill';
  const ths = [...table.tHead.rows[0].cells];
  let group = table.querySelector('colgroup');
  if (!group || group.children.length !== ths.length) {
    if (group) group.remove();
    group = el('colgroup');
    for (let i = 0; i < ths.length; i++) group.append(el('col'));
    table.prepend(group);
  }
  const cols = [...group.children];
  const wrap = table.parentElement;
  const key = 'brackenfold:cols:' + table.id;
  let widths = null;

  function apply(ws) {
    widths = ws;
    ws.forEach((w, i) => { cols[i].style.width = w + 'px'; });
    table.style.width = ws.reduce((a, b) => a + b, 0) + 'px';
  }

  // Percent widths become pixels the first time the user touches a column.
  function freeze() {
    if (!widths) apply(ths.map((th) => Math.max(1, Math.round(th.getBoundingClientRect().width))));
  }

  function save() {
    storageSet(key, JSON.stringify(widths.map((w) => Math.round(w))));
  }

  function fitToWrap() {
    if (!fill || !widths) return;
    const target = Math.floor(wrap.clientWidth);
    if (target <= 0) return;
    const sum = widths.reduce((a, b) => a + b, 0);
    if (sum === target) return;
    const scaled = widths.map((w) => Math.max(1, Math.floor((w * target) / sum)));
    const rest = target - scaled.reduce((a, b) => a + b, 0);
    scaled[scaled.length - 1] = Math.max(1, scaled[scaled.length - 1] + rest);
    apply(scaled);
  }

  function widestContent(i) {
    const th = ths[i];
    let w = textWidth(th.textContent, getComputedStyle(th).font);
    const sample = table.tBodies[0] && table.tBodies[0].querySelector('tr:not(.spacer) td');
    const font = getComputedStyle(sample || table).font;
    const texts = typeof table.cellTexts === 'function' ? table.cellTexts(i) :
        [...table.querySelectorAll('tbody tr')].map((r) => (r.cells[i] ? r.cells[i].textContent : ''));
    for (const t of texts) w = Math.max(w, textWidth(t, font));
    return Math.ceil(w) + FIT_PAD;
  }

  ths.forEach((th, i) => {
    if (fill && i === ths.length - 1) return;
    const grip = el('span', {class: 'col-grip', title: 'drag to resize · double-click to fit'});
    grip.style.width = GRIP_PX + 'px';
    th.append(grip);
    grip.addEventListener('click', (e) => e.stopPropagation());
    grip.addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      e.stopPropagation();
      freeze();
      const startX = e.clientX;
      const start = widths.slice();
      document.body.classList.add('col-dragging');
      const move = (ev) => {
        const dx = ev.clientX - startX;
        const ws = start.slice();
        if (fill) {
          const pair = start[i] + start[i + 1];
          const a = Math.min(Math.max(start[i] + dx, MIN_FILL), Math.max(MIN_FILL, pair - MIN_FILL));
          ws[i] = a;
          ws[i + 1] = pair - a;
        } else {
          ws[i] = Math.max(MIN_GROW, start[i] + dx);
        }
        apply(ws);
      };
      const up = () => {
        document.removeEventListener('mousemove', move);
        document.removeEventListener('mouseup', up);
        document.body.classList.remove('col-dragging');
        save();
      };
      document.addEventListener('mousemove', move);
      document.addEventListener('mouseup', up);
    });
    grip.addEventListener('dblclick', (e) => {
      e.preventDefault();
      e.stopPropagation();
      freeze();
      const ws = widths.slice();
      const fit = widestContent(i);
      if (fill) {
        const pair = ws[i] + ws[i + 1];
        const a = Math.min(Math.max(fit, MIN_FILL), Math.max(MIN_FILL, pair - MIN_FILL));
        ws[i] = a;
        ws[i + 1] = pair - a;
      } else {
        ws[i] = Math.max(MIN_GROW, fit);
      }
      apply(ws);
      save();
    });
  });

  const saved = parseSavedWidths(storageGet(key), ths.length);
  if (saved) apply(saved);
  if (fill) {
    if (!widths) {
      // Fill tables start from their header proportions once they have a size.
      const init = () => {
        if (!widths && wrap.clientWidth > 0) freeze();
        fitToWrap();
      };
      new ResizeObserver(init).observe(wrap);
    } else {
      new ResizeObserver(fitToWrap).observe(wrap);
    }
  }
}

// A stored list is used only when it matches the table; anything unreadable is ignored.
function parseSavedWidths(raw, count) {
  if (!raw) return null;
  let v;
  try {
    v = JSON.parse(raw);
  } catch (_) {
    return null;
  }
  if (!Array.isArray(v) || v.length !== count) return null;
  if (!v.every((w) => typeof w === 'number' && Number.isFinite(w) && w > 0)) return null;
  return v.map((w) => Math.round(w));
}

// ---------------------------------------------------------------------------
// Windowed table body: only the rows in view are in the DOM, so five thousand pods redraw
// (and filter on every keystroke) in a few milliseconds.

const ROW_H = 26;
const OVERSCAN = 8;

function createRowTable(table, columns, opts) {
  const wrap = table.parentElement;
  const tbody = table.tBodies[0];
  const vt = {rows: [], selected: -1, rowH: ROW_H, frame: 0};

  table.cellTexts = (i) => vt.rows.map((r) => columns[i].text(r));

  function spacer(h) {
    const td = el('td', {colspan: columns.length});
    td.style.height = h + 'px';
    return el('tr', {class: 'spacer', 'aria-hidden': 'true'}, td);
  }

  function buildRow(r, i) {
    const tr = document.createElement('tr');
    tr.dataset.idx = i;
    if (i % 2 === 1) tr.className = 'even';
    if (i === vt.selected) tr.classList.add('selected');
    for (const c of columns) {
      const td = document.createElement('td');
      if (c.cls) td.className = c.cls;
      if (c.render) c.render(td, r);
      else td.textContent = c.text(r);
      if (c.title) {
        const t = c.title(r);
        if (t) td.title = t;
      }
      tr.append(td);
    }
    return tr;
  }

  function draw() {
    vt.frame = 0;
    const n = vt.rows.length;
    const head = table.tHead ? table.tHead.offsetHeight : 0;
    const view = wrap.clientHeight || 800;
    const top = Math.max(0, wrap.scrollTop - head);
    const first = Math.max(0, Math.floor(top / vt.rowH) - OVERSCAN);
    const last = Math.min(n, Math.ceil((top + view) / vt.rowH) + OVERSCAN);
    const frag = document.createDocumentFragment();
    if (first > 0) frag.append(spacer(first * vt.rowH));
    for (let i = first; i < last; i++) frag.append(buildRow(vt.rows[i], i));
    if (last < n) frag.append(spacer((n - last) * vt.rowH));
    tbody.replaceChildren(frag);
    // The stylesheet decides the row height; learn it once from the first drawn row (a
    // layout read on every draw would cost more than the draw).
    if (!vt.measured && wrap.clientHeight) {
      const sample = tbody.querySelector('tr:not(.spacer)');
      const h = sample ? sample.getBoundingClientRect().height : 0;
      if (h > 0) {
        vt.measured = true;
        if (Math.abs(h - vt.rowH) > 0.5) {
          vt.rowH = h;
          draw();
        }
      }
    }
  }

  wrap.addEventListener('scroll', () => {
    if (!vt.frame) vt.frame = requestAnimationFrame(draw);
  }, {passive: true});

  vt.setRows = (rows, selected) => {
    vt.rows = rows;
    vt.selected = selected == null ? -1 : selected;
    if (vt.frame) cancelAnimationFrame(vt.frame);
    draw();
  };
  vt.redraw = () => draw();
  vt.scrollToRow = (i) => {
    if (i < 0 || !wrap.clientHeight) return;
    const head = table.tHead ? table.tHead.offsetHeight : 0;
    const rowTop = i * vt.rowH;
    const visible = wrap.clientHeight - head;
    if (rowTop < wrap.scrollTop) wrap.scrollTop = rowTop;
    else if (rowTop + vt.rowH > wrap.scrollTop + visible) wrap.scrollTop = rowTop + vt.rowH - visible;
    draw();
  };
  vt.rowIndexAt = (target) => {
    const tr = target.closest('tr');
    if (!tr || !tbody.contains(tr) || tr.classList.contains('spacer')) return -1;
    return Number(tr.dataset.idx);
  };
  vt.tbody = tbody;
  return vt;
}

// ---------------------------------------------------------------------------
// Pods view

const POD_COLUMNS = [
  {text: (p) => p.namespace, title: (p) => p.namespace},
  {text: (p) => p.name, title: (p) => p.name},
  {text: (p) => p.ready},
  {text: (p) => p.status || '', render: (td, p) => td.append(statusLabel(statusClass(p), p.status || ''))},
  {text: (p) => String(p.restarts), cls: 'num'},
  {text: (p) => p.cpuUsage, cls: 'num'},
  {text: (p) => p.memUsage, cls: 'num'},
  {text: (p) => p.age},
  {text: (p) => p.nodeName || '-', title: (p) => p.nodeName},
  {text: (p) => p.message, title: (p) => p.message},
];

let podTable = null;
let jobTable = null;

function selectedPod() {
  return state.selected >= 0 ? state.filtered[state.selected] || null : null;
}

function renderPods() {
  state.filtered = filterPods(state.pods, {
    ns: state.nsSelected, issuesOnly: state.issuesOnly, hideCron: state.hideCron,
    search: state.search, sort: state.sort,
  });
  state.selected = clampSelection(state.selected, state.filtered.length);
  $('pod-count').textContent = state.filtered.length + ' pods';
  for (const b of document.querySelectorAll('#view-pods .sort-btn')) {
    b.classList.toggle('active', b.dataset.sort === state.sort);
  }
  if (podTable) podTable.setRows(state.filtered, state.selected);
}

function selectPod(i) {
  state.selected = i;
  renderPods();
  if (podTable) podTable.scrollToRow(state.selected);
}

// ---------------------------------------------------------------------------
// Jobs view

const JOB_COLUMNS = [
  {text: (j) => j.namespace, title: (j) => j.namespace},
  {text: (j) => j.name, title: (j) => j.name},
  {text: (j) => j.completions},
  {text: (j) => j.status || '', render: (td, j) => td.append(statusLabel(jobStatusClass(j.status), j.status || ''))},
  {text: (j) => j.duration},
  {
    text: (j) => fmtDuration(j.deadline),
    title: (j) => (j.deadline ? 'time budget: ' + fmtDuration(j.deadline) : 'no deadline set'),
  },
  {text: (j) => j.age},
  {text: jobOwnerText, title: jobOwnerText},
  {text: (j) => j.message || '', title: (j) => j.message || ''},
];

function renderJobs() {
  const rows = filterJobs(state.jobs, {
    ns: state.jobNsSel, allRuns: state.jobAllRuns, failedOnly: state.jobFailedOnly,
    search: state.jobSearch,
  });
  $('job-count').textContent = jobCountText(rows.length, state.jobAllRuns);
  if (jobTable) jobTable.setRows(rows, -1);
}

// ---------------------------------------------------------------------------
// Nodes view

const collatorName = (a, b) => collator.compare(a.name, b.name);

function nodeBar(p) {
  const fill = el('div', {class: 'bar-fill ' + (p == null ? '' : barClass(p))});
  fill.style.width = (p == null ? 0 : Math.min(100, Math.max(0, p))) + '%';
  return el('div', {class: 'bar'}, fill);
}

function fmtPct0(p) {
  return p == null ? 'n/a' : Math.round(p) + '%';
}

function nodeRow(label, p, figures, noBarText) {
  return el('div', {class: 'node-row'},
      el('span', {class: 'node-row-label'}, label),
      noBarText ? el('span', {class: 'bar-na'}, noBarText) : nodeBar(p),
      el('span', {class: 'node-row-pct num ' + (p == null ? 'dim' : '')}, noBarText ? '-' : fmtPct0(p)),
      el('span', {class: 'node-row-fig num'}, figures));
}

function nodeCard(n) {
  const cp = isControlPlane(n);
  const role = cp ?
      el('span', {class: 'node-role cp', title: 'control-plane node'}, '◆ ' + n.role) :
      el('span', {class: 'node-role'}, n.role);
  const head = el('div', {class: 'node-head'},
      el('span', {class: 'node-name', title: n.name}, n.name),
      el('span', {class: 'tb-spacer'}),
      role,
      el('span', {class: n.ready ? 'c-green' : 'c-red'}, n.ready ? 'Ready' : 'NotReady'),
      el('span', {class: 'dim'}, n.age),
      el('span', {class: 'dim num'}, (n.podCount || 0) + '/' + (n.podLimit || 0) + ' pods'));
  const rows = [
    nodeRow('CPU', pct(n.cpuUsed, n.cpuCap), fmtCpu(n.cpuUsed) + ' / ' + fmtCpu(n.cpuCap)),
    nodeRow('MEM', pct(n.memUsed, n.memCap), fmtBytes(n.memUsed) + ' / ' + fmtBytes(n.memCap)),
  ];
  if (n.ephHasUsed) {
    rows.push(nodeRow('EPH', pct(n.ephUsed, (n.ephUsed || 0) + (n.ephAvail || 0)),
        fmtBytes(n.ephUsed) + ' / ' + fmtBytes(n.ephCap)));
  } else {
    rows.push(nodeRow('EPH', null, fmtBytes(n.ephCap) + ' cap', 'live usage n/a'));
  }
  return el('div', {class: 'card node-card' + (cp ? ' cp' : '')}, head, ...rows);
}

function tile(value, unit, label, sub, cls) {
  return el('div', {class: 'tile'},
      el('div', {class: 'tile-val num ' + (cls || '')}, value, unit ? el('span', {class: 'tile-unit'}, unit) : null),
      el('div', {class: 'tile-label'}, label),
      el('div', {class: 'tile-sub num'}, sub));
}

function pctTile(used, cap, label, fmt) {
  const p = pct(used, cap);
  return tile(p == null ? '-' : String(Math.round(p)), p == null ? '' : '%', label,
      fmt(used) + ' / ' + fmt(cap), p == null ? '' : usageClass(p));
}

function renderNodes() {
  const nodes = state.nodes;
  const t = clusterTotals(nodes);
  $('node-summary').textContent = !nodes.length ? 'no nodes' :
      nodes.length + ' nodes · cpu ' + fmtCpu(t.cpuUsed) + '/' + fmtCpu(t.cpuCap) +
      ' · mem ' + fmtBytes(t.memUsed) + '/' + fmtBytes(t.memCap);

  const tiles = [];
  if (nodes.length) {
    let readyLine = t.ready + '/' + t.count + ' ready';
    if (t.controlPlane) readyLine += ' · ' + t.controlPlane + ' control-plane';
    tiles.push(tile(String(t.count), '', 'nodes', readyLine));
    tiles.push(pctTile(t.cpuUsed, t.cpuCap, 'cpu used', fmtCpu));
    tiles.push(pctTile(t.memUsed, t.memCap, 'memory used', fmtBytes));
    tiles.push(tile(String(t.podCount), '', 'pods', t.podCount + ' / ' + t.podLimit + ' slots'));
    if (t.ephKnown) tiles.push(pctTile(t.ephUsed, t.ephCap, 'storage used', fmtBytes));
    else tiles.push(tile(fmtBytes(t.ephCap), '', 'storage', 'capacity'));
  }
  $('node-stats').replaceChildren(...tiles);

  const sorted = nodes.slice().sort((a, b) => (isControlPlane(b) - isControlPlane(a)) || collatorName(a, b));
  $('node-list').replaceChildren(...sorted.map(nodeCard));
  renderConsolidation();
}

function capBar(label, value, max, tone, note) {
  const fill = el('div', {class: 'cap-fill tone-' + tone});
  fill.style.width = Math.min(100, (value / max) * 100) + '%';
  return el('div', {class: 'cap-bar'},
      el('span', {class: 'cap-bar-label'}, label),
      el('div', {class: 'cap-track'}, fill),
      el('span', {class: 'cap-bar-val num c-' + tone}, String(value)),
      el('span', {class: 'cap-bar-note dim'}, note || ''));
}

function renderConsolidation() {
  const card = $('consolidation-card');
  const nodes = state.nodes;
  const pods = state.pods;
  const active = pods.filter(isActive);
  if (!nodes.length || !pods.length || !active.length) {
    card.hidden = true;
    card.replaceChildren();
    return;
  }
  card.hidden = false;
  const chevron = el('span', {class: 'chevron'}, '▾');
  const head = el('div', {class: 'cap-head', tabindex: '0', role: 'button',
    'aria-expanded': String(!state.consolidationCollapsed)},
  chevron, el('span', {class: 'cap-title'}, 'capacity analysis'));
  const toggle = () => {
    state.consolidationCollapsed = !state.consolidationCollapsed;
    renderConsolidation();
  };
  head.addEventListener('click', toggle);
  head.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      toggle();
    }
  });
  card.classList.toggle('collapsed', state.consolidationCollapsed);

  if (!state.capReady) {
    head.append(el('span', {class: 'tb-spacer'}), el('span', {class: 'badge dim'}, 'analyzing…'));
    const body = el('div', {class: 'cap-body cap-wait'}, el('span', {class: 'spinner'}),
        'analyzing capacity across ' + nodes.length + (nodes.length === 1 ? ' node' : ' nodes') +
        ' and ' + active.length + ' pods…');
    card.replaceChildren(head, state.consolidationCollapsed ? '' : body);
    return;
  }

  const plan = capacityPlan(nodes, pods);
  const max = plan.barMax;
  const body = el('div', {class: 'cap-body'});
  let badge;
  if (plan.removableNow <= 0 && plan.removableIdeal <= 0) {
    badge = el('span', {class: 'badge badge-green'}, 'at floor');
    body.append(
        capBar('current', plan.nodeCount, max, 'green'),
        capBar('needed', plan.reqMin, max, 'green', 'binding: ' + plan.reqBinding),
        el('div', {class: 'cap-note'},
            'Running at the minimum node count these workloads fit on - nothing to consolidate.'));
  } else {
    const now = plan.removableNow > 0;
    badge = now ?
        el('span', {class: 'badge badge-yellow'},
            plan.removableNow + (plan.removableNow === 1 ? ' node' : ' nodes') + ' removable') :
        el('span', {class: 'badge badge-green'}, 'right-size to shrink');
    body.append(
        capBar('current', plan.nodeCount, max, 'yellow'),
        capBar('needed now', plan.reqMin, max, now ? 'green' : 'red',
            'by requests · binding: ' + plan.reqBinding));
    if (plan.liveMin < plan.reqMin) {
      body.append(capBar('after right-sizing', plan.liveMin, max, 'green',
          'by live usage +' + Math.round((CAP_HEADROOM - 1) * 100) + '% · ' + plan.liveBinding));
    }
    const verdict = now ?
        el('div', {class: 'cap-verdict c-green'},
            plan.nodeCount + ' nodes running, ' + plan.reqMin + ' needed for current reservations - ',
            el('b', null, plan.removableNow + (plan.removableNow === 1 ? ' node' : ' nodes') + ' can be drained now'),
            '.') :
        el('div', {class: 'cap-verdict c-yellow'},
            'All ' + plan.nodeCount + ' nodes are pinned by ', el('b', null, 'requests'),
            ', but live usage fits on ' + plan.liveMin + '. Right-size over-requested pods to free ',
            el('b', null, plan.removableIdeal + (plan.removableIdeal === 1 ? ' node' : ' nodes')), '.');
    body.append(verdict, el('div', {class: 'cap-note dim'},
        'Scheduler is holding ', el('b', null, fmtCpu(plan.idleCpu)), ' cpu and ',
        el('b', null, fmtBytes(plan.idleMem)),
        " mem that pods reserved but aren't using - that's what keeps the extra capacity alive."));
  }
  head.append(el('span', {class: 'tb-spacer'}), badge);
  card.replaceChildren(head, state.consolidationCollapsed ? '' : body);
}

// Entering the view restarts the pause before the analysis shows.
function restartCapacityDelay() {
  state.capReady = false;
  if (state.capTimer) clearTimeout(state.capTimer);
  renderConsolidation();
  state.capTimer = setTimeout(() => {
    state.capTimer = null;
    state.capReady = true;
    renderConsolidation();
  }, 2500);
}

// ---------------------------------------------------------------------------
// Header figures

function figure(id, used, cap, fmt) {
  const box = $(id);
  const p = pct(used, cap);
  const pctEl = p == null ? el('span', {class: 'fig-pct'}, '-') :
      el('span', {class: 'fig-pct ' + headerPctClass(p)}, Math.round(p) + '%');
  box.replaceChildren(fmt(used) + ' / ' + fmt(cap), el('span', {class: 'fig-sep'}, ' · '), pctEl);
}

function renderHeader() {
  $('s-pods').textContent = String(state.pods.length);
  const s = state.stats;
  if (!s) {
    for (const id of ['s-nodes', 's-cpu', 's-mem']) $(id).textContent = '-';
    return;
  }
  $('s-nodes').textContent = String(s.nodeCount);
  figure('s-cpu', s.totalCpuUsage, s.totalCpuCap, fmtCpu);
  figure('s-mem', s.totalMemUsage, s.totalMemCap, fmtBytes);
}

// ---------------------------------------------------------------------------
// Refresh loop

function fillNamespaceControls() {
  const rsSel = $('rs-ns-select');
  if (rsSel) {
    const keep = state.namespaces.includes(rsSel.value) ? rsSel.value : 'ALL';
    rsSel.replaceChildren(...state.namespaces.map((n) => el('option', {value: n}, n)));
    rsSel.value = keep;
    state.rsNs = keep;
  }
  const names = state.namespaces.slice(1);
  if (state.podNsMs) state.podNsMs.setOptions(names);
  if (state.jobNsMs) state.jobNsMs.setOptions(names);
}

// Views added later hook in here: called on every refresh, visible or not.
const refreshHooks = [];

async function refresh() {
  $('refresh-meta').textContent = 'refresh: loading';
  const optional = (url, empty) => jget(url).catch(() => empty);
  try {
    const [pods, stats, nodes, namespaces, jobs] = await Promise.all([
      jget('/api/pods'),
      optional('/api/stats', null),
      optional('/api/nodes', []),
      optional('/api/namespaces', []),
      optional('/api/jobs', []),
    ]);
    state.pods = Array.isArray(pods) ? pods : [];
    state.stats = stats && typeof stats === 'object' ? stats : null;
    state.nodes = Array.isArray(nodes) ? nodes : [];
    state.namespaces = ['ALL'].concat(Array.isArray(namespaces) ? namespaces : []);
    state.jobs = Array.isArray(jobs) ? jobs : [];
    fillNamespaceControls();
    renderHeader();
    renderPods();
    renderJobs();
    renderNodes();
    for (const hook of refreshHooks) hook();
    $('refresh-meta').textContent = 'refresh: ' + new Date().toLocaleTimeString();
  } catch (e) {
    $('refresh-meta').textContent = 'refresh: error';
    setMsg('error: ' + errText(e));
  }
}

// ---------------------------------------------------------------------------
// Port-forward bar

async function pollPf() {
  try {
    const list = await jget('/api/portforward');
    state.pfs = Array.isArray(list) ? list : [];
  } catch (_) {
    state.pfs = [];
  }
  renderPfBar();
}

function renderPfBar() {
  const bar = $('pf-bar');
  if (!state.pfs.length) {
    bar.hidden = true;
    bar.replaceChildren();
    return;
  }
  const chips = state.pfs.map((f) => el('span', {class: 'pf-chip'},
      el('a', {href: 'http://127.0.0.1:' + f.localPort + '/', target: '_blank', rel: 'noopener'}, ':' + f.localPort),
      el('span', {class: 'dim'}, '→ ' + f.namespace + '/' + f.pod + ':' + f.podPort),
      el('button', {type: 'button', class: 'pf-stop', title: 'stop', onclick: () => stopPf(f.id)}, '×')));
  bar.replaceChildren(el('span', {class: 'pf-label'}, 'port-forwards'), ...chips);
  bar.hidden = false;
}

async function stopPf(id) {
  try {
    await fetch('/api/portforward/' + encodeURIComponent(id), {method: 'DELETE'});
    setMsg('port-forward stopped');
  } catch (e) {
    setMsg('stop error: ' + errText(e));
    return;
  }
  pollPf();
}

// ---------------------------------------------------------------------------
// Kubeconfig contexts

async function loadContexts() {
  try {
    const r = await jget('/api/contexts');
    state.contexts = Array.isArray(r.contexts) ? r.contexts : [];
    state.currentCtx = r.current || '';
    $('ctx-status').textContent = '';
  } catch (e) {
    $('ctx-status').textContent = 'ctx err';
    setMsg('contexts: ' + errText(e));
  }
  renderContexts();
}

function renderContexts() {
  const sel = $('ctx-select');
  if (!state.contexts.length) {
    sel.replaceChildren(el('option', {value: '', disabled: true, selected: true}, '(none)'));
    sel.disabled = false;
  } else {
    sel.replaceChildren(...state.contexts.map((c) => el('option', {value: c}, c)));
    sel.value = state.currentCtx;
    sel.disabled = state.ctxSwitching;
  }
  if (state.ctxSwitching) $('ctx-status').textContent = 'switching...';
  else if ($('ctx-status').textContent === 'switching...') $('ctx-status').textContent = '';
}

// Everything that belongs to the old cluster goes; searches, boxes and sort stay.
function resetClusterState() {
  state.pods = [];
  state.nodes = [];
  state.stats = null;
  state.namespaces = ['ALL'];
  state.nsSelected = null;
  state.jobNsSel = null;
  if (state.podNsMs) state.podNsMs.clear();
  if (state.jobNsMs) state.jobNsMs.clear();
  state.rsNs = 'ALL';
  const rsSel = $('rs-ns-select');
  if (rsSel) rsSel.value = 'ALL';
  state.rs = null;
  state.selected = -1;
  state.costs = [];
  state.costServices = [];
  state.chat = {history: [], busy: false, pod: null, provider: state.chat.provider};
}

async function switchContext(name) {
  if (!name || name === state.currentCtx) return;
  state.ctxSwitching = true;
  renderContexts();
  setMsg('switching to ' + name + '...');
  try {
    const r = await fetch('/api/contexts/switch', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({context: name}),
    });
    let body = {};
    try {
      body = (await r.json()) || {};
    } catch (_) {
      body = {};
    }
    if (!r.ok) throw new Error(body.error || String(r.status));
    state.currentCtx = body.current || name;
    setMsg(body.warning ? 'warning: ' + body.warning : 'context: ' + state.currentCtx);
    resetClusterState();
    refresh();
    pollPf();
  } catch (e) {
    setMsg('context switch failed: ' + errText(e));
    await loadContexts();
  } finally {
    state.ctxSwitching = false;
    renderContexts();
  }
}

// ---------------------------------------------------------------------------
// Views

const VIEW_KEYS = {1: 'pods', 2: 'nodes', 3: 'rightsizing', 4: 'finops', 5: 'gemini'};

// Views added later register their entry actions here.
const viewEntry = {
  nodes: restartCapacityDelay,
  pods: () => podTable && podTable.redraw(),
  jobs: () => jobTable && jobTable.redraw(),
};

function switchView(name) {
  if (!$('view-' + name)) return;
  state.view = name;
  for (const s of document.querySelectorAll('#main > .view')) s.hidden = s.id !== 'view-' + name;
  for (const a of document.querySelectorAll('.nav-link')) a.classList.toggle('active', a.dataset.view === name);
  const entry = viewEntry[name];
  if (entry) entry();
}

// Pod actions are supplied by the action panels; a key without one does nothing.
const podActions = {};
const POD_ACTION_KEYS = {l: 'logs', y: 'yaml', d: 'diagnose', x: 'delete', s: 'shell', f: 'portForward'};

function askAiAbout(pod) {
  if (typeof window.geminiForPod === 'function') window.geminiForPod(pod);
  else switchView('gemini');
}

async function loadSreConfig() {
  let cfg = null;
  try {
    cfg = await jget('/api/sre/config');
  } catch (_) {
    cfg = null;
  }
  state.sreConfig = cfg;
  const on = !!(cfg && cfg.configured === true);
  for (const a of document.querySelectorAll('.nav-sre')) a.hidden = !on;
}

// ---------------------------------------------------------------------------
// Pod actions: text views, delete, container picker, shell, port-forward dialog

// An action answer read as JSON; a body that isn't JSON reads as an empty object so that
// the status still tells what happened.
async function answerJson(r) {
  try {
    return (await r.json()) || {};
  } catch (_) {
    return {};
  }
}

async function showPodText(what, url, title, emptyText, doneMsg) {
  try {
    const body = await jget(url);
    const text = body == null ? '' : String(body);
    openModal(title, text === '' && emptyText != null ? emptyText : text);
    setMsg(doneMsg);
  } catch (e) {
    setMsg(what + ' error: ' + errText(e));
  }
}

function podLogs(pod) {
  pickContainer(pod, (container) => {
    const label = pod.name + (container ? '/' + container : '');
    setMsg('fetching logs for ' + label + '…');
    const title = 'logs · ' + pod.namespace + '/' + pod.name + (container ? ' · ' + container : '');
    return showPodText('logs', logsPath(pod, container), title, '(empty)', 'logs · ' + label);
  });
}

function podYaml(pod) {
  setMsg('fetching yaml for ' + pod.name + '…');
  return showPodText('yaml', podPath(pod, 'yaml'), 'yaml · ' + pod.namespace + '/' + pod.name,
      '(empty)', 'yaml · ' + pod.name);
}

function podDiagnose(pod) {
  setMsg('diagnosing ' + pod.name + '…');
  return showPodText('diagnose', podPath(pod, 'diagnose'),
      'diagnose · ' + pod.namespace + '/' + pod.name, null, 'diagnose · ' + pod.name);
}

function podDelete(pod) {
  confirm('Delete pod ' + pod.namespace + '/' + pod.name + '?', async () => {
    try {
      const r = await fetch(podPath(pod), {method: 'DELETE'});
      const body = await answerJson(r);
      if (!r.ok) throw new Error(body.error || String(r.status));
      setMsg('deleted ' + pod.name);
      refresh();
    } catch (e) {
      setMsg('delete error: ' + errText(e));
    }
  });
}

// The insides of the three panels are made the first time each one opens; until then
// the page holds only their empty dialog boxes.
function panelBox(id) {
  const box = document.querySelector('#' + id + ' .dialog');
  if (box.dataset.built) return box;
  box.dataset.built = '1';
  const backdrop = $(id);
  if (id === 'container-modal') {
    box.classList.add('picker');
    box.append(
        el('div', {class: 'dialog-head'}, el('span', {id: 'container-title', class: 'dialog-title'})),
        el('div', {id: 'container-list', class: 'picker-list'}),
        el('div', {class: 'dialog-actions'},
            el('button', {type: 'button', id: 'container-cancel', onclick: () => hideDialog(id)}, 'cancel')));
    backdrop.addEventListener('click', (e) => {
      if (e.target === backdrop) hideDialog(id);
    });
  } else if (id === 'shell-modal') {
    box.classList.add('shell-box');
    box.append(
        el('div', {class: 'dialog-head'},
            el('span', {id: 'shell-title', class: 'dialog-title'}),
            el('span', {id: 'shell-status', class: 'shell-status'}),
            el('span', {class: 'tb-spacer'}),
            el('button', {type: 'button', id: 'shell-close', onclick: closeShell}, 'close')),
        el('div', {id: 'shell-term', class: 'shell-term'}));
    backdrop.addEventListener('click', (e) => {
      if (e.target === backdrop) closeShell();
    });
  } else if (id === 'pf-modal') {
    box.classList.add('pf-box');
    const field = (label, input) => el('label', {class: 'field'}, el('span', {class: 'field-label'}, label), input);
    box.append(
        el('div', {class: 'dialog-head'}, el('span', {id: 'pf-title', class: 'dialog-title'})),
        el('div', {class: 'pf-form'},
            field('pod port', el('input', {type: 'text', id: 'pf-pod-port', inputmode: 'numeric',
              autocomplete: 'off', spellcheck: 'false', placeholder: 'e.g. 8080'})),
            field('local port', el('input', {type: 'text', id: 'pf-local-port', inputmode: 'numeric',
              autocomplete: 'off', spellcheck: 'false', placeholder: 'auto'})),
            field('container', el('select', {id: 'pf-container'})),
            el('div', {id: 'pf-err', class: 'err-line', role: 'alert'})),
        el('div', {class: 'dialog-actions'},
            el('button', {type: 'button', id: 'pf-cancel', onclick: () => hideDialog(id)}, 'cancel'),
            el('button', {type: 'button', id: 'pf-start', class: 'primary', onclick: startPf}, 'start')));
    backdrop.addEventListener('click', (e) => {
      if (e.target === backdrop) hideDialog(id);
    });
  }
  return box;
}

// Pods with one container (or none listed) go straight on; others ask which one.
function pickContainer(pod, next) {
  const names = Array.isArray(pod.containers) ? pod.containers : [];
  if (names.length <= 1) {
    next(names.length ? names[0] : '');
    return;
  }
  panelBox('container-modal');
  $('container-title').textContent = 'select container · ' + pod.namespace + '/' + pod.name;
  $('container-list').replaceChildren(...names.map((name) => el('button', {
    type: 'button',
    class: 'picker-item',
    onclick: () => {
      hideDialog('container-modal');
      next(name);
    },
  }, name)));
  $('container-modal').hidden = false;
  $('container-list').firstChild.focus();
}

// ---- shell panel

function setShellStatus(text) {
  const s = $('shell-status');
  s.textContent = text;
  s.className = 'shell-status shell-' + text.split(' ')[0];
}

function openShell(pod, container) {
  closeShell();
  panelBox('shell-modal');
  $('shell-title').textContent = 'shell · ' + pod.namespace + '/' + pod.name + (container ? ' · ' + container : '');
  setShellStatus('connecting');
  $('shell-modal').hidden = false;
  const area = $('shell-term');
  area.replaceChildren();
  if (typeof window.Terminal !== 'function') {
    setShellStatus('xterm not loaded (check network)');
    return;
  }

  const term = new window.Terminal({
    cursorBlink: true,
    fontSize: 13,
    fontFamily: '"SF Mono", Menlo, Consolas, monospace',
    theme: {background: '#000000', foreground: '#d8dde2', cursor: '#d8dde2'},
    convertEol: true,
  });
  const fit = window.FitAddon && typeof window.FitAddon.FitAddon === 'function' ? new window.FitAddon.FitAddon() : null;
  if (fit) term.loadAddon(fit);
  term.open(area);
  if (fit) fit.fit();

  const ws = new WebSocket(shellSocketURL(window.location, pod, container));
  ws.binaryType = 'arraybuffer';
  // One decoder per socket: a character split over two binary messages still comes out whole.
  const decoder = new TextDecoder();
  const shell = {ws, term, onResize: null};
  // A socket that was replaced by a newer shell still reports its close; it must not
  // touch the panel that now belongs to the new one.
  const current = () => state.shell === shell;
  const sendResize = () => {
    if (ws.readyState === WebSocket.OPEN) ws.send('1:' + JSON.stringify({cols: term.cols, rows: term.rows}));
  };

  ws.onopen = () => {
    if (!current()) return;
    setShellStatus('connected');
    sendResize();
    term.focus();
  };
  ws.onmessage = (ev) => {
    if (!current()) return;
    const text = typeof ev.data === 'string' ? ev.data : decoder.decode(new Uint8Array(ev.data), {stream: true});
    const exit = shellExitText(text);
    if (exit == null) {
      term.write(text);
      return;
    }
    term.write(exit);
    setShellStatus('closed');
  };
  ws.onclose = () => {
    if (current()) setShellStatus('closed');
  };
  ws.onerror = () => {
    if (current()) setShellStatus('error');
  };
  term.onData((data) => {
    if (ws.readyState === WebSocket.OPEN) ws.send('0:' + data);
  });
  shell.onResize = () => {
    if (fit) fit.fit();
    sendResize();
  };
  window.addEventListener('resize', shell.onResize);
  state.shell = shell;
}

// Closing the socket is what ends the remote shell: the server sees its input end.
function closeShell() {
  const shell = state.shell;
  if (shell) {
    state.shell = null;
    try {
      shell.ws.close();
    } catch (_) { /* already closing */ }
    try {
      shell.term.dispose();
    } catch (_) { /* already gone */ }
    window.removeEventListener('resize', shell.onResize);
    $('shell-term').replaceChildren();
  }
  hideDialog('shell-modal');
}

// ---- port-forward dialog

function openPfDialog(pod) {
  panelBox('pf-modal');
  state.pfPod = pod;
  $('pf-title').textContent = 'port-forward · ' + pod.namespace + '/' + pod.name;
  $('pf-pod-port').value = '';
  $('pf-local-port').value = '';
  $('pf-err').textContent = '';
  const names = Array.isArray(pod.containers) ? pod.containers : [];
  $('pf-container').replaceChildren(...names.map((n) => el('option', {value: n}, n)));
  $('pf-modal').hidden = false;
  // Focus after the key that opened the dialog is done, or its f lands in the field.
  setTimeout(() => {
    if (!$('pf-modal').hidden) $('pf-pod-port').focus();
  }, 0);
}

async function startPf() {
  const pod = state.pfPod;
  const btn = $('pf-start');
  if (!pod || btn.disabled) return;
  const ports = pfPorts($('pf-pod-port').value, $('pf-local-port').value);
  if (ports.error) {
    $('pf-err').textContent = ports.error;
    return;
  }
  // One start at a time: a second Enter while the first is on its way would start a twin.
  btn.disabled = true;
  $('pf-err').textContent = '';
  try {
    const r = await fetch('/api/portforward', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({namespace: pod.namespace, pod: pod.name, podPort: ports.podPort, localPort: ports.localPort}),
    });
    const body = await answerJson(r);
    if (!r.ok) throw new Error(body.error || String(r.status));
    hideDialog('pf-modal');
    setMsg('port-forward ' + body.localPort + ' → ' + pod.name + ':' + ports.podPort);
    pollPf();
  } catch (e) {
    $('pf-err').textContent = errText(e);
  } finally {
    btn.disabled = false;
  }
}

// ---- AI hand-over

function geminiForPod(pod) {
  state.chat.pod = pod || null;
  switchView('gemini');
  if (typeof window.renderGemini === 'function') window.renderGemini();
  const input = $('gemini-input');
  if (input) input.focus();
}

Object.assign(podActions, {
  logs: podLogs,
  yaml: podYaml,
  diagnose: podDiagnose,
  delete: podDelete,
  shell: (pod) => pickContainer(pod, (container) => openShell(pod, container)),
  portForward: openPfDialog,
});

// ---------------------------------------------------------------------------
// Keyboard

function isTypingTarget(t) {
  if (!t || !t.tagName) return false;
  return t.tagName === 'INPUT' || t.tagName === 'SELECT' || t.tagName === 'TEXTAREA' || t.isContentEditable;
}

function hideDialog(id) {
  const d = $(id);
  if (d) d.hidden = true;
}

function onKey(e) {
  const k = e.key;
  if (isShown('shell-modal')) return;
  if (isShown('patch-modal')) {
    if (k === 'Escape') {
      if (typeof window.closePatch === 'function') window.closePatch();
      else hideDialog('patch-modal');
    }
    return;
  }
  if (isShown('pf-modal')) {
    if (k === 'Escape') hideDialog('pf-modal');
    else if (k === 'Enter') {
      e.preventDefault();
      const start = $('pf-start');
      if (start) start.click();
    }
    return;
  }
  if (isShown('container-modal')) {
    if (k === 'Escape') hideDialog('container-modal');
    return;
  }
  if (isShown('modal')) {
    if (k === 'Escape') closeModal();
    return;
  }
  if (isShown('confirm')) {
    if (k === 'Escape') $('confirm-cancel').click();
    else if (k === 'Enter') {
      e.preventDefault();
      $('confirm-ok').click();
    }
    return;
  }
  if (isTypingTarget(e.target)) {
    if (k === 'Escape') e.target.blur();
    return;
  }
  if (VIEW_KEYS[k]) {
    switchView(VIEW_KEYS[k]);
    return;
  }
  if (state.view !== 'pods') return;
  switch (k) {
    case 'j':
    case 'ArrowDown':
      e.preventDefault();
      if (state.selected < state.filtered.length - 1) selectPod(state.selected + 1);
      return;
    case 'k':
    case 'ArrowUp':
      e.preventDefault();
      if (state.selected > 0) selectPod(state.selected - 1);
      return;
    case '/':
      e.preventDefault();
      $('search').focus();
      return;
    case 'g':
      askAiAbout(selectedPod());
      return;
    case 'r':
      refresh();
      return;
    default: {
      const action = POD_ACTION_KEYS[k];
      const pod = selectedPod();
      if (action && pod && typeof podActions[action] === 'function') podActions[action](pod);
    }
  }
}

function bindKeys() {
  document.addEventListener('keydown', onKey);
}

// ---------------------------------------------------------------------------
// Start-up

function bindControls() {
  // Pods toolbar
  $('search').addEventListener('input', (e) => {
    state.search = e.target.value;
    renderPods();
  });
  for (const b of document.querySelectorAll('#view-pods .sort-btn')) {
    b.addEventListener('click', () => {
      state.sort = b.dataset.sort;
      renderPods();
    });
  }
  $('issues-only').addEventListener('change', (e) => {
    state.issuesOnly = e.target.checked;
    renderPods();
  });
  $('hide-cron').addEventListener('change', (e) => {
    state.hideCron = e.target.checked;
    renderPods();
  });
  podTable = createRowTable($('pod-table'), POD_COLUMNS);
  podTable.tbody.addEventListener('click', (e) => {
    const i = podTable.rowIndexAt(e.target);
    // A click on the selected row leaves the rows in place: redrawn, the clicked row would
    // be gone before its double-click event could reach the table.
    if (i >= 0 && i !== state.selected) selectPod(i);
  });
  podTable.tbody.addEventListener('dblclick', (e) => {
    const i = podTable.rowIndexAt(e.target);
    const pod = i >= 0 ? state.filtered[i] : null;
    if (pod && typeof podActions.logs === 'function') podActions.logs(pod);
  });

  // Jobs toolbar
  $('job-search').addEventListener('input', (e) => {
    state.jobSearch = e.target.value;
    renderJobs();
  });
  $('job-all-runs').addEventListener('change', (e) => {
    state.jobAllRuns = e.target.checked;
    renderJobs();
  });
  $('job-failed-only').addEventListener('change', (e) => {
    state.jobFailedOnly = e.target.checked;
    renderJobs();
  });
  jobTable = createRowTable($('job-table'), JOB_COLUMNS);

  // Text viewer
  $('modal-copy').addEventListener('click', copyModal);
  $('modal-close').addEventListener('click', closeModal);
  $('modal').addEventListener('click', (e) => {
    if (e.target === $('modal')) closeModal();
  });

  window.addEventListener('resize', () => {
    if (podTable) podTable.redraw();
    if (jobTable) jobTable.redraw();
  });
}

function init() {
  for (const a of document.querySelectorAll('.nav-link')) {
    a.addEventListener('click', (e) => {
      e.preventDefault();
      switchView(a.dataset.view);
    });
  }
  $('refresh-btn').addEventListener('click', () => refresh());
  $('ctx-select').addEventListener('change', (e) => switchContext(e.target.value));

  state.podNsMs = createMultiSelect($('pod-ns-ms'), 'ALL', (v) => {
    state.nsSelected = v;
    renderPods();
  });
  state.jobNsMs = createMultiSelect($('job-ns-ms'), 'ALL', (v) => {
    state.jobNsSel = v;
    renderJobs();
  });

  bindControls();

  makeResizable($('pod-table'), 'grow');
  makeResizable($('job-table'), 'grow');
  makeResizable($('rs-table'), 'grow');
  makeResizable($('sre-inc-table'), 'fill');
  makeResizable($('sre-prop-table'), 'fill');

  bindKeys();
  switchView('pods');
  renderPods();
  renderJobs();
  renderNodes();

  loadContexts();
  refresh();
  pollPf();
  setInterval(refresh, 5000);
  setInterval(pollPf, 4000);
  loadSreConfig();
}

if (typeof document !== 'undefined' && document.getElementById('main')) init();
