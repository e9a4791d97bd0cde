// The Nodes view: summary tiles, one card per node and the capacity analysis.
import {state} from '../core/state.js';
import {$, el} from '../core/dom.js';
import {fmtBytes, fmtCpu, fmtPct0, pct} from '../core/format.js';
import {registerView} from '../core/registry.js';
import {byName} from '../model/order.js';
import {barClass, clusterTotals, isControlPlane, usageClass} from '../model/nodes.js';
import {CAP_HEADROOM, capacityPlan} from '../model/capacity.js';
import {isActive} from '../model/workloads.js';

function nodeBar(p) {
  const fill = el('div', {class: 'bar-fill ' + (p == null ? '' : barClass(p))});
  fill.style.width = (p == null ? 0 : Math.min(100, Math.max(0, p))) + '%';
  return el('div', {class: 'bar'}, fill);
}

function nodeRow(label, p, figures, noBarText) {
  return el('div', {class: 'node-row'},
      el('span', {class: 'node-row-label'}, label),
      noBarText ? el('span', {class: 'bar-na'}, noBarText) : nodeBar(p),
      el('span', {class: 'node-row-pct num ' + (p == null ? 'dim' : '')}, noBarText ? '-' : fmtPct0(p)),
      el('span', {class: 'node-row-fig num'}, figures));
}

function nodeCard(n) {
  const cp = isControlPlane(n);
  const role = cp ?
      el('span', {class: 'node-role cp', title: 'control-plane node'}, '◆ ' + n.role) :
      el('span', {class: 'node-role'}, n.role);
  const head = el('div', {class: 'node-head'},
      el('span', {class: 'node-name', title: n.name}, n.name),
      el('span', {class: 'tb-spacer'}),
      role,
      el('span', {class: n.ready ? 'c-green' : 'c-red'}, n.ready ? 'Ready' : 'NotReady'),
      el('span', {class: 'dim'}, n.age),
      el('span', {class: 'dim num'}, (n.podCount || 0) + '/' + (n.podLimit || 0) + ' pods'));
  const rows = [
    nodeRow('CPU', pct(n.cpuUsed, n.cpuCap), fmtCpu(n.cpuUsed) + ' / ' + fmtCpu(n.cpuCap)),
    nodeRow('MEM', pct(n.memUsed, n.memCap), fmtBytes(n.memUsed) + ' / ' + fmtBytes(n.memCap)),
  ];
  if (n.ephHasUsed) {
    rows.push(nodeRow('EPH', pct(n.ephUsed, (n.ephUsed || 0) + (n.ephAvail || 0)),
        fmtBytes(n.ephUsed) + ' / ' + fmtBytes(n.ephCap)));
  } else {
    rows.push(nodeRow('EPH', null, fmtBytes(n.ephCap) + ' cap', 'live usage n/a'));
  }
  return el('div', {class: 'card node-card' + (cp ? ' cp' : '')}, head, ...rows);
}

function tile(value, unit, label, sub, cls) {
  return el('div', {class: 'tile'},
      el('div', {class: 'tile-val num ' + (cls || '')}, value, unit ? el('span', {class: 'tile-unit'}, unit) : null),
      el('div', {class: 'tile-label'}, label),
      el('div', {class: 'tile-sub num'}, sub));
}

function pctTile(used, cap, label, fmt) {
  const p = pct(used, cap);
  return tile(p == null ? '-' : String(Math.round(p)), p == null ? '' : '%', label,
      fmt(used) + ' / ' + fmt(cap), p == null ? '' : usageClass(p));
}

export function renderNodes() {
  const nodes = state.nodes;
  // The refresh summed the rows already; before the first one there are none.
  const t = state.stats || clusterTotals(nodes);
  $('node-summary').textContent = !nodes.length ? 'no nodes' :
      nodes.length + ' nodes · cpu ' + fmtCpu(t.cpuUsed) + '/' + fmtCpu(t.cpuCap) +
      ' · mem ' + fmtBytes(t.memUsed) + '/' + fmtBytes(t.memCap);

  const tiles = [];
  if (nodes.length) {
    let readyLine = t.ready + '/' + t.count + ' ready';
    if (t.controlPlane) readyLine += ' · ' + t.controlPlane + ' control-plane';
    tiles.push(tile(String(t.count), '', 'nodes', readyLine));
    tiles.push(pctTile(t.cpuUsed, t.cpuCap, 'cpu used', fmtCpu));
    tiles.push(pctTile(t.memUsed, t.memCap, 'memory used', fmtBytes));
    tiles.push(tile(String(t.podCount), '', 'pods', t.podCount + ' / ' + t.podLimit + ' slots'));
    if (t.ephKnown) tiles.push(pctTile(t.ephUsed, t.ephCap, 'storage used', fmtBytes));
    else tiles.push(tile(fmtBytes(t.ephCap), '', 'storage', 'capacity'));
  }
  $('node-stats').replaceChildren(...tiles);

  const sorted = nodes.slice().sort((a, b) => (isControlPlane(b) - isControlPlane(a)) || byName(a, b));
  $('node-list').replaceChildren(...sorted.map(nodeCard));
  renderConsolidation();
}

