// Start-up: wire the frame, let every view set itself up, show the view the address
// names, then start the refresh timer and the port-forward poll.
import {$} from './dom.js';
import {eachView, followAddress, switchView, viewFromAddress} from './registry.js';
import {followChanges, refresh, startRefreshTimer} from './refresh.js';
import {bindKeys} from './keys.js';
import {bindModal} from '../widgets/dialogs.js';
import {bindContexts, loadContexts} from '../views/contexts.js';
import {watchPortForwards} from '../views/portforwards.js';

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

  loadContexts();
  refresh();
  startRefreshTimer();
  followChanges();
  watchPortForwards();
}
