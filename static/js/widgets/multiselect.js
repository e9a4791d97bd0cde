// The namespace picker: a button with a filterable list of boxes; none ticked means all.
import {el} from '../core/dom.js';

export function createMultiSelect(root, placeholder, onChange) {
  root.classList.add('ms');
  root.replaceChildren();
  const label = el('span', {class: 'ms-label'}, placeholder);
  const btn = el('button', {type: 'button', class: 'ms-btn'}, label, el('span', {class: 'ms-caret'}, '▾'));
  const filter = el('input', {type: 'text', class: 'ms-filter', placeholder: 'filter namespaces',
    autocomplete: 'off', spellcheck: 'false'});
  const allBox = el('input', {type: 'checkbox', class: 'ms-all'});
  const list = el('div', {class: 'ms-list'});
  const panel = el('div', {class: 'ms-panel', hidden: true},
      filter, el('label', {class: 'ms-opt ms-opt-all'}, allBox, ' all namespaces'), list);
  root.append(btn, panel);

  let options = [];
  const ticked = new Set();

  const value = () => (ticked.size ? options.filter((o) => ticked.has(o)) : null);
  const fire = () => onChange(value());

  function draw() {
    const v = value();
    label.textContent = !v ? placeholder : v.length === 1 ? v[0] : v.length + ' namespaces';
    root.classList.toggle('ms-active', !!v);
    allBox.checked = ticked.size === 0;
    const q = filter.value.toLowerCase();
    const frag = document.createDocumentFragment();
    for (const name of options) {
      if (q && !name.toLowerCase().includes(q)) continue;
      const box = el('input', {type: 'checkbox', value: name});
      box.checked = ticked.has(name);
      frag.append(el('label', {class: 'ms-opt', title: name}, box, ' ' + name));
    }
    list.replaceChildren(frag);
  }

  btn.addEventListener('click', () => {
    panel.hidden = !panel.hidden;
    if (!panel.hidden) {
      draw();
      filter.focus();
    }
  });
  filter.addEventListener('input', draw);
  allBox.addEventListener('change', () => {
    const changed = ticked.size > 0;
    ticked.clear();
    draw();
    if (changed) fire();
  });
  list.addEventListener('change', (e) => {
    const box = e.target;
    if (!(box instanceof HTMLInputElement)) return;
    if (box.checked) ticked.add(box.value);
    else ticked.delete(box.value);
    draw();
    fire();
  });
  document.addEventListener('mousedown', (e) => {
    if (!panel.hidden && !root.contains(e.target)) panel.hidden = true;
  });

  draw();
  return {
    setOptions(names) {
      options = names.slice();
      const offered = new Set(options);
      let dropped = false;
      for (const t of [...ticked]) {
        if (!offered.has(t)) {
          ticked.delete(t);
          dropped = true;
        }
      }
      draw();
      if (dropped) fire();
    },
    clear() {
      ticked.clear();
      draw();
    },
    // Nothing ticked and nothing offered (another cluster's names are unknown until it answers).
    reset() {
      ticked.clear();
      options = [];
      draw();
    },
    value,
  };
}
