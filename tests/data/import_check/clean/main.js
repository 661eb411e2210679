import { subscribe } from './state.js';
import { draw } from './view.js';
subscribe(draw);
