// The AI view (placeholder until the feature lands): the conversation's state, and the
// hand-over from the Pods view's g key.
import {state} from '../core/state.js';
import {$} from '../core/dom.js';
import {registerView, switchView} from '../core/registry.js';
import {hooks} from '../core/hooks.js';

state.ai = {history: [], busy: false, pod: null, provider: 'openrouter'};

// Opens the view about one pod, or about the whole cluster when pod is null.
hooks.askAiAbout = (pod) => {
  state.ai.pod = pod || null;
  switchView('gemini');
  const input = $('gemini-input');
  if (input) input.focus();
};

registerView({
  name: 'gemini',
  key: '5',
  // The conversation was about the old cluster; the chosen provider stays.
  reset() {
    state.ai = {history: [], busy: false, pod: null, provider: state.ai.provider};
  },
});
