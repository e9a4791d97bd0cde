// The page's shared data: the cluster as the last refresh saw it, the contexts, and the
// operator's choices that outlive a redraw. The core views keep their fields at the top
// level; each later feature keeps its own sub-object (state.rightsizing, state.costs,
// state.traffic, state.ai, state.sre), created by its view module. Widget handles, timers
// and sockets are not data: they stay in the module that owns them.
export const state = {
  view: 'pods',
  pods: [],
  filtered: [],
  selected: -1,
  jobs: [],
  nodes: [],
  // The cluster's totals, summed from the node rows (model/nodes.js clusterTotals); null
  // when the node list could not be read.
  stats: null,
  // When the server's live copy stopped following the cluster (RFC 3339), or ''.
  staleSince: '',
  namespaces: ['ALL'],
  nsSelected: null,
  jobNsSel: null,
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
  consolidationCollapsed: false,

  // port forwards (bar above the Pods table)
  pfs: [],
};
