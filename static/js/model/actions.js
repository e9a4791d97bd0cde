// Pod actions: where they go and what the shell's last message means. Pure: no DOM.

// Namespace and name are one path segment each, whatever they hold.
export function podPath(p, action) {
  return '/api/pod/' + encodeURIComponent(p.namespace) + '/' + encodeURIComponent(p.name) +
      (action ? '/' + action : '');
}

export function logsPath(p, container) {
  const q = new URLSearchParams({tail: '200'});
  if (container) q.set('container', container);
  return podPath(p, 'logs') + '?' + q;
}

// The shell socket goes to the page's own host, encrypted when the page is.
export function shellSocketURL(loc, p, container) {
  const q = new URLSearchParams({ns: p.namespace, pod: p.name});
  if (container) q.set('container', container);
  return (loc.protocol === 'https:' ? 'wss' : 'ws') + '://' + loc.host + '/api/shell?' + q;
}

// The port-forward dialog's fields as typed: the pod port must be a positive number; a
// local port that is empty or not a number is 0, which lets the server pick a free one.
export function pfPorts(podText, localText) {
  const podPort = parseInt(String(podText == null ? '' : podText).trim(), 10);
  if (!(podPort > 0)) return {error: 'pod port required'};
  const localPort = parseInt(String(localText == null ? '' : localText).trim(), 10);
  return {podPort, localPort: Number.isNaN(localPort) ? 0 : localPort};
}

const SHELL_EXIT = '__exit__:';

// The server ends every shell with this marker and a reason; the reason goes on a line of
// its own, in yellow brackets. Anything else is terminal output (null here).
export function shellExitText(msg) {
  if (!msg.startsWith(SHELL_EXIT)) return null;
  return '\r\n\x1b[33m[' + msg.slice(SHELL_EXIT.length).trim() + ']\x1b[0m\r\n';
}

// Forwards that were running and are gone without a stop from this page: kubectl ends a
// forward when a connection through it fails (the pod does not serve that port) or the
// pod goes away, so the list only ever shows them vanish.
export function endedForwards(before, now, stoppedIds) {
  const still = new Set((now || []).map((f) => f.id));
  return (before || []).filter((f) => !still.has(f.id) && !stoppedIds.has(f.id));
}

// Forwards that carry a failure now and did not in the list before (a new one counts).
export function newlyFailedForwards(before, now) {
  const hadError = new Set((before || []).filter((f) => f.error).map((f) => f.id));
  return (now || []).filter((f) => f.error && !hadError.has(f.id));
}

export function failedForwardText(f) {
  return 'port-forward :' + f.localPort + ' → ' + f.namespace + '/' + f.pod + ':' + f.podPort +
    ' failed: ' + f.error;
}

export function endedForwardText(f) {
  return 'port-forward :' + f.localPort + ' → ' + f.namespace + '/' + f.pod + ':' + f.podPort +
    ' ended - a connection through it failed (does the pod serve port ' + f.podPort + '?) or the pod went away';
}
