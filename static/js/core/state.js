// The page's one global state. The core views keep their fields at the top level; each
// later feature keeps its own sub-object (state.rightsizing, state.costs, state.traffic,
// state.ai, state.sre), created by its view module.
export const state = {
  view: 'pods',
  pods: [],
  filtered: [],
  selected: -1,
  jobs: [],
  nodes: [],
  stats: null,
  namespaces: ['ALL'],
  nsSelected: null,
  jobNsSel: null,
  podNsMs: null,
  jobNsMs: null,
  contexts: [],
  currentCtx: '',
  ctxSwitching: false,
  // the server's -read-only mode (from /api/access): actions that can only be refused are hidden
  readOnly: false,

  // Pods and Jobs views
  search: '',
  sort: 'default',
  issuesOnly: false,
  hideCron: false,
  jobSearch: '',
  jobFailedOnly: false,
  jobAllRuns: false,

  // Nodes view
  capReady: false,
  capTimer: null,
  consolidationCollapsed: false,

  // port forwards (bar above the Pods table)
  pfs: [],

  // pod actions: the open terminal ({ws, term, onResize}) and the pod of the port-forward dialog
  shell: null,
  pfPod: null,
};
