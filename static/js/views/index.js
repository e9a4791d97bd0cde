// Every view of the page: importing a view module registers it. Adding a view is one
// module and one line here; the order is the order of their refresh and reset calls.
import './pods.js';
import './jobs.js';
import './nodes.js';
import './rightsizing.js';
import './costs.js';
import './traffic.js';
import './assistant.js';
import './sre.js';
