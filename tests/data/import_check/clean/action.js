import { announce } from './state.js';
export function run() { announce('run'); }
