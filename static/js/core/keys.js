// The keyboard: an open dialog takes the keys first (the dialog registry of
// widgets/dialogs.js), then a typing field, then the view keys of the registry, then the
// shown view's own onKey.
import {currentView, switchView, viewForKey} from './registry.js';
import {dialogKey} from '../widgets/dialogs.js';

function isTypingTarget(t) {
  if (!t || !t.tagName) return false;
  return t.tagName === 'INPUT' || t.tagName === 'SELECT' || t.tagName === 'TEXTAREA' || t.isContentEditable;
}

export function onKey(e) {
  if (dialogKey(e)) return;
  if (isTypingTarget(e.target)) {
    if (e.key === 'Escape') e.target.blur();
    return;
  }
  const target = viewForKey(e.key);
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
