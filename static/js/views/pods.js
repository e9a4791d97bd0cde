// The Pods view: the windowed pod table, its filters, the selection and the pod keys.
import {state} from '../core/state.js';
import {$, statusLabel} from '../core/dom.js';
import {registerView, switchView} from '../core/registry.js';
import {refresh} from '../core/refresh.js';
import {hooks} from '../core/hooks.js';
import {filterPods, clampSelection, statusClass} from '../model/pods.js';
import {createRowTable} from '../widgets/rowtable.js';
import {makeResizable} from '../widgets/columns.js';
import {createMultiSelect} from '../widgets/multiselect.js';
import {podActions, POD_ACTION_KEYS, WRITE_ACTIONS} from './actions.js';
import './portforwards.js';

// Short columns are sized in characters of the table font (plus the cell padding), so
// statuses, numbers and headers are never cut; POD takes a share; MESSAGE the rest.
export const POD_COLUMNS = [
  {head: 'NAMESPACE', width: 'calc(11.5ch + 2 * var(--cell-pad))', text: (p) => p.namespace, title: (p) => p.namespace},
  {head: 'POD', width: '22%', text: (p) => p.name, title: (p) => p.name},
  {head: 'READY', width: 'calc(5.5ch + 2 * var(--cell-pad))', text: (p) => p.ready},
  {head: 'STATUS', width: 'calc(11ch + 2 * var(--cell-pad))', text: (p) => p.status || '',
    render: (td, p) => td.append(statusLabel(statusClass(p), p.status || ''))},
  {head: 'RESTARTS', width: 'calc(8.5ch + 2 * var(--cell-pad))', text: (p) => String(p.restarts), cls: 'num'},
  {head: 'CPU', width: 'calc(6.5ch + 2 * var(--cell-pad))', text: (p) => p.cpuUsage, cls: 'num'},
  {head: 'MEM', width: 'calc(7.5ch + 2 * var(--cell-pad))', text: (p) => p.memUsage, cls: 'num'},
  {head: 'AGE', width: 'calc(4.5ch + 2 * var(--cell-pad))', text: (p) => p.age},
  {head: 'NODE', width: 'calc(12ch + 2 * var(--cell-pad))', text: (p) => p.nodeName || '-', title: (p) => p.nodeName},
  // The cell shows the short line; the tooltip the whole text when the server cut it.
  {head: 'MESSAGE', text: (p) => p.message, title: (p) => p.messageFull || p.message},
];

let podTable = null;
let nsPicker = null;

export function selectedPod() {
  return state.selected >= 0 ? state.filtered[state.selected] || null : null;
}
hooks.selectedPod = selectedPod;

export function renderPods() {
  state.filtered = filterPods(state.pods, {
    ns: state.nsSelected, issuesOnly: state.issuesOnly, hideCron: state.hideCron,
    search: state.search, sort: state.sort,
  });
  state.selected = clampSelection(state.selected, state.filtered.length);
  $('pod-count').textContent = state.filtered.length + ' pods';
  for (const b of document.querySelectorAll('#view-pods .sort-btn')) {
    b.classList.toggle('active', b.dataset.sort === state.sort);
  }
  if (podTable) podTable.setRows(state.filtered, state.selected);
}

export function selectPod(i) {
  state.selected = i;
  renderPods();
  if (podTable) podTable.scrollToRow(state.selected);
}

function init() {
  nsPicker = createMultiSelect($('pod-ns-ms'), 'ALL', (v) => {
    state.nsSelected = v;
    renderPods();
  });
  $('search').addEventListener('input', (e) => {
    state.search = e.target.value;
    renderPods();
  });
  for (const b of document.querySelectorAll('#view-pods .sort-btn')) {
    b.addEventListener('click', () => {
      state.sort = b.dataset.sort;
      renderPods();
    });
  }
  $('issues-only').addEventListener('change', (e) => {
    state.issuesOnly = e.target.checked;
    renderPods();
  });
  $('hide-cron').addEventListener('change', (e) => {
    // A ticked "cronjobs" box shows them, as its label reads.
    state.hideCron = !e.target.checked;
    renderPods();
  });
  podTable = createRowTable($('pod-table'), POD_COLUMNS);
  podTable.tbody.addEventListener('click', (e) => {
    const i = podTable.rowIndexAt(e.target);
    // A click on the selected row leaves the rows in place: redrawn, the clicked row would
    // be gone before its double-click event could reach the table.
    if (i >= 0 && i !== state.selected) selectPod(i);
  });
  podTable.tbody.addEventListener('dblclick', (e) => {
    const i = podTable.rowIndexAt(e.target);
    const pod = i >= 0 ? state.filtered[i] : null;
    if (pod && typeof podActions.logs === 'function') podActions.logs(pod);
  });
  window.addEventListener('resize', () => podTable.redraw());
  makeResizable($('pod-table'), 'grow');
  renderPods();
}

function onKey(e) {
  switch (e.key) {
    case 'j':
    case 'ArrowDown':
      e.preventDefault();
      if (state.selected < state.filtered.length - 1) selectPod(state.selected + 1);
      return true;
    case 'k':
    case 'ArrowUp':
      e.preventDefault();
      if (state.selected > 0) selectPod(state.selected - 1);
      return true;
    case '/':
      e.preventDefault();
      $('search').focus();
      return true;
    case 'g':
      // The hand-over focuses the question field; the key itself must not land there.
      e.preventDefault();
      if (hooks.askAiAbout) hooks.askAiAbout(selectedPod());
      else switchView('assistant');
      return true;
    case 'r':
      refresh();
      return true;
    default: {
      const action = POD_ACTION_KEYS[e.key];
      const pod = selectedPod();
      if (!action || !pod || typeof podActions[action] !== 'function') return false;
      if (state.readOnly && WRITE_ACTIONS.has(action)) return false;
      podActions[action](pod);
      return true;
    }
  }
}

registerView({
  name: 'pods',
  key: '1',
  init,
  enter: () => podTable && podTable.redraw(),
  refresh() {
    if (nsPicker) nsPicker.setOptions(state.namespaces.slice(1));
    renderPods();
  },
  reset() {
    state.nsSelected = null;
    if (nsPicker) nsPicker.reset();
    state.selected = -1;
    renderPods();
  },
  onKey,
});
