// The page's run state: what it runs (one job's run, a Back up all pass, a
// restore beside them) and the triggers it holds back meanwhile. It touches
// neither the document nor the core: the page connects it to both.
import { STATUS, OUTCOME } from './format.js';

// The cool-down after a one-job run's end before an automatic trigger runs.
export const AUTO_BACKUP_COOLDOWN_MS = 30000;
// How long the page waits, after a run's command answered, for the event
// that says how the run ended (events and answers travel separately).
export const END_EVENT_GRACE_MS = 2000;

// What the page runs, and every change to it. The page is in one state:
//   'idle'  nothing it started runs;
//   'job'   one job's run (Run, a trigger, or a new job's first sync), from
//           its start until start_backup answers;
//   'all'   a Back up all pass, until start_all_backups answers.
// Beside any of them it may be restoring (`restore`, from Start until
// start_restore answers). A restore runs alongside backups, as the core
// lets it: it neither waits for them nor holds anything back.
//
// What a trigger (folder change, drive arrival, schedule) does:
//   idle        a scheduled one runs at once; the others once the
//               cool-down after the last one-job run's end has passed, so
//               that run's own after-effects do not start another at once;
//   job, all    it is remembered, once per job in arrival order (a
//               scheduled one taking over the job's earlier kind), and runs
//               when the page is idle again;
//   first sync  the same, until the new job's watcher has started;
//   restoring   what it does in the state beside the restore.
//
// A run's command answers null whether the run succeeded, failed or was
// cancelled; how it ended comes in its own event, which may arrive before
// or after the answer. The views draw `shown` (the ring or the bar of one
// job's run) until that event; the state ends with the answer.
export function createRuns(options) {
  const env = Object.assign({
    now: () => Date.now(),
    // Whether the job is still in the list.
    hasJob: () => true,
    // Starts the run of a remembered trigger whose turn has come.
    startTriggered: () => {},
    // Whether end events can arrive at all (no event bridge: none come).
    events: true,
    graceMs: END_EVENT_GRACE_MS,
    cooldownMs: AUTO_BACKUP_COOLDOWN_MS,
  }, options);
  return {
    env,
    state: 'idle',
    // The one job's run: { jobId, type, ended, onEnd, drive, started };
    // `ended` is the end its event told; `drive` the mount folder of the
    // drive whose arrival set it off, if one did; `started` whether the
    // core has said anything of the run yet.
    job: null,
    // The Back up all pass: the end statuses counted so far.
    pass: null,
    // The one job's run the views draw: { jobId, type, cancelRequested,
    // finishing }; `finishing` is the count of copies a taken cancel waits
    // for, as the core last told it (null until it tells).
    shown: null,
    // The restore: { jobId, ended, onEnd, cancelRequested, progress }.
    restore: null,
    firstSync: false,
    // Counts of the latest progress event, for the run's closing status.
    progress: { copied: 0, skipped: 0, total: 0 },
    // When the last one-job run that sent start_backup ended.
    lastEnd: 0,
    // Remembered triggers: job id -> 'auto' or 'scheduled'.
    pending: new Map(),
    pendingTimer: null,
    // Jobs whose next trigger comes from a drive arrival, with the drive's
    // mount folder: the run is an automatic one like a folder change's, but
    // the status names the drive.
    drives: new Map(),

    get busy() {
      return this.state !== 'idle';
    },

    // idle -> job; null, and nothing changed, when the page is not idle.
    beginJob(jobId, type, drive) {
      if (this.busy) return null;
      this.state = 'job';
      this.job = { jobId, type, ended: null, onEnd: null, drive, started: false };
      this.shown = { jobId, type, cancelRequested: false, finishing: null };
      this.progress = { copied: 0, skipped: 0, total: 0 };
      return this.job;
    },

    // job -> idle. `asked`: start_backup was sent (a manual run whose
    // estimate found nothing to copy never sends it), and the cool-down
    // counts from now.
    endJob(asked) {
      this.state = 'idle';
      this.job = null;
      this.shown = null;
      if (asked) this.lastEnd = this.env.now();
    },

    // idle -> all; null, and nothing changed, when the page is not idle.
    beginAll() {
      if (this.busy) return null;
      this.state = 'all';
      this.pass = { failed: 0, cancelled: 0 };
      return this.pass;
    },

    // all -> idle.
    endAll() {
      this.state = 'idle';
      this.pass = null;
    },

    // A new job's first sync holds triggers back from its run's start until
    // its watcher has started.
    beginFirstSync() {
      this.firstSync = true;
    },

    endFirstSync() {
      this.firstSync = false;
      this.drain();
    },

    // A later restore takes the place of one whose dialog was closed while
    // it ran; the earlier one's end then leaves the later one be.
    beginRestore(jobId) {
      this.restore = { jobId, ended: null, onEnd: null, cancelRequested: false, progress: { current: 0, total: 0 } };
      return this.restore;
    },

    noteRestoreProgress(p) {
      if (this.restore && (!p.jobId || p.jobId === this.restore.jobId)) {
        this.restore.progress = { current: p.current || 0, total: p.total || 0 };
      }
    },

    // Whether a restore of the job is under way (its Run and Restore wait).
    restoring(jobId) {
      return !!this.restore && this.restore.jobId === jobId;
    },

    endRestore(run) {
      if (this.restore === run) this.restore = null;
    },

    cancelRestoreRequested(jobId) {
      if (this.restore && this.restore.jobId === jobId) this.restore.cancelRequested = true;
    },

    // The core took a cancel of the shown run: it says so until the run ends.
    // `finishing`: the copies the cancel waits for, when the core told them.
    cancelJobRequested(jobId, finishing) {
      if (!this.shown || this.shown.jobId !== jobId) return;
      this.shown.cancelRequested = true;
      if (typeof finishing === 'number') this.shown.finishing = finishing;
    },

    // The copies a taken cancel of the shown run waits for; null while the
    // core has not told them.
    finishing(jobId) {
      return this.cancelRequested(jobId) && typeof this.shown.finishing === 'number' ? this.shown.finishing : null;
    },

    cancelRequested(jobId) {
      return !!this.shown && this.shown.jobId === jobId && this.shown.cancelRequested;
    },

    // Resolves once the run's end event has arrived, or after the grace time.
    waitForEnd(run) {
      if (!this.env.events || run.ended) return Promise.resolve();
      return new Promise((resolve) => {
        const timer = setTimeout(resolve, this.env.graceMs);
        run.onEnd = () => {
          clearTimeout(timer);
          resolve();
        };
      });
    },

    settle(run, outcome) {
      if (!run || run.ended) return;
      run.ended = outcome;
      if (run.onEnd) run.onEnd();
    },

    // ---- events

    // The core said something of the one job's run (its start, progress,
    // end): what it says next is no longer the run's start.
    heard(jobId) {
      if (this.job && (typeof jobId !== 'string' || !jobId || jobId === this.job.jobId)) this.job.started = true;
    },

    // A notification's title. The core announces the start of every
    // automatic run alike ("Auto-Sync: <job>"); the start of a run a drive's
    // arrival set off is its first notice of that run, and names the drive.
    notificationTitle(p) {
      const run = this.job;
      const title = typeof p.title === 'string' ? p.title : '';
      if (!run || run.drive === undefined || run.started || p.jobId !== run.jobId) return title;
      run.started = true;
      return p.notificationType === 'info' ? 'Drive connected: ' + run.drive : title;
    },

    noteProgress(p) {
      this.heard(p.jobId);
      this.progress = { copied: p.filesCopied || 0, skipped: p.filesSkipped || 0, total: p.total || 0 };
    },

    // "backup-complete": an end of another job than the shown run's leaves
    // the views be.
    backupCompleted(p) {
      this.heard(p.jobId);
      if (this.shown && (!p.jobId || p.jobId === this.shown.jobId)) this.shown = null;
      if (this.job && (!p.jobId || p.jobId === this.job.jobId)) {
        const messages = Array.isArray(p.errorMessages) ? p.errorMessages : [];
        this.settle(this.job, { status: p.status, errorsCount: p.errorsCount,
          filesCopied: p.filesCopied, filesSkipped: p.filesSkipped, bytesCopied: p.bytesCopied,
          lateCancel: p.lateCancel === true, lastError: messages[messages.length - 1] });
      }
      if (this.pass && p.status === STATUS.failed) this.pass.failed++;
    },

    backupCancelled(jobId) {
      this.heard(jobId);
      if (this.job && (typeof jobId !== 'string' || jobId === this.job.jobId)) {
        this.settle(this.job, { status: OUTCOME.cancelled });
      }
      if (this.pass) this.pass.cancelled++;
      this.shown = null;
    },

    // `result`: the completion event, with its counts and error texts.
    restoreCompleted(jobId, result) {
      if (this.restore && (!jobId || jobId === this.restore.jobId)) {
        this.settle(this.restore, { status: 'complete', result: result || null });
      }
    },

    restoreCancelled(jobId) {
      if (this.restore && (typeof jobId !== 'string' || jobId === this.restore.jobId)) {
        this.settle(this.restore, { status: OUTCOME.cancelled });
      }
    },

    // Whether a ransomware warning comes from a run that waits for the
    // user's answer: a manual run of that job, or a run of Back up all.
    waitsForAnswer(jobId) {
      if (this.pass) return true;
      return !!this.shown && this.shown.jobId === jobId && this.shown.type === 'manual';
    },

    // How the views draw a job: 'manual' (ring and Cancel), 'auto' (the
    // sync bar) or null.
    shownAs(jobId) {
      if (!jobId || !this.shown || this.shown.jobId !== jobId) return null;
      return this.shown.type === 'manual' ? 'manual' : 'auto';
    },

    // ---- triggers

    trigger(jobId, type) {
      if (typeof jobId !== 'string' || !jobId) return;
      if (type === 'scheduled' || !this.pending.has(jobId)) this.pending.set(jobId, type);
      this.drain();
    },

    // A deleted job's remembered trigger.
    forget(jobId) {
      this.pending.delete(jobId);
    },

    noteDrive(jobId, drive) {
      this.drives.set(jobId, drive);
    },

    takeDrive(jobId) {
      const drive = this.drives.get(jobId);
      this.drives.delete(jobId);
      return drive;
    },

    // Starts the first remembered trigger that may run now, or waits for the
    // cool-down to let one.
    drain() {
      if (this.pendingTimer) {
        clearTimeout(this.pendingTimer);
        this.pendingTimer = null;
      }
      if (this.busy || this.firstSync) return;
      const cooldownLeft = this.env.cooldownMs - (this.env.now() - this.lastEnd);
      let next = null;
      for (const [jobId, type] of this.pending) {
        if (!this.env.hasJob(jobId)) {
          this.pending.delete(jobId);
          continue;
        }
        if (type === 'scheduled' || cooldownLeft < 0) {
          next = [jobId, type];
          break;
        }
      }
      if (next) {
        this.pending.delete(next[0]);
        this.env.startTriggered(next[0], next[1]);
      } else if (this.pending.size) {
        this.pendingTimer = setTimeout(() => this.drain(), cooldownLeft + 1);
      }
    },
  };
}
