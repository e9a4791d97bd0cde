// The keyboard: an open dialog takes the keys first, then a typing field, then the view
// keys of the registry, then the shown view's own onKey.
import {$, isShown, hideDialog} from './dom.js';
import {hooks} from './hooks.js';
import {currentView, switchView, viewForKey} from './registry.js';
import {closeModal} from '../widgets/dialogs.js';

function isTypingTarget(t) {
  if (!t || !t.tagName) return false;
  return t.tagName === 'INPUT' || t.tagName === 'SELECT' || t.tagName === 'TEXTAREA' || t.isContentEditable;
}

export function onKey(e) {
  const k = e.key;
  // The terminal keeps every key, Escape included.
  if (isShown('shell-modal')) return;
  if (isShown('patch-modal')) {
    if (k === 'Escape') {
      if (hooks.closePatch) hooks.closePatch();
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
  const target = viewForKey(k);
  if (target) {
    switchView(target.name);
    return;
  }
  const view = currentView();
  if (view && view.onKey) view.onKey(e);
}

export function bindKeys() {
  document.addEventListener('keydown', onKey);
}
