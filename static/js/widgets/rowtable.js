// Windowed table body: only the rows in view are in the DOM, so five thousand pods redraw
// (and filter on every keystroke) in a few milliseconds. The header comes from the columns.
import {el} from '../core/dom.js';
import {bodyRow, buildHead} from './columns.js';

const ROW_H = 26;
const OVERSCAN = 8;

export function createRowTable(table, columns) {
  buildHead(table, columns);
  const wrap = table.parentElement;
  const tbody = table.tBodies[0];
  const vt = {rows: [], selected: -1, rowH: ROW_H, frame: 0};

  table.cellTexts = (i) => vt.rows.map((r) => columns[i].text(r));

  function spacer(h) {
    const td = el('td', {colspan: columns.length});
    td.style.height = h + 'px';
    return el('tr', {class: 'spacer', 'aria-hidden': 'true'}, td);
  }

  function buildRow(r, i) {
    const tr = bodyRow(columns, r, {titleFromText: true});
    tr.dataset.idx = i;
    if (i % 2 === 1) tr.className = 'even';
    if (i === vt.selected) tr.classList.add('selected');
    return tr;
  }

  function draw() {
    vt.frame = 0;
    const n = vt.rows.length;
    const head = table.tHead ? table.tHead.offsetHeight : 0;
    const view = wrap.clientHeight || 800;
    const top = Math.max(0, wrap.scrollTop - head);
    const first = Math.max(0, Math.floor(top / vt.rowH) - OVERSCAN);
    const last = Math.min(n, Math.ceil((top + view) / vt.rowH) + OVERSCAN);
    const frag = document.createDocumentFragment();
    if (first > 0) frag.append(spacer(first * vt.rowH));
    for (let i = first; i < last; i++) frag.append(buildRow(vt.rows[i], i));
    if (last < n) frag.append(spacer((n - last) * vt.rowH));
    tbody.replaceChildren(frag);
    // The stylesheet decides the row height; learn it once from the first drawn row (a
    // layout read on every draw would cost more than the draw).
    if (!vt.measured && wrap.clientHeight) {
      const sample = tbody.querySelector('tr:not(.spacer)');
      const h = sample ? sample.getBoundingClientRect().height : 0;
      if (h > 0) {
        vt.measured = true;
        if (Math.abs(h - vt.rowH) > 0.5) {
          vt.rowH = h;
          draw();
        }
      }
    }
  }

  wrap.addEventListener('scroll', () => {
    if (!vt.frame) vt.frame = requestAnimationFrame(draw);
  }, {passive: true});

  vt.setRows = (rows, selected) => {
    vt.rows = rows;
    vt.selected = selected == null ? -1 : selected;
    if (vt.frame) cancelAnimationFrame(vt.frame);
    draw();
  };
  vt.redraw = () => draw();
  vt.scrollToRow = (i) => {
    if (i < 0 || !wrap.clientHeight) return;
    const head = table.tHead ? table.tHead.offsetHeight : 0;
    const rowTop = i * vt.rowH;
    const visible = wrap.clientHeight - head;
    if (rowTop < wrap.scrollTop) wrap.scrollTop = rowTop;
    else if (rowTop + vt.rowH > wrap.scrollTop + visible) wrap.scrollTop = rowTop + vt.rowH - visible;
    draw();
  };
  vt.rowIndexAt = (target) => {
    const tr = target.closest('tr');
    if (!tr || !tbody.contains(tr) || tr.classList.contains('spacer')) return -1;
    return Number(tr.dataset.idx);
  };
  vt.tbody = tbody;
  return vt;
}
