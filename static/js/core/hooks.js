// Hand-overs between views that don't import each other. The view that owns the target
// fills the hook in when its module loads; callers fall back to something sensible when a
// hook is empty.
export const hooks = {
  // askAiAbout(pod | null): open the AI view about one pod, or about the whole cluster.
  // Filled in by views/assistant.js; the Pods view's g key calls it.
  askAiAbout: null,
  // closePatch(): close the patch dialog (#patch-modal) and drop what it holds. Filled in
  // by the view that opens the dialog; Escape calls it (without it the dialog is hidden).
  closePatch: null,
};
