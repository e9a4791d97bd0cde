// The dialog registry, the text viewer, the confirmation box and the lazily built action
// panels.
import {$, setMsg} from '../core/dom.js';
import {errText} from '../core/format.js';

// Every dialog of the page, registered by the module that owns it:
//
//   registerDialog(id, {close, enter, keepsKeys, backdrop})
//
// id         the backdrop element (<div id="ID" class="backdrop">) that holds the dialog
// close()    Escape and a click on the backdrop; without it they hide the backdrop
// enter()    Enter, when the dialog has a default action
// keepsKeys  the dialog takes every key itself, Escape included (a terminal)
// backdrop   false: a click beside the dialog does not close it
//
// While one is open it takes the keys before anything else (see dialogKey).
const dialogs = new Map();

export function registerDialog(id, spec = {}) {
  if (dialogs.has(id)) throw new Error('dialog ' + id + ' registered twice');
  const d = {id, keepsKeys: false, backdrop: true, ...spec};
  if (!d.close) d.close = () => hideDialog(id);
  dialogs.set(id, d);
  const box = $(id);
  if (box && d.backdrop) {
    box.addEventListener('click', (e) => {
      if (e.target === box) d.close();
    });
  }
  return d;
}

export function hideDialog(id) {
  const d = $(id);
  if (d) d.hidden = true;
}

// The open dialog that gets the keys: one that keeps every key first, else the one drawn on
// top (the backdrops share one layer, so the later in the page).
function keyDialog() {
  let top = null;
  for (const d of dialogs.values()) {
    const box = $(d.id);
    if (!box || box.hidden) continue;
    if (d.keepsKeys) return d;
    if (!top || (top.box.compareDocumentPosition(box) & Node.DOCUMENT_POSITION_FOLLOWING)) top = {d, box};
  }
  return top && top.d;
}

// A key while a dialog is open belongs to it: Escape closes it, Enter runs its default
// action, and no other key reaches the page. False when no dialog is open.
export function dialogKey(e) {
  const d = keyDialog();
  if (!d) return false;
  if (d.keepsKeys) return true;
  if (e.key === 'Escape') d.close();
  else if (e.key === 'Enter' && d.enter) {
    e.preventDefault();
    d.enter();
  }
  return true;
}

export function openModal(title, body) {
  $('modal-title').textContent = title;
  $('modal-body').textContent = body == null ? '' : String(body);
  $('modal').hidden = false;
  $('modal-body').scrollTop = 0;
}

export function closeModal() {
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

// The viewer's buttons.
export function bindModal() {
  $('modal-copy').addEventListener('click', copyModal);
  $('modal-close').addEventListener('click', closeModal);
}
registerDialog('modal', {close: closeModal});

// The browser's own dialog stays reachable: called without an action, confirm() answers
// like window.confirm does.
const browserConfirm = typeof window !== 'undefined' && window.confirm ?
    window.confirm.bind(window) : () => false;
const confirmBox = {action: null, ok: null, cancel: null};

// confirm(text, action): the page's confirmation box; action runs on confirm.
export function confirm(text, action) {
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
}

function detachConfirm() {
  if (confirmBox.ok) $('confirm-ok').removeEventListener('click', confirmBox.ok);
  if (confirmBox.cancel) $('confirm-cancel').removeEventListener('click', confirmBox.cancel);
  confirmBox.ok = confirmBox.cancel = confirmBox.action = null;
}

function hideConfirm() {
  detachConfirm();
  $('confirm').hidden = true;
}
registerDialog('confirm', {
  close: () => $('confirm-cancel').click(),
  enter: () => $('confirm-ok').click(),
  backdrop: false,
});

// The insides of a panel (#id .dialog) are made the first time it opens, by build(box);
// until then the page holds only its empty dialog box.
export function panelBox(id, build) {
  const box = document.querySelector('#' + id + ' .dialog');
  if (box.dataset.built) return box;
  box.dataset.built = '1';
  build(box);
  return box;
}
