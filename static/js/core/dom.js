// DOM helpers: everything from the cluster goes in as text, never as markup.

export function $(id) {
  return document.getElementById(id);
}

// el('span', {class: 'x', title: 't'}, 'text', child...) — strings become text nodes.
export function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v == null || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'style') e.style.cssText = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else if (v === true) e.setAttribute(k, '');
      else e.setAttribute(k, String(v));
    }
  }
  return appendChildren(e, children);
}

// Appends nodes as they are and anything else (but null and false) as text; answers e.
export function appendChildren(e, children) {
  for (const c of children) {
    if (c == null || c === false) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

// The footer's status line.
export function setMsg(text) {
  const m = $('status-msg');
  if (m) m.textContent = text;
}

export function statusLabel(cls, text) {
  return el('span', {class: 'status ' + cls}, el('i', {class: 'dot'}), text);
}

export function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

// An empty value forgets the key.
export function storageSet(key, value) {
  try {
    if (value) window.localStorage.setItem(key, value);
    else window.localStorage.removeItem(key);
  } catch (_) { /* storage full or disabled: the value just isn't remembered */ }
}
