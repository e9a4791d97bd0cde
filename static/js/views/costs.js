// The costs view (placeholder until the feature lands): its state and what a context
// switch drops.
import {state} from '../core/state.js';
import {registerView} from '../core/registry.js';

state.costs = {rows: [], services: []};

registerView({
  name: 'finops',
  key: '4',
  reset() {
    state.costs.rows = [];
    state.costs.services = [];
  },
});
