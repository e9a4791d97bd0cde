// The Jobs view: one row per job (or every run), with its filters.
import {state} from '../core/state.js';
import {$, statusLabel} from '../core/dom.js';
import {fmtDuration} from '../core/format.js';
import {registerView} from '../core/registry.js';
import {filterJobs, jobCountText, jobOwnerText, jobStatusClass} from '../model/jobs.js';
import {createRowTable} from '../widgets/rowtable.js';
import {makeResizable} from '../widgets/columns.js';
import {createMultiSelect} from '../widgets/multiselect.js';

// Sized like the pod columns: short columns in characters, MESSAGE takes the rest.
export const JOB_COLUMNS = [
  {head: 'NAMESPACE', width: 'calc(12ch + 2 * var(--cell-pad))', text: (j) => j.namespace, title: (j) => j.namespace},
  {head: 'JOB', width: '22%', text: (j) => j.name, title: (j) => j.name},
  {head: 'COMPLETIONS', width: 'calc(12ch + 2 * var(--cell-pad))', text: (j) => j.completions},
  {head: 'STATUS', width: 'calc(12ch + 2 * var(--cell-pad))', text: (j) => j.status || '',
    render: (td, j) => td.append(statusLabel(jobStatusClass(j.status), j.status || ''))},
  {head: 'DURATION', width: 'calc(9ch + 2 * var(--cell-pad))', text: (j) => j.duration},
  {
    head: 'DEADLINE', width: 'calc(9ch + 2 * var(--cell-pad))', headTitle: 'time budget allocated to the job (activeDeadlineSeconds)',
    text: (j) => fmtDuration(j.deadline),
    title: (j) => (j.deadline ? 'time budget: ' + fmtDuration(j.deadline) : 'no deadline set'),
  },
  {head: 'AGE', width: 'calc(5ch + 2 * var(--cell-pad))', text: (j) => j.age},
  {head: 'OWNER', width: '14%', text: jobOwnerText, title: jobOwnerText},
  {head: 'MESSAGE', text: (j) => j.message || '', title: (j) => j.message || ''},
];

let jobTable = null;
let nsPicker = null;

export function renderJobs() {
  const rows = filterJobs(state.jobs, {
    ns: state.jobNsSel, allRuns: state.jobAllRuns, failedOnly: state.jobFailedOnly,
    search: state.jobSearch,
  });
  $('job-count').textContent = jobCountText(rows.length, state.jobAllRuns);
  if (jobTable) jobTable.setRows(rows, -1);
}

function init() {
  nsPicker = createMultiSelect($('job-ns-ms'), 'ALL', (v) => {
    state.jobNsSel = v;
    renderJobs();
  });
  $('job-search').addEventListener('input', (e) => {
    state.jobSearch = e.target.value;
    renderJobs();
  });
  $('job-all-runs').addEventListener('change', (e) => {
    state.jobAllRuns = e.target.checked;
    renderJobs();
  });
  $('job-failed-only').addEventListener('change', (e) => {
    state.jobFailedOnly = e.target.checked;
    renderJobs();
  });
  jobTable = createRowTable($('job-table'), JOB_COLUMNS);
  window.addEventListener('resize', () => jobTable.redraw());
  makeResizable($('job-table'), 'grow');
  renderJobs();
}

registerView({
  name: 'jobs',
  key: null,
  init,
  enter: () => jobTable && jobTable.redraw(),
  refresh() {
    if (nsPicker) nsPicker.setOptions(state.namespaces.slice(1));
    renderJobs();
  },
  reset() {
    state.jobNsSel = null;
    if (nsPicker) nsPicker.reset();
    renderJobs();
  },
});
