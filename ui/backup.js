// Backup runs started from the page: one job's run, a Back up all pass, and
// the runs of triggers whose turn has come.
import { invoke } from './bridge.js';
import { setStatus, showStatus, showToast } from './dom.js';
import { OUTCOME, plural, formatBytes, errorText, oneLine, sleep, jobRunStatus } from './format.js';
import { page, runs, findJob, announce } from './state.js';
import { loadJobs } from './load.js';

// The running state stays on screen at least this long.
const MIN_DISPLAY_MS = 1000;

// One job's run, start to end: the run state, the views, the closing
// status, then the triggers remembered meanwhile. `drive`: the mount folder
// of the drive whose arrival set the run off.
export async function runBackup(jobId, backupType, drive) {
  const type = backupType || 'manual';
  const run = runs.beginJob(jobId, type, drive);
  if (!run) return;
  if (type === 'manual') {
    page.selectedJobId = jobId;
    page.overviewChosen = false;
  }
  announce('run', jobId);

  let result;
  try {
    result = await backUpJob(run);
  } catch (err) {
    result = { kind: 'refused', text: errorText(err) };
  }
  runs.endJob(result.kind !== 'up to date');

  if (result.kind === 'up to date') {
    showStatus('All ' + plural(result.totalFiles, 'file') + ' up to date', 'success');
    announce('run');
  } else if (result.kind === 'refused') {
    // A refusal is a failure, whatever its text says; the record the core
    // keeps of it comes with the reload.
    await loadJobs();
    announce('busy');
    showStatus('Backup failed: ' + oneLine(result.text), 'error');
    showToast('Backup failed', result.text, 'error');
  } else {
    // The panel and the status line change together: the status follows
    // the reload that brings the run's record.
    await loadJobs();
    announce('busy');
    showStatus(...jobRunStatus(result.outcome, runs.progress));
  }
  runs.drain();
}

// Runs one job in the core: { kind: 'up to date', totalFiles } when the
// estimate of a manual run finds nothing to copy (no run is started), else
// { kind: 'ended', outcome } once the run has ended, with the end its event
// told ({} when none came in time). Rejects with the core's refusal.
async function backUpJob(run) {
  const jobId = run.jobId;
  const started = Date.now();
  if (run.type === 'manual') {
    try {
      const estimate = await invoke('estimate_backup', { jobId });
      // An empty source is run all the same: the core records that there was
      // nothing to back up, and the card says so.
      if (estimate && estimate.filesToCopy === 0 && estimate.totalFiles > 0) {
        return { kind: 'up to date', totalFiles: estimate.totalFiles };
      }
      if (estimate) {
        setStatus('Backing up ' + plural(estimate.filesToCopy, 'file') + ' (' + formatBytes(estimate.bytesToCopy) + ')...');
      }
    } catch (err) {
      console.warn('Estimation skipped:', err);
    }
  }
  const answer = await invoke('start_backup', { jobId, backupType: run.type });
  // A cancelled run answers so, whether or not its event comes; the answer
  // tells a cancel from an abort at a ransomware warning, which the event
  // does not.
  if (answer && answer.status === OUTCOME.cancelled) runs.settle(run, { status: OUTCOME.cancelled });
  if (answer && answer.status === OUTCOME.aborted) {
    if (run.ended) run.ended = { status: OUTCOME.aborted };
    else runs.settle(run, { status: OUTCOME.aborted });
  }
  // The running state stays on screen long enough to be seen.
  const elapsed = Date.now() - started;
  if (elapsed < MIN_DISPLAY_MS) await sleep(MIN_DISPLAY_MS - elapsed);
  await runs.waitForEnd(run);
  return { kind: 'ended', outcome: run.ended || {} };
}

export async function cancelBackup(jobId) {
  try {
    await invoke('cancel_backup', { jobId });
    runs.cancelJobRequested(jobId);
    announce('cancel', jobId);
  } catch (err) {
    console.error('Cancel error:', err);
  }
}

// A Back up all pass, start to end, as runBackup is for one job.
export async function runAllBackups() {
  if (!page.jobs.length) return;
  const pass = runs.beginAll();
  if (!pass) return;
  announce('busy');
  setStatus('Running all backups...');
  let failure = null;
  try {
    await invoke('start_all_backups', {});
  } catch (err) {
    failure = errorText(err);
  }
  runs.endAll();

  if (failure !== null) {
    // Every job ran; the error names those that could not, one per job.
    showStatus('Backups failed: ' + failure, 'error');
    showToast('Backups failed', failure, 'error');
  } else if (pass.failed || pass.cancelled) {
    const parts = [];
    if (pass.failed) parts.push(pass.failed + ' failed');
    if (pass.cancelled) parts.push(pass.cancelled + ' cancelled');
    showStatus('Backups finished: ' + parts.join(', '), pass.failed ? 'error' : 'warning');
  } else {
    showStatus('All backups complete!', 'success');
  }
  await loadJobs();
  announce('busy');
  runs.drain();
}

function triggerStatus(jobId, type, drive) {
  const job = findJob(jobId);
  const name = job ? ' (' + job.name + ')' : '';
  if (type === 'scheduled') return 'Scheduled backup triggered' + name;
  if (drive !== undefined) return 'Drive connected: ' + drive + ' \u2014 backup triggered' + name;
  return 'Folder changed \u2014 auto-sync triggered' + name;
}

// The run of a remembered trigger, started by the run state when its turn
// has come.
export function runTriggered(jobId, type) {
  const drive = type === 'scheduled' ? undefined : runs.takeDrive(jobId);
  setStatus(triggerStatus(jobId, type, drive));
  runBackup(jobId, type, drive);
}

