// import { draw } from './view.js';  (a comment names no import)
const subscribers = [];
export function subscribe(fn) { subscribers.push(fn); }
export function announce(change) { for (const fn of subscribers) fn(change); }
