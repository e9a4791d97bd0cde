// Port forwards: the bar above the Pods table, the start dialog and stopping.
import {state} from '../core/state.js';
import {$, el, setMsg} from '../core/dom.js';
import {jget, jsend, send} from '../core/api.js';
import {errText} from '../core/format.js';
import {endedForwardText, endedForwards, failedForwardText, newlyFailedForwards, pfPorts} from '../model/actions.js';
import {hideDialog, panelBox, registerDialog} from '../widgets/dialogs.js';

const POLL_MS = 4000;

// Ids this page asked to stop: their going away is no news.
const stopped = new Set();

// The pod the open dialog starts a forward to.
let dialogPod = null;

export async function pollPf() {
  let list;
  try {
    list = await jget('/api/portforward');
  } catch (_) {
    state.pfs = [];
    renderPfBar();
    return;
  }
  const now = Array.isArray(list) ? list : [];
  const ended = endedForwards(state.pfs, now, stopped);
  const failed = newlyFailedForwards(state.pfs, now);
  if (failed.length) setMsg(failedForwardText(failed[0]));
  else if (ended.length) setMsg(endedForwardText(ended[0]));
  state.pfs = now;
  renderPfBar();
}

// Polls now and then every few seconds.
export function watchPortForwards() {
  pollPf();
  return setInterval(pollPf, POLL_MS);
}

function renderPfBar() {
  const bar = $('pf-bar');
  if (!state.pfs.length) {
    bar.hidden = true;
    bar.replaceChildren();
    return;
  }
  // A failed forward has no working link: it shows why, and × dismisses it.
  const chips = state.pfs.map((f) => el('span', {class: f.error ? 'pf-chip pf-failed' : 'pf-chip', title: f.error || null},
      f.error ? el('span', {class: 'pf-port'}, ':' + f.localPort) :
        el('a', {href: 'http://127.0.0.1:' + f.localPort + '/', target: '_blank', rel: 'noopener'}, ':' + f.localPort),
      el('span', {class: 'dim'}, '→ ' + f.namespace + '/' + f.pod + ':' + f.podPort),
      f.error ? el('span', {class: 'pf-error'}, 'failed: ' + f.error) : null,
      el('button', {type: 'button', class: 'pf-stop', title: f.error ? 'dismiss' : 'stop', onclick: () => stopPf(f.id)}, '×')));
  bar.replaceChildren(el('span', {class: 'pf-label'}, 'port-forwards'), ...chips);
  bar.hidden = false;
}

// The answer's status is not looked at (a forward already gone is stopped too); a request
// that got no answer is.
export async function stopPf(id) {
  stopped.add(id);
  try {
    await send('DELETE', '/api/portforward/' + encodeURIComponent(id));
    setMsg('port-forward stopped');
  } catch (e) {
    setMsg('stop error: ' + errText(e));
    return;
  }
  pollPf();
}

function buildDialog(box) {
  box.classList.add('pf-box');
  const field = (label, input) => el('label', {class: 'field'}, el('span', {class: 'field-label'}, label), input);
  box.append(
      el('div', {class: 'dialog-head'}, el('span', {id: 'pf-title', class: 'dialog-title'})),
      el('div', {class: 'pf-form'},
          field('pod port', el('input', {type: 'text', id: 'pf-pod-port', inputmode: 'numeric',
            autocomplete: 'off', spellcheck: 'false', placeholder: 'e.g. 8080'})),
          field('local port', el('input', {type: 'text', id: 'pf-local-port', inputmode: 'numeric',
            autocomplete: 'off', spellcheck: 'false', placeholder: 'auto'})),
          el('div', {id: 'pf-err', class: 'err-line', role: 'alert'})),
      el('div', {class: 'dialog-actions'},
          el('button', {type: 'button', id: 'pf-cancel', onclick: () => hideDialog('pf-modal')}, 'cancel'),
          el('button', {type: 'button', id: 'pf-start', class: 'primary', onclick: startPf}, 'start')));
}

// Enter presses start from either field (a start on its way keeps the button disabled).
registerDialog('pf-modal', {enter: () => $('pf-start').click()});

export function openPfDialog(pod) {
  panelBox('pf-modal', buildDialog);
  dialogPod = pod;
  $('pf-title').textContent = 'port-forward · ' + pod.namespace + '/' + pod.name;
  $('pf-pod-port').value = '';
  $('pf-local-port').value = '';
  $('pf-err').textContent = '';
  $('pf-modal').hidden = false;
  // Focus after the key that opened the dialog is done, or its f lands in the field.
  setTimeout(() => {
    if (!$('pf-modal').hidden) $('pf-pod-port').focus();
  }, 0);
}

async function startPf() {
  const pod = dialogPod;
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
    const body = await jsend('POST', '/api/portforward',
        {namespace: pod.namespace, pod: pod.name, podPort: ports.podPort, localPort: ports.localPort});
    hideDialog('pf-modal');
    setMsg('port-forward ' + body.localPort + ' → ' + pod.name + ':' + ports.podPort);
    // Known from now on, so its end is noticed even before the next list.
    if (body && body.id && !(state.pfs || []).some((f) => f.id === body.id)) state.pfs = [...(state.pfs || []), body];
    pollPf();
  } catch (e) {
    $('pf-err').textContent = errText(e);
  } finally {
    btn.disabled = false;
  }
}
