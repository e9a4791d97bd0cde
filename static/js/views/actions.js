// Pod actions on the selected pod: text views, delete, the container picker; the shell and
// the port-forward dialog have their own modules.
import {$, el, setMsg} from '../core/dom.js';
import {jget, jsend} from '../core/api.js';
import {errText} from '../core/format.js';
import {refresh} from '../core/refresh.js';
import {podPath, logsPath} from '../model/actions.js';
import {confirm, hideDialog, openModal, panelBox, registerDialog} from '../widgets/dialogs.js';
import {openShell} from './shell.js';
import {openPfDialog} from './portforwards.js';

// The Pods view's keys for the actions below.
export const POD_ACTION_KEYS = {l: 'logs', y: 'yaml', d: 'diagnose', x: 'delete', s: 'shell', f: 'portForward'};
// The actions a read-only server refuses: the page does not offer them there.
export const WRITE_ACTIONS = new Set(['delete', 'shell', 'portForward']);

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
      await jsend('DELETE', podPath(pod));
      setMsg('deleted ' + pod.name);
      refresh();
    } catch (e) {
      setMsg('delete error: ' + errText(e));
    }
  });
}

function buildPicker(box) {
  box.classList.add('picker');
  box.append(
      el('div', {class: 'dialog-head'}, el('span', {id: 'container-title', class: 'dialog-title'})),
      el('div', {id: 'container-list', class: 'picker-list'}),
      el('div', {class: 'dialog-actions'},
          el('button', {type: 'button', id: 'container-cancel', onclick: () => hideDialog('container-modal')}, 'cancel')));
}
registerDialog('container-modal');

// Pods with one container (or none listed) go straight on; others ask which one.
export function pickContainer(pod, next) {
  const names = Array.isArray(pod.containers) ? pod.containers : [];
  if (names.length <= 1) {
    next(names.length ? names[0] : '');
    return;
  }
  panelBox('container-modal', buildPicker);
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

// The actions by name; each takes a pod row.
export const podActions = {
  logs: podLogs,
  yaml: podYaml,
  diagnose: podDiagnose,
  delete: podDelete,
  shell: (pod) => pickContainer(pod, (container) => openShell(pod, container)),
  portForward: openPfDialog,
};
