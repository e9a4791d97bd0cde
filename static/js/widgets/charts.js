// SVG chart helpers: elements are built with DOM calls, and every text goes in as text.

import {appendChildren} from '../core/dom.js';

const SVG_NS = 'http://www.w3.org/2000/svg';

// svg('rect', {x: 0, width: 10}, child...) — strings become text nodes.
export function svg(tag, attrs, ...children) {
  const e = document.createElementNS(SVG_NS, tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v == null || v === false) continue;
      if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, String(v));
    }
  }
  return appendChildren(e, children);
}
