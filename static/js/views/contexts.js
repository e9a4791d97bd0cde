// The kubeconfig contexts: the drop-down in the header and the switch.
import {state} from '../core/state.js';
import {$, el, setMsg} from '../core/dom.js';
import {jget, jsend} from '../core/api.js';
import {errText} from '../core/format.js';
import {refresh, resetCluster} from '../core/refresh.js';
import {pollPf} from './portforwards.js';

export async function loadContexts() {
  try {
    const r = await jget('/api/contexts');
    state.contexts = Array.isArray(r.contexts) ? r.contexts : [];
    state.currentCtx = r.current || '';
    $('ctx-status').textContent = '';
  } catch (e) {
    $('ctx-status').textContent = 'ctx err';
    setMsg('contexts: ' + errText(e));
  }
  renderContexts();
}

function renderContexts() {
  const sel = $('ctx-select');
  if (!state.contexts.length) {
    sel.replaceChildren(el('option', {value: '', disabled: true, selected: true}, '(none)'));
    sel.disabled = false;
  } else {
    sel.replaceChildren(...state.contexts.map((c) => el('option', {value: c}, c)));
    sel.value = state.currentCtx;
    sel.disabled = state.ctxSwitching;
  }
  if (state.ctxSwitching) $('ctx-status').textContent = 'switching...';
  else if ($('ctx-status').textContent === 'switching...') $('ctx-status').textContent = '';
}

export async function switchContext(name) {
  if (!name || name === state.currentCtx) return;
  state.ctxSwitching = true;
  renderContexts();
  setMsg('switching to ' + name + '...');
  try {
    const body = await jsend('POST', '/api/contexts/switch', {context: name});
    state.currentCtx = body.current || name;
    setMsg(body.warning ? 'warning: ' + body.warning : 'context: ' + state.currentCtx);
    resetCluster();
    refresh();
    pollPf();
  } catch (e) {
    setMsg('context switch failed: ' + errText(e));
    await loadContexts();
  } finally {
    state.ctxSwitching = false;
    renderContexts();
  }
}

export function bindContexts() {
  $('ctx-select').addEventListener('change', (e) => switchContext(e.target.value));
}
