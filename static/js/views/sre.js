// The SRE console's three views (placeholders until the feature lands). Their entries in
// the side bar show only when the server says the console is configured.
import {state} from '../core/state.js';
import {$} from '../core/dom.js';
import {jget} from '../core/api.js';
import {registerView} from '../core/registry.js';
import {makeResizable} from '../widgets/columns.js';

state.sre = {config: null};

async function loadSreConfig() {
  let cfg = null;
  try {
    cfg = await jget('/api/sre/config');
  } catch (_) {
    cfg = null;
  }
  state.sre.config = cfg;
  const on = !!(cfg && cfg.configured === true);
  for (const a of document.querySelectorAll('.nav-sre')) a.hidden = !on;
}

registerView({
  name: 'sre-overview',
  key: null,
  init() {
    makeResizable($('sre-inc-table'), 'fill');
    makeResizable($('sre-prop-table'), 'fill');
    loadSreConfig();
  },
});
registerView({name: 'incidents', key: null});
registerView({name: 'remediation', key: null});
