import { run } from './action.js';
export function draw() { return run; }
