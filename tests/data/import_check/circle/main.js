import { draw } from './view.js';
draw();