function capBar(label, value, max, tone, note) {
  const fill = el('div', {class: 'cap-fill tone-' + tone});
  fill.style.width = Math.min(100, (value / max) * 100) + '%';
  return el('div', {class: 'cap-bar'},
      el('span', {class: 'cap-bar-label'}, label),
      el('div', {class: 'cap-track'}, fill),
      el('span', {class: 'cap-bar-val num c-' + tone}, String(value)),
      el('span', {class: 'cap-bar-note dim'}, note || ''));
}

function renderConsolidation() {
  const card = $('consolidation-card');
  const nodes = state.nodes;
  const pods = state.pods;
  const active = pods.filter(isActive);
  if (!nodes.length || !pods.length || !active.length) {
    card.hidden = true;
    card.replaceChildren();
    return;
  }
  card.hidden = false;
  const chevron = el('span', {class: 'chevron'}, '▾');
  const head = el('div', {class: 'cap-head', tabindex: '0', role: 'button',
    'aria-expanded': String(!state.consolidationCollapsed)},
  chevron, el('span', {class: 'cap-title'}, 'capacity analysis'));
  const toggle = () => {
    state.consolidationCollapsed = !state.consolidationCollapsed;
    renderConsolidation();
  };
  head.addEventListener('click', toggle);
  head.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      toggle();
    }
  });
  card.classList.toggle('collapsed', state.consolidationCollapsed);

  const plan = capacityPlan(nodes, pods);
  const max = plan.barMax;
  const body = el('div', {class: 'cap-body'});
  let badge;
  if (plan.removableNow <= 0 && plan.removableIdeal <= 0) {
    badge = el('span', {class: 'badge badge-green'}, 'at floor');
    body.append(
        capBar('current', plan.nodeCount, max, 'green'),
        capBar('needed', plan.reqMin, max, 'green', 'binding: ' + plan.reqBinding),
        el('div', {class: 'cap-note'},
            'Running at the minimum node count these workloads fit on - nothing to consolidate.'));
  } else {
    const now = plan.removableNow > 0;
    badge = now ?
        el('span', {class: 'badge badge-yellow'},
            plan.removableNow + (plan.removableNow === 1 ? ' node' : ' nodes') + ' removable') :
        el('span', {class: 'badge badge-green'}, 'right-size to shrink');
    body.append(
        capBar('current', plan.nodeCount, max, 'yellow'),
        capBar('needed now', plan.reqMin, max, now ? 'green' : 'red',
            'by requests · binding: ' + plan.reqBinding));
    if (plan.liveMin < plan.reqMin) {
      body.append(capBar('after right-sizing', plan.liveMin, max, 'green',
          'by live usage +' + Math.round((CAP_HEADROOM - 1) * 100) + '% · ' + plan.liveBinding));
    }
    const verdict = now ?
        el('div', {class: 'cap-verdict c-green'},
            plan.nodeCount + ' nodes running, ' + plan.reqMin + ' needed for current reservations - ',
            el('b', null, plan.removableNow + (plan.removableNow === 1 ? ' node' : ' nodes') + ' can be drained now'),
            '.') :
        el('div', {class: 'cap-verdict c-yellow'},
            'All ' + plan.nodeCount + ' nodes are pinned by ', el('b', null, 'requests'),
            ', but live usage fits on ' + plan.liveMin + '. Right-size over-requested pods to free ',
            el('b', null, plan.removableIdeal + (plan.removableIdeal === 1 ? ' node' : ' nodes')), '.');
    body.append(verdict, el('div', {class: 'cap-note dim'},
        'Scheduler is holding ', el('b', null, fmtCpu(plan.idleCpu)), ' cpu and ',
        el('b', null, fmtBytes(plan.idleMem)),
        " mem that pods reserved but aren't using - that's what keeps the extra capacity alive."));
  }
  if (plan.unscheduled > 0) {
    const n = plan.unscheduled;
    body.append(el('div', {class: 'cap-note cap-unscheduled c-red'},
        n + (n === 1 ? ' pod is' : ' pods are') + ' Pending without a node - ' +
        (n === 1 ? 'its requests count' : 'their requests count') +
        ' as demand, and no node can be drained while ' + (n === 1 ? 'it waits' : 'they wait') + '.'));
  }
  head.append(el('span', {class: 'tb-spacer'}), badge);
  card.replaceChildren(head, state.consolidationCollapsed ? '' : body);
}

registerView({
  name: 'nodes',
  key: '2',
  init: renderNodes,
  refresh: renderNodes,
  reset: renderNodes,
});
