// The text viewer, the confirmation box and the lazily built action panels.
import {$, setMsg} from '../core/dom.js';
import {errText} from '../core/format.js';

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

// The viewer's buttons and its backdrop.
export function bindModal() {
  $('modal-copy').addEventListener('click', copyModal);
  $('modal-close').addEventListener('click', closeModal);
  $('modal').addEventListener('click', (e) => {
    if (e.target === $('modal')) closeModal();
  });
}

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

// The insides of a panel (#id .dialog) are made the first time it opens, by build(box,
// backdrop); until then the page holds only its empty dialog box.
export function panelBox(id, build) {
  const box = document.querySelector('#' + id + ' .dialog');
  if (box.dataset.built) return box;
  box.dataset.built = '1';
  build(box, $(id));
  return box;
}
