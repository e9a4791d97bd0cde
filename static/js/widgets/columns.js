// Table columns: the header and the body rows built from the column descriptors, and
// resizable widths that are remembered per table. The windowed tables of many rows
// (widgets/rowtable.js) and the plain ones (fillBody) make their rows alike.
//
// A column descriptor: {head, width, headTitle, cls, text(row), title(row), render(td, row)}.
// head and width make the header (width as in CSS, e.g. '13%'); cls goes on the header
// cell and on every body cell; text() is the cell's text (also used to fit the width),
// render() replaces it when the cell holds more than text; title() is the cell's tooltip.
import {el, storageGet, storageSet} from '../core/dom.js';

// One body row of item: a cell per column. With titleFromText a column without title()
// shows its text as the tooltip (a cell its column cuts shows whole on hover).
export function bodyRow(columns, item, {titleFromText = false} = {}) {
  const tr = document.createElement('tr');
  for (const c of columns) {
    const td = document.createElement('td');
    if (c.cls) td.className = c.cls;
    if (c.render) c.render(td, item);
    else td.textContent = c.text(item);
    const t = c.title ? c.title(item) : titleFromText && c.text ? c.text(item) : '';
    if (t) td.title = t;
    tr.append(td);
  }
  return tr;
}

// A row of one cell across the table: a table's "nothing here" or "loading" line, or
// what opens under a row.
export function wideRow(columns, content, {rowClass = null, cellClass = null} = {}) {
  return el('tr', {class: rowClass}, el('td', {colspan: String(columns.length), class: cellClass}, content));
}

// The <colgroup> and <thead> of a table, from its columns.
export function buildHead(table, columns) {
  const group = el('colgroup', null, ...columns.map((c) => el('col', {style: c.width ? 'width:' + c.width : null})));
  const head = el('thead', null, el('tr', null,
      ...columns.map((c) => el('th', {class: c.cls || null, title: c.headTitle || null}, c.head))));
  for (const old of table.querySelectorAll(':scope > colgroup, :scope > thead')) old.remove();
  table.prepend(group, head);
}

const GRIP_PX = 9;
const MIN_GROW = 48;
const MIN_FILL = 56;
const FIT_PAD = 22;

let measureCtx = null;

function textWidth(text, font) {
  if (!measureCtx) measureCtx = document.createElement('canvas').getContext('2d');
  measureCtx.font = font;
  return measureCtx.measureText(text).width;
}

// mode 'grow': a column takes what it is dragged to and the table grows; 'fill': a column
// trades width with its right neighbour and the table always fills its wrapper.
export function makeResizable(table, mode) {
  if (!table || !table.tHead || !table.tHead.rows.length) return;
  const fill = mode === 'fill';
  const ths = [...table.tHead.rows[0].cells];
  let group = table.querySelector('colgroup');
  if (!group || group.children.length !== ths.length) {
    if (group) group.remove();
    group = el('colgroup');
    for (let i = 0; i < ths.length; i++) group.append(el('col'));
    table.prepend(group);
  }
  const cols = [...group.children];
  const wrap = table.parentElement;
  const key = 'brackenfold:cols:' + table.id;
  let widths = null;

  function apply(ws) {
    widths = ws;
    ws.forEach((w, i) => { cols[i].style.width = w + 'px'; });
    table.style.width = ws.reduce((a, b) => a + b, 0) + 'px';
  }

  // Percent widths become pixels the first time the user touches a column.
  function freeze() {
    if (!widths) apply(ths.map((th) => Math.max(1, Math.round(th.getBoundingClientRect().width))));
  }

  function save() {
    storageSet(key, JSON.stringify(widths.map((w) => Math.round(w))));
  }

  function fitToWrap() {
    if (!fill || !widths) return;
    const target = Math.floor(wrap.clientWidth);
    if (target <= 0) return;
    const sum = widths.reduce((a, b) => a + b, 0);
    if (sum === target) return;
    const scaled = widths.map((w) => Math.max(1, Math.floor((w * target) / sum)));
    const rest = target - scaled.reduce((a, b) => a + b, 0);
    scaled[scaled.length - 1] = Math.max(1, scaled[scaled.length - 1] + rest);
    apply(scaled);
  }

  function widestContent(i) {
    const th = ths[i];
    let w = textWidth(th.textContent, getComputedStyle(th).font);
    const sample = table.tBodies[0] && table.tBodies[0].querySelector('tr:not(.spacer) td');
    const font = getComputedStyle(sample || table).font;
    const texts = typeof table.cellTexts === 'function' ? table.cellTexts(i) :
        [...table.querySelectorAll('tbody tr')].map((r) => (r.cells[i] ? r.cells[i].textContent : ''));
    for (const t of texts) w = Math.max(w, textWidth(t, font));
    return Math.ceil(w) + FIT_PAD;
  }

  ths.forEach((th, i) => {
    if (fill && i === ths.length - 1) return;
    const grip = el('span', {class: 'col-grip', title: 'drag to resize · double-click to fit'});
    grip.style.width = GRIP_PX + 'px';
    th.append(grip);
    grip.addEventListener('click', (e) => e.stopPropagation());
    grip.addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      e.stopPropagation();
      freeze();
      const startX = e.clientX;
      const start = widths.slice();
      document.body.classList.add('col-dragging');
      const move = (ev) => {
        const dx = ev.clientX - startX;
        const ws = start.slice();
        if (fill) {
          const pair = start[i] + start[i + 1];
          const a = Math.min(Math.max(start[i] + dx, MIN_FILL), Math.max(MIN_FILL, pair - MIN_FILL));
          ws[i] = a;
          ws[i + 1] = pair - a;
        } else {
          ws[i] = Math.max(MIN_GROW, start[i] + dx);
        }
        apply(ws);
      };
      const up = () => {
        document.removeEventListener('mousemove', move);
        document.removeEventListener('mouseup', up);
        document.body.classList.remove('col-dragging');
        save();
      };
      document.addEventListener('mousemove', move);
      document.addEventListener('mouseup', up);
    });
    grip.addEventListener('dblclick', (e) => {
      e.preventDefault();
      e.stopPropagation();
      freeze();
      const ws = widths.slice();
      const fit = widestContent(i);
      if (fill) {
        const pair = ws[i] + ws[i + 1];
        const a = Math.min(Math.max(fit, MIN_FILL), Math.max(MIN_FILL, pair - MIN_FILL));
        ws[i] = a;
        ws[i + 1] = pair - a;
      } else {
        ws[i] = Math.max(MIN_GROW, fit);
      }
      apply(ws);
      save();
    });
  });

  const saved = parseSavedWidths(storageGet(key), ths.length);
  if (saved) apply(saved);
  if (fill) {
    if (!widths) {
      // Fill tables start from their header proportions once they have a size.
      const init = () => {
        if (!widths && wrap.clientWidth > 0) freeze();
        fitToWrap();
      };
      new ResizeObserver(init).observe(wrap);
    } else {
      new ResizeObserver(fitToWrap).observe(wrap);
    }
  }
}

// A stored list is used only when it matches the table; anything unreadable is ignored.
export function parseSavedWidths(raw, count) {
  if (!raw) return null;
  let v;
  try {
    v = JSON.parse(raw);
  } catch (_) {
    return null;
  }
  if (!Array.isArray(v) || v.length !== count) return null;
  if (!v.every((w) => typeof w === 'number' && Number.isFinite(w) && w > 0)) return null;
  return v.map((w) => Math.round(w));
}
