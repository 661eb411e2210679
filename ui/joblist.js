// The sidebar: one row per job with its last run, the selection, and the
// Back up all button.
import { els, h, show, hide, agoSpan, afterNextFrame } from './dom.js';
import { SEP, STATUS, runSummary, attemptDotClass, rowEnding } from './format.js';
import { page, runs, historyOf, hasLocalDestination, enabledCloudCount, announce } from './state.js';
import { markStart } from './marks.js';

function jobRows() {
  return Array.from(els.jobList.querySelectorAll('.job-row'));
}

function rowOf(jobId) {
  return jobRows().find((row) => row.getAttribute('data-id') === jobId) || null;
}

// The first drawing of a long list builds and shows a screenful at once and
// the other rows a frame later: building and laying out a thousand rows
// before the first paint would keep the window blank a good while, and
// nobody has scrolled yet.
const FIRST_SCREEN_ROWS = 40;
let sidebarDrawn = false;
// Counts the drawings, so that rows left for later by one that has since
// been redrawn are not added as well.
let drawings = 0;

function jobRow(job) {
  const run = runs.shownAs(job.id);
  const latest = historyOf(job.id)[0] || null;

  let dot = page.historyKnown ? 'dot-never' : 'dot-pending';
  let stale = false;
  if (run === 'manual') dot = 'dot-running';
  else if (run === 'auto') dot = 'dot-syncing';
  else if (latest) {
    if (latest.status === STATUS.success) {
      const ageHours = (Date.now() - new Date(latest.startedAt).getTime()) / 3600000;
      stale = ageHours > 72;
      dot = stale ? 'dot-stale' : 'dot-success';
    } else {
      dot = attemptDotClass(latest);
    }
  }

  let time;
  if (run === 'manual') time = 'running...';
  else if (!latest) time = run === 'auto' ? 'syncing...' : page.historyKnown ? 'never' : '';
  const timeClass = 'job-row-time' + (stale ? ' stale' : '');

  const local = hasLocalDestination(job);
  const cloud = enabledCloudCount(job) > 0;
  const dest = local && cloud ? 'Local + Cloud' : local ? 'Local only' : cloud ? 'Cloud only' : 'No destination';

  let stat = '';
  if (run === 'manual') stat = 'syncing...';
  else if (latest) {
    const ending = rowEnding(latest);
    stat = (ending ? [ending] : []).concat(runSummary(latest)).join(SEP);
  }

  const badges = h('span', { class: 'job-row-badges' },
    job.auto_sync ? h('span', { class: 'badge-auto', text: 'AUTO' }) : null,
    job.versioning && job.versioning.enabled ? h('span', { class: 'badge-ver', text: 'VER' }) : null);

  const row = h('div', {
    class: 'job-row' + (job.id === page.selectedJobId ? ' selected' : ''),
    attrs: { 'data-id': job.id, role: 'button', tabindex: '0' },
  },
  h('div', { class: 'job-row-top' },
    h('div', { class: 'job-row-name' },
      h('span', { class: 'job-row-dot ' + dot }),
      h('span', { class: 'job-row-title', text: job.name, title: job.name }),
      badges),
    time === undefined ? agoSpan(latest.startedAt, '', timeClass) : h('span', { class: timeClass, text: time })),
  h('div', { class: 'job-row-bottom' },
    h('span', { class: 'job-row-dest', text: dest }),
    h('span', { class: 'job-row-stat', text: stat })));

  row.addEventListener('click', () => selectJob(job.id));
  row.addEventListener('keydown', (e) => {
    if (e.target === row && (e.key === 'Enter' || e.key === ' ')) {
      e.preventDefault();
      selectJob(job.id);
    }
  });
  return row;
}

// The rows of `jobs`, added to the list in one insertion.
function addRows(jobs) {
  const rows = document.createDocumentFragment();
  for (const job of jobs) rows.appendChild(jobRow(job));
  els.jobList.appendChild(rows);
}

export function renderSidebar() {
  const drawing = ++drawings;
  jobRows().forEach((row) => row.remove());
  if (!page.jobs.length) {
    show(els.emptyState, 'flex');
    return;
  }
  hide(els.emptyState);
  const firstDrawing = !sidebarDrawn;
  sidebarDrawn = true;
  const jobs = page.jobs;
  if (!firstDrawing || jobs.length <= FIRST_SCREEN_ROWS) {
    addRows(jobs);
    return;
  }
  addRows(jobs.slice(0, FIRST_SCREEN_ROWS));
  // A task of its own after the frame: what else waited for that frame (the
  // history's request) goes first.
  afterNextFrame().then(() => setTimeout(() => {
    if (drawing === drawings) addRows(jobs.slice(FIRST_SCREEN_ROWS));
    markStart('job-list-complete', true);
  }, 0));
}

export function selectJob(jobId) {
  page.selectedJobId = jobId;
  page.overviewChosen = jobId === null;
  announce('selection');
}

function updateBackupAllButton() {
  els.btnBackupAll.disabled = runs.busy || page.jobs.length === 0;
}

// The shown run's percentage in its row.
function paintProgress(progress) {
  const row = rowOf(progress.jobId);
  const stat = row && row.querySelector('.job-row-stat');
  if (stat) stat.textContent = progress.view.pct;
}

// The row of a job being deleted folds away until the reload drops it.
function foldRow(jobId) {
  const row = rowOf(jobId);
  if (row) {
    row.style.maxHeight = row.offsetHeight + 'px';
    void row.offsetHeight;
    row.classList.add('deleting');
  }
}

// What each announced change redraws in the sidebar (see state.js).
export function onPageChange(change, data) {
  switch (change) {
    case 'jobs':
      renderSidebar();
      updateBackupAllButton();
      break;
    case 'jobs-listed':
    case 'selection':
      renderSidebar();
      break;
    case 'run':
      updateBackupAllButton();
      renderSidebar();
      break;
    case 'busy':
      updateBackupAllButton();
      break;
    case 'progress':
      paintProgress(data);
      break;
    case 'deleting':
      foldRow(data);
      break;
    default:
      break;
  }
}
