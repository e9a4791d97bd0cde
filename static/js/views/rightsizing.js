// The rightsizing view (placeholder until the feature lands): its state, its namespace
// choice kept across refreshes, and what a context switch drops.
import {state} from '../core/state.js';
import {$, el} from '../core/dom.js';
import {registerView} from '../core/registry.js';
import {makeResizable} from '../widgets/columns.js';

state.rightsizing = {rows: null, ns: 'ALL'};

registerView({
  name: 'rightsizing',
  key: '3',
  init() {
    makeResizable($('rs-table'), 'grow');
  },
  refresh() {
    const sel = $('rs-ns-select');
    if (!sel) return;
    const keep = state.namespaces.includes(sel.value) ? sel.value : 'ALL';
    sel.replaceChildren(...state.namespaces.map((n) => el('option', {value: n}, n)));
    sel.value = keep;
    state.rightsizing.ns = keep;
  },
  reset() {
    state.rightsizing.ns = 'ALL';
    const sel = $('rs-ns-select');
    if (sel) sel.value = 'ALL';
    state.rightsizing.rows = null;
  },
});
