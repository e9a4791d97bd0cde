// The traffic view's pure logic: which pods are offered, the picker texts, the request
// bodies and the colour rules. No DOM here, so node tests import it directly.

const byLocale = (a, b) => a.localeCompare(b);

// Application pods behind a Deployment (owned by a ReplicaSet), outside the
// infrastructure namespaces.
export function offeredPods(pods, isInfraNamespace) {
  return (pods || []).filter((p) => p.ownerKind === 'ReplicaSet' && !isInfraNamespace(p.namespace));
}

export function namespacesOf(pods) {
  return [...new Set(pods.map((p) => p.namespace))].sort(byLocale);
}

// The namespace to select: the previous one while offered, else the Pods table's
// selection, else the first that has a running pod (one that can be measured), else the
// first.
export function pickNamespace(offered, previous, selectedPodNamespace, withRunning = []) {
  if (previous && offered.includes(previous)) return previous;
  if (selectedPodNamespace && offered.includes(selectedPodNamespace)) return selectedPodNamespace;
  return offered.find((n) => withRunning.includes(n)) || offered[0] || '';
}

// The pod to start from in a namespace: the first running one by name, else the first.
export function defaultPod(pods, ns) {
  const inNs = pods.filter((p) => p.namespace === ns).sort((a, b) => byLocale(a.name, b.name));
  const running = inNs.find((p) => p.status === 'Running');
  return (running || inNs[0] || {name: ''}).name;
}

export function podsIn(pods, ns) {
  return pods.filter((p) => p.namespace === ns).map((p) => p.name).sort(byLocale);
}

export function podValue(ns, name) {
  return `${ns}|${name}`;
}

export function parsePodValue(v) {
  const i = (v || '').indexOf('|');
  return i < 0 ? null : { ns: v.slice(0, i), name: v.slice(i + 1) };
}

export function endpointText(e) {
  return `${e.scheme}://:${e.port}${e.path} · ${e.label} (${e.source})`;
}

export function targetHint(pod, scheme, port, path) {
  if (!pod) return '';
  const p = String(path || '').trim() || '/';
  return `port-forward → ${scheme || 'http'}://${pod}:${port === '' || port == null ? '?' : port}${p}`;
}

const int = (v, fallback) => {
  const n = parseInt(v, 10);
  return Number.isNaN(n) ? fallback : n;
};

// The target both modes send: the pod, its port and the path.
function target(f) {
  return {
    namespace: f.ns,
    pod: f.pod,
    port: int(f.port, 0),
    scheme: f.scheme,
    path: String(f.path || '').trim() || '/',
  };
}

export function probePayload(f) {
  return {...target(f), samples: int(f.samples, 5)};
}

export const BODY_METHODS = ['POST', 'PUT', 'PATCH'];

export function loadPayload(f) {
  const p = {
    ...target(f),
    method: f.method,
    threads: int(f.threads, 1),
    rampSeconds: int(f.ramp, 0),
    durationSeconds: int(f.duration, 1),
  };
  const body = String(f.body || '').trim();
  if (body && BODY_METHODS.includes(f.method)) {
    p.body = body;
    p.contentType = String(f.contentType || '').trim() || 'application/json';
  }
  return p;
}

// The port the form holds, or null when it cannot be used.
export function usablePort(v) {
  const n = parseInt(v, 10);
  return Number.isNaN(n) || n <= 0 ? null : n;
}

export function countdownLeft(durationS, elapsedMs) {
  return Math.max(0, Math.round(durationS - elapsedMs / 1000));
}

export const probeTone = (ms) => (ms < 50 ? 'good' : ms < 200 ? 'warn' : 'bad');
export const loadTone = (ms) => (ms < 200 ? 'good' : ms < 500 ? 'warn' : 'bad');
export const errorTone = (pct) => (pct > 5 ? 'bad' : pct > 0 ? 'warn' : 'good');
export const codeTone = (code) => (code >= 400 ? 'bad' : code >= 300 ? 'warn' : code >= 200 ? 'good' : '');

// "100-250" -> ["100", "250"]; labels without "-" stay whole.
export function splitLabel(label) {
  const i = label.indexOf('-');
  return i < 0 ? [label] : [label.slice(0, i + 1), label.slice(i + 1)];
}

// The x labels of a time chart: first, middle and last entry.
export function timeLabelIndexes(n) {
  if (n <= 0) return [];
  return [...new Set([0, Math.floor((n - 1) / 2), n - 1])];
}
