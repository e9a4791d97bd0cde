// The view registry. A view module registers itself when it is imported:
//
//   registerView({name, key, init, enter, refresh, reset, onKey})
//
// name    the section's id suffix (<section id="view-NAME">) and the address hash (#NAME)
// key     the digit key that opens it, or null
// init()  once at start-up, before the first refresh (bind controls, first empty render)
// enter() each time the view is shown
// refresh() after each refresh of the cluster data, shown or not
// reset() on a context switch: drop everything of the old cluster, and redraw without it
// onKey(e) keys while the view is shown and no dialog is open; true when handled
//
// All members but name are optional.
import {state} from './state.js';
import {$, setMsg} from './dom.js';

const views = [];
const byName = new Map();

export function registerView(view) {
  if (!view || !view.name) throw new Error('a view needs a name');
  if (byName.has(view.name)) throw new Error('view ' + view.name + ' registered twice');
  if (view.key != null && viewForKey(String(view.key))) throw new Error('key ' + view.key + ' is taken');
  const v = {key: null, ...view};
  views.push(v);
  byName.set(v.name, v);
  return v;
}

// The registered views, in registration order.
export function allViews() {
  return views;
}

export function currentView() {
  return byName.get(state.view) || null;
}

export function viewForKey(key) {
  return views.find((v) => v.key != null && String(v.key) === key) || null;
}

// Calls hook on every view that has it; one failing view doesn't stop the others.
export function eachView(hook, ...args) {
  let first = null;
  for (const v of views) {
    if (typeof v[hook] !== 'function') continue;
    try {
      v[hook](...args);
    } catch (e) {
      if (!first) first = e;
    }
  }
  if (first) throw first;
}

// The view the address names, or pods.
export function viewFromAddress() {
  let name = '';
  try {
    name = decodeURIComponent(window.location.hash.slice(1));
  } catch (_) { /* a malformed escape names no view */ }
  return name && $('view-' + name) ? name : 'pods';
}

// Shows a view. The address follows (one history entry per switch) unless the switch
// came from the address itself (load, back, forward).
export function switchView(name, {fromAddress = false} = {}) {
  if (!$('view-' + name)) return;
  // The footer's message belongs to the view that set it.
  if (state.view !== name) setMsg('');
  state.view = name;
  for (const s of document.querySelectorAll('#main > .view')) s.hidden = s.id !== 'view-' + name;
  for (const a of document.querySelectorAll('.nav-link')) a.classList.toggle('active', a.dataset.view === name);
  if (!fromAddress && window.location.hash !== '#' + name) {
    window.history.pushState(null, '', '#' + name);
  }
  const v = byName.get(name);
  if (v && v.enter) v.enter();
}

// Back, forward and a hash typed into the address bar switch the view.
export function followAddress() {
  const follow = () => {
    const name = viewFromAddress();
    if (name !== state.view) switchView(name, {fromAddress: true});
  };
  window.addEventListener('popstate', follow);
  window.addEventListener('hashchange', follow);
}
