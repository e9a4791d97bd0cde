// The AI view: a chat with the cluster assistant of "/api/gemini", about the cluster or
// one pod. API keys stay in this browser's local storage (one per provider) and travel
// with each question; the server keeps nothing. Model replies reach the page as text.
import {state} from '../core/state.js';
import {$, el, setMsg, storageGet, storageSet} from '../core/dom.js';
import {jsend} from '../core/api.js';
import {errText} from '../core/format.js';
import {registerView, switchView} from '../core/registry.js';
import {hooks} from '../core/hooks.js';
import {
  EMPTY_CHAT_HINTS, MAX_TOKENS_KEY, MODEL_KEY, apiKeyStoreKey, chatRequest, contextLabel, keyStatusText,
  parseMaxTokens, turnDisplay,
} from '../model/assistant.js';

state.ai = {history: [], busy: false, pod: null, provider: 'openrouter'};

// Storage that can't be read or written leaves the values empty and unsaved, silently.
function load(key) {
  return storageGet(key) || '';
}
const store = storageSet;

export function loadApiKey(provider) {
  return load(apiKeyStoreKey(provider));
}
export function saveApiKey(provider, value) {
  store(apiKeyStoreKey(provider), String(value || '').trim());
}
export function loadMaxTokens() {
  return parseMaxTokens($('gemini-maxtokens').value);
}
export function loadModel() {
  return $('gemini-model').value.trim();
}

function keyStatus() {
  const st = $('gemini-key-status');
  st.textContent = keyStatusText(!!loadApiKey(state.ai.provider));
  st.title = st.textContent;
}

// Fills the key, model and max-tokens fields from local storage.
export function syncApiKeyField() {
  const provider = state.ai.provider;
  const key = $('gemini-key');
  key.value = loadApiKey(provider);
  key.placeholder = provider + ' key - stored locally';
  keyStatus();
  $('gemini-maxtokens').value = load(MAX_TOKENS_KEY);
  $('gemini-model').value = load(MODEL_KEY);
}

// The displayed content of one turn: one block, or one coloured bullet per line.
export function renderTurnText(role, text) {
  const d = turnDisplay(role, text);
  if (d.kind === 'plain') return el('div', {class: 'ai-plain'}, d.text);
  const box = el('div', {class: 'ai-lines'});
  for (const line of d.lines) {
    if (line.tone) box.append(el('div', {class: 'ai-bullet ai-' + line.tone}, '• ' + line.text));
    else box.append(el('div', {class: 'ai-line'}, line.text));
  }
  return box;
}

export function renderGemini() {
  const list = $('gemini-history');
  list.replaceChildren();
  for (const turn of state.ai.history) {
    list.append(el('div', {class: 'ai-turn'},
      el('div', {class: 'ai-role ai-role-' + (turn.role === 'user' ? 'user' : 'model')}, turn.role),
      renderTurnText(turn.role, turn.text)));
  }
  if (state.ai.busy) list.append(el('div', {class: 'ai-turn ai-thinking'}, 'thinking…'));
  if (!state.ai.history.length && !state.ai.busy) {
    list.append(el('div', {class: 'ai-empty dim'},
        el('div', null, EMPTY_CHAT_HINTS.lead),
        el('ul', null, ...EMPTY_CHAT_HINTS.examples(state.ai.pod).map((q) => el('li', null, q)))));
  }
  list.scrollTop = list.scrollHeight;
  $('gemini-ctx').textContent = contextLabel(state.ai.pod);
  $('gemini-provider').value = state.ai.provider;
  syncApiKeyField();
}

// Hand-over from the Pods view: the chat is about this pod (or the cluster when null).
export function geminiForPod(pod) {
  state.ai.pod = pod || null;
  switchView('assistant');
  renderGemini();
  $('gemini-input').focus();
}
hooks.askAiAbout = geminiForPod;


export async function sendGemini() {
  const input = $('gemini-input');
  const question = input.value.trim();
  if (!question || state.ai.busy) return;
  const chat = state.ai;
  chat.history.push({role: 'user', text: question});
  chat.busy = true;
  $('gemini-err').textContent = '';
  input.value = '';
  renderGemini();  // also reloads the stored key, model and cap
  const body = chatRequest({
    provider: chat.provider,
    apiKey: loadApiKey(chat.provider),
    model: loadModel(),
    maxTokens: loadMaxTokens(),
    pod: chat.pod,
    history: chat.history,
  });
  try {
    const answer = await jsend('POST', '/api/gemini', body);
    if (typeof answer.text !== 'string') throw new Error('bad answer: no text');
    chat.history.push({role: 'model', text: answer.text});
  } catch (e) {
    // The question stays and goes again, as history, with the next one.
    if (state.ai === chat) $('gemini-err').textContent = errText(e);
  } finally {
    chat.busy = false;
    // A context switch while waiting replaced the chat: the old answer is dropped.
    if (state.ai === chat) renderGemini();
  }
}

function init() {
  const key = $('gemini-key');
  key.addEventListener('input', () => {
    saveApiKey(state.ai.provider, key.value);
    keyStatus();
  });
  const maxTokens = $('gemini-maxtokens');
  maxTokens.addEventListener('input', () => store(MAX_TOKENS_KEY, maxTokens.value.trim()));
  const model = $('gemini-model');
  model.addEventListener('input', () => store(MODEL_KEY, model.value.trim()));
  $('gemini-provider').addEventListener('change', (e) => {
    state.ai.provider = e.target.value;
    setMsg('chat provider: ' + state.ai.provider);
    syncApiKeyField();
  });
  $('gemini-clear').addEventListener('click', () => {
    state.ai.history = [];
    state.ai.pod = null;
    $('gemini-err').textContent = '';
    renderGemini();
  });
  $('gemini-send').addEventListener('click', sendGemini);
  $('gemini-input').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      sendGemini();
    }
  });
}

registerView({
  name: 'assistant',
  aliases: ['gemini'],
  key: '5',
  init,
  enter: renderGemini,
  // The conversation was about the old cluster; the chosen provider stays.
  reset() {
    state.ai = {history: [], busy: false, pod: null, provider: state.ai.provider};
    if ($('gemini-history')) {
      $('gemini-err').textContent = '';
      renderGemini();
    }
  },
});
