// The view registry. A view module registers itself when it is imported:
//
//   registerView({name, aliases, key, init, enter, refresh, reset, onKey})
//
// name    the section's id suffix (<section id="view-NAME">) and the address hash (#NAME),
//         the same as the view's module file
// aliases names the view went by before: an old address (#ALIAS) still opens it, and the
//         address then shows the name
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
const aliasOf = new Map(); // old name -> name

export function registerView(view) {
  if (!view || !view.name) throw new Error('a view needs a name');
  if (byName.has(view.name)) throw new Error('view ' + view.name + ' registered twice');
  if (view.key != null && viewForKey(String(view.key))) throw new Error('key ' + view.key + ' is taken');
  const v = {key: null, aliases: [], ...view};
  for (const a of v.aliases) {
    if (byName.has(a) || aliasOf.has(a)) throw new Error('view name ' + a + ' is taken');
  }
  if (aliasOf.has(v.name)) throw new Error('view name ' + v.name + ' is taken');
  views.push(v);
  byName.set(v.name, v);
  for (const a of v.aliases) aliasOf.set(a, v.name);
  return v;
}

// The current name of a view named name or by one of its old names.
export function viewName(name) {
  return aliasOf.get(name) || name;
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

// The name in the address, as written there.
function addressName() {
  try {
    return decodeURIComponent(window.location.hash.slice(1));
  } catch (_) {
    return ''; // a malformed escape names no view
  }
}

// The view the address names, or pods.
export function viewFromAddress() {
  const name = viewName(addressName());
  return name && $('view-' + name) ? name : 'pods';
}

// Shows a view. The address follows (one history entry per switch) unless the switch
// came from the address itself (load, back, forward); an address with an old name is
// rewritten in place to the current one.
export function switchView(asked, {fromAddress = false} = {}) {
  const name = viewName(asked);
  if (!$('view-' + name)) return;
  // The footer's message belongs to the view that set it.
  if (state.view !== name) setMsg('');
  state.view = name;
  for (const s of document.querySelectorAll('#main > .view')) s.hidden = s.id !== 'view-' + name;
  for (const a of document.querySelectorAll('.nav-link')) a.classList.toggle('active', a.dataset.view === name);
  if (window.location.hash !== '#' + name) {
    if (!fromAddress) window.history.pushState(null, '', '#' + name);
    else if (aliasOf.get(addressName()) === name) window.history.replaceState(null, '', '#' + name);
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
