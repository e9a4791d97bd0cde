// Hand-overs between views that don't import each other. The view that owns the target
// fills the hook in when its module loads; callers fall back to something sensible when a
// hook is empty.
export const hooks = {
  // askAiAbout(pod | null): open the AI view about one pod, or about the whole cluster.
  // Filled in by views/assistant.js; the Pods view's g key calls it.
  askAiAbout: null,
  // selectedPod(): the pod row selected in the Pods view, or null. Filled in by
  // views/pods.js; the traffic view starts from its namespace.
  selectedPod: null,
};
