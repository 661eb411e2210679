// Milestones of the page's first load, as performance marks
// ("mossgrove:<name>"), so the time from start to the shown job list can be
// read from outside (bench/start_bench.sh). Later reloads add none.
let startMarks = true;

// `last`: a mark that may come after the first load has ended (one a frame
// or a later drawing of the list sets).
export function markStart(name, last) {
  if (!(startMarks || last) || typeof performance === 'undefined' || typeof performance.mark !== 'function') return;
  performance.mark('mossgrove:' + name);
}

// The first load is over: later reloads add no marks.
export function endStartMarks() {
  startMarks = false;
}
