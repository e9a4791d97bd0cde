// The traffic view (placeholder until the feature lands).
import {state} from '../core/state.js';
import {registerView} from '../core/registry.js';

state.traffic = {};

registerView({
  name: 'load',
  key: null,
});
