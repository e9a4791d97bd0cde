// The shell panel: one terminal at a time, over the server's shell socket.
import {$, el} from '../core/dom.js';
import {shellSocketURL, shellExitText} from '../model/actions.js';
import {hideDialog, panelBox, registerDialog} from '../widgets/dialogs.js';

// The open terminal: {ws, term, onResize, ended, disconnected}, or null.
let active = null;

export function currentShell() {
  return active;
}

function buildShell(box) {
  box.classList.add('shell-box');
  box.append(
      el('div', {class: 'dialog-head'},
          el('span', {id: 'shell-title', class: 'dialog-title'}),
          el('span', {id: 'shell-status', class: 'shell-status'}),
          el('span', {class: 'tb-spacer'}),
          el('button', {type: 'button', id: 'shell-close', onclick: closeShell}, 'close')),
      el('div', {id: 'shell-term', class: 'shell-term'}));
}

function setShellStatus(text) {
  const s = $('shell-status');
  s.textContent = text;
  s.className = 'shell-status shell-' + text.split(' ')[0];
}

export function openShell(pod, container) {
  closeShell();
  panelBox('shell-modal', buildShell);
  $('shell-title').textContent = 'shell · ' + pod.namespace + '/' + pod.name + (container ? ' · ' + container : '');
  setShellStatus('connecting');
  $('shell-modal').hidden = false;
  const area = $('shell-term');
  area.replaceChildren();
  if (typeof window.Terminal !== 'function') {
    // We serve the terminal library ourselves: a reload fetches it again.
    setShellStatus('xterm not loaded (reload the page)');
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

  // A two-way stream, so its own socket rather than a core/api.js request.
  const ws = new WebSocket(shellSocketURL(window.location, pod, container));
  ws.binaryType = 'arraybuffer';
  // One decoder per socket: a character split over two binary messages still comes out whole.
  const decoder = new TextDecoder();
  const shell = {ws, term, onResize: null, ended: false, disconnected: false};
  // A socket that was replaced by a newer shell still reports its close; it must not
  // touch the panel that now belongs to the new one.
  const current = () => active === shell;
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
    shell.ended = true;
    setShellStatus('closed');
  };
  // A socket that closes without the shell's exit marker was cut (a proxy, the network,
  // the server's keepalive): say so and offer a new shell on one key.
  ws.onclose = () => {
    if (!current()) return;
    if (shell.ended) {
      setShellStatus('closed');
      return;
    }
    shell.disconnected = true;
    setShellStatus('disconnected');
    term.write('\r\n\x1b[33mdisconnected: press Enter to reconnect\x1b[0m\r\n');
  };
  ws.onerror = () => {
    if (current()) setShellStatus('error');
  };
  term.onData((data) => {
    if (shell.disconnected) {
      if (current() && data === '\r') openShell(pod, container);
      return;
    }
    if (ws.readyState === WebSocket.OPEN) ws.send('0:' + data);
  });
  shell.onResize = () => {
    if (fit) fit.fit();
    sendResize();
  };
  window.addEventListener('resize', shell.onResize);
  active = shell;
}

// Closing the socket is what ends the remote shell: the server sees its input end.
export function closeShell() {
  const shell = active;
  if (shell) {
    active = null;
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

// The terminal keeps every key, Escape included; a click beside it closes it.
registerDialog('shell-modal', {close: closeShell, keepsKeys: true});
