// Start-up: wire the frame, let every view set itself up, show the view the address
// names, then start the refresh timer and the port-forward poll.
import {$} from './dom.js';
import {state} from './state.js';
import {jget} from './api.js';
import {eachView, followAddress, switchView, viewFromAddress} from './registry.js';
import {refresh, startRefreshTimer} from './refresh.js';
import {bindKeys} from './keys.js';
import {bindModal} from '../widgets/dialogs.js';
import {bindContexts, loadContexts} from '../views/contexts.js';
import {watchPortForwards} from '../views/portforwards.js';

// Read-only mode: the header says so and the actions the server would refuse are hidden
// (CSS hides every .needs-write element under body.read-only).
export function applyAccess(access) {
  state.readOnly = !!(access && access.readOnly === true);
  document.body.classList.toggle('read-only', state.readOnly);
  $('mode-badge').hidden = !state.readOnly;
}

export async function loadAccess() {
  try {
    applyAccess(await jget('/api/access'));
  } catch (_) {
    // An older server has no such route: everything stays offered, as before.
  }
}

export function start() {
  for (const a of document.querySelectorAll('.nav-link')) {
    a.addEventListener('click', (e) => {
      e.preventDefault();
      switchView(a.dataset.view);
    });
  }
  $('refresh-btn').addEventListener('click', () => refresh());
  bindContexts();
  bindModal();
  try {
    eachView('init');
  } catch (e) {
    // One broken view must not stop the page; the error still reaches the console.
    setTimeout(() => { throw e; });
  }
  bindKeys();
  followAddress();
  switchView(viewFromAddress(), {fromAddress: true});

  loadAccess();
  loadContexts();
  refresh();
  startRefreshTimer();
  watchPortForwards();
}
