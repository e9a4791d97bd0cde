// brackenfold page: the entry. The code lives in the modules under js/ (one global state,
// no framework, no build step); importing the views registers them.
import './js/views/index.js';
import {start} from './js/core/boot.js';

if (document.getElementById('main')) start();
