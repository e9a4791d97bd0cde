// The AI panel's pure logic: how a turn is shown, the stored settings' keys and values,
// and the request body. No DOM here, so tests import it directly.

export const STORAGE_PREFIX = 'brackenfold:';
export const MAX_TOKENS_KEY = STORAGE_PREFIX + 'maxTokens';
export const MODEL_KEY = STORAGE_PREFIX + 'orModel';

export function apiKeyStoreKey(provider) {
  return STORAGE_PREFIX + 'apiKey:' + provider;
}

const SIGIL_LINE = /^\s*\[([+!-])\] ?(.*)$/;
const HAS_SIGIL = /^\s*\[[+!-]\]/;
const TONES = {'+': 'good', '!': 'bad', '-': 'neutral'};

// How one turn is shown: {kind: 'plain', text} keeps the text as one block;
// {kind: 'lines', lines: [{tone, text}]} is one block per non-blank line, where tone is
// 'good', 'bad' or 'neutral' for a sigil bullet and null for any other line. Only the
// model's turns are read for sigils.
export function turnDisplay(role, text) {
  const s = String(text == null ? '' : text);
  const lines = s.split(/\r?\n/);
  if (role !== 'model' || !lines.some((l) => HAS_SIGIL.test(l))) return {kind: 'plain', text: s};
  const out = [];
  for (const line of lines) {
    if (line.trim() === '') continue;
    const m = SIGIL_LINE.exec(line);
    out.push(m ? {tone: TONES[m[1]], text: m[2]} : {tone: null, text: line});
  }
  return {kind: 'lines', lines: out};
}

// The max-tokens field as a base-10 integer; 0 unless it is a finite number above 0.
export function parseMaxTokens(value) {
  const n = parseInt(String(value == null ? '' : value).trim(), 10);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

export function contextLabel(pod) {
  return pod ? 'context: cluster + pod ' + pod.namespace + '/' + pod.name : 'context: cluster';
}

// The body of POST /api/gemini.
export function chatRequest({provider, apiKey, model, maxTokens, pod, history}) {
  return {
    provider,
    apiKey: apiKey || '',
    model: model || '',
    maxTokens: maxTokens || 0,
    namespace: pod ? pod.namespace : '',
    pod: pod ? pod.name : '',
    history: history.map((t) => ({role: t.role, text: t.text})),
  };
}

// The key's status: one saved in this browser goes with each question; without one the
// server answers with its own key (OPENROUTER_API_KEY in its environment) when it has one.
export function keyStatusText(saved) {
  return saved ? 'saved ✓' : 'not set here - the server\'s OPENROUTER_API_KEY is used if it has one';
}

// What an empty chat shows: what the assistant sees and a few questions to start from.
export const EMPTY_CHAT_HINTS = {
  lead: 'Ask about the cluster, or press g on a pod in the Pods view to ask about that pod. ' +
    'The assistant reads the cluster (read-only kubectl) before it answers. For example:',
  examples(pod) {
    if (pod) {
      return [
        'Why is ' + pod.name + ' not ready?',
        'Is ' + pod.name + ' sized right for what it uses?',
        'What do the last events of ' + pod.name + ' say?',
      ];
    }
    return ['Which pods are unhealthy, and why?', 'Which workloads request far more than they use?',
      'Is any node short of CPU or memory?'];
  },
};
