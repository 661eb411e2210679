// The action draws the view itself again, through a multi-line import.
import {
  draw,
} from './view.js';
export function run() { draw(); }
