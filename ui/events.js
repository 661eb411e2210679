// The core's events and what the page does with each.
import { listen } from './bridge.js';
import { setStatus, showStatus, showToast } from './dom.js';
import { STATUS, OUTCOME, plural, progressView, restoreCounts, ABORTED_TEXT, CANCELLED_TEXT } from './format.js';
import { runs, findJob, historyOf, announce } from './state.js';
import { loadJobs } from './load.js';
import { runAllBackups } from './backup.js';
import { openRansomwareModal } from './ransomware.js';

const unlisteners = [];

// The shown run's progress goes to the views that draw it; another run's,
// while the page runs one, to the status line.
function onProgress(p) {
  const view = progressView(p);
  const shown = runs.shown;
  if (shown && (!p.jobId || p.jobId === shown.jobId)) {
    // The copies a cancel waits for are told while the cancel is taken, which
    // can be before its answer reaches the page: the cancel counts from then,
    // so later progress does not put the file's name back over them.
    const finishing = typeof p.finishing === 'number' ? p.finishing : null;
    if (finishing !== null) runs.cancelJobRequested(shown.jobId, finishing);
    announce('progress', { jobId: shown.jobId, type: shown.type, view, finishing });
  } else if (runs.busy) {
    setStatus(view.pct + ' \u2014 ' + (view.file || 'Processing...'));
  }
  runs.noteProgress(p);
}

// A run's end. The page's own one-job run closes with its own status once
// the list has reloaded (runBackup), as a Back up all pass does; any other
// run's status comes with the reload too, so the status line never runs
// ahead of the panel.
async function onComplete(p) {
  const payload = p || {};
  const own = !!runs.job && (!payload.jobId || payload.jobId === runs.job.jobId);
  const inPass = !!runs.pass;
  runs.backupCompleted(payload);
  if (own) return;
  if (inPass) {
    // A Back up all pass closes with its own summary.
    await loadJobs();
    announce('busy');
    return;
  }

  const parts = [];
  if (payload.filesCopied > 0) parts.push(payload.filesCopied + ' copied');
  if (payload.cloudFilesUploaded > 0) parts.push(payload.cloudFilesUploaded + ' uploaded to cloud');
  if (payload.filesSkipped > 0) parts.push(payload.filesSkipped + ' skipped');
  const summary = parts.length ? parts.join(', ') : 'no changes';
  await loadJobs();
  announce('busy');
  if (payload.status === STATUS.success) showStatus('Backup completed: ' + summary, 'success');
  else if (payload.status === STATUS.partialFailure) {
    showStatus('Backup completed with ' + plural(payload.errorsCount || 0, 'error') + '. ' + summary, 'warning');
  }
}

async function onCancelled(jobId) {
  const own = !!runs.job && (typeof jobId !== 'string' || jobId === runs.job.jobId);
  runs.backupCancelled(jobId);
  if (own) return;
  // The cancelled run's record comes with the reload, and says whether it
  // was cancelled or aborted at a ransomware warning.
  await loadJobs();
  announce('run');
  const latest = typeof jobId === 'string' ? historyOf(jobId)[0] : null;
  showStatus(latest && latest.outcome === OUTCOME.aborted ? ABORTED_TEXT : CANCELLED_TEXT, 'warning');
}

function onNotification(p) {
  const payload = p || {};
  const title = runs.notificationTitle(payload);
  // A title that names the drive no longer names the job: the message does.
  const message = title !== (payload.title || '') && payload.jobName
    ? payload.jobName + ' \u2014 ' + (payload.message || '') : payload.message;
  // The event's own icon is a pictograph; the toast draws its own.
  showToast(title, message, payload.notificationType);
  try {
    if (typeof Notification === 'undefined') return;
    if (Notification.permission === 'default') {
      const asked = Notification.requestPermission();
      if (asked && typeof asked.catch === 'function') asked.catch(() => {});
    } else if (Notification.permission === 'granted' &&
               (payload.notificationType === 'success' || payload.notificationType === 'error')) {
      new Notification(title, { body: message || '', tag: payload.jobId || undefined });
    }
  } catch (err) {
    console.warn('Notification error:', err);
  }
}

function onDriveConnected(p) {
  const payload = p || {};
  const matching = Array.isArray(payload.matchingJobs) ? payload.matchingJobs : [];
  if (!matching.length) return;
  const names = matching.map((id) => {
    const job = findJob(id);
    return job ? job.name : String(id);
  });
  const drive = String(payload.driveLetter || '');
  matching.forEach((id) => runs.noteDrive(String(id), drive));
  showToast('Drive Connected', 'Drive connected: ' + drive + ' \u2014 backing up ' + names.join(', '), 'info');
}

function onRestoreComplete(p) {
  const payload = p || {};
  runs.restoreCompleted(payload.jobId, payload);
  const restored = payload.filesRestored || 0;
  const skipped = payload.filesSkipped || 0;
  if (payload.errorsCount > 0) {
    showStatus('Restore completed with ' + plural(payload.errorsCount, 'error') + '. ' + restored + ' restored, ' + skipped + ' skipped.', 'warning');
  } else if (payload.filesDamaged > 0) {
    showStatus('Restore completed with damaged copies: ' + restoreCounts(payload), 'warning');
  } else {
    showStatus('Restore completed: ' + restored + ' restored, ' + skipped + ' skipped', 'success');
  }
}

function onRestoreCancelled(jobId) {
  runs.restoreCancelled(jobId);
}

const handlers = {
  'backup-progress': onProgress,
  'backup-complete': onComplete,
  'backup-error': (p) => {
    const e = p || {};
    console.warn('[BACKUP ERROR]', (e.errorType || '') + ':', e.message);
    if (e.filePath) console.warn('  File:', e.filePath);
    if (e.severity === 'error') showStatus('Backup error: ' + (e.message || ''), 'error');
  },
  'backup-cancelled': onCancelled,
  'backup-warning': (p) => showToast('Warning', (p && p.message) || 'Backup warning', 'warning'),
  'notification': onNotification,
  // The watcher counts change notices, not files.
  'file-changed': (p) => showStatus('Changes detected: ' + plural((p && p.changedCount) || 0, 'change')),
  'trigger-backup': (jobId) => runs.trigger(jobId, 'auto'),
  'schedule-triggered': (jobId) => runs.trigger(jobId, 'scheduled'),
  'tray-backup-all': () => runAllBackups(),
  'drive-connected': onDriveConnected,
  'verification-progress': (p) => {
    const v = p || {};
    setStatus('Verifying: ' + (v.current || 0) + '/' + (v.total || 0) + ' files (' + (v.percentage || 0) + '%)');
  },
  'restore-progress': (p) => {
    runs.noteRestoreProgress(p || {});
    announce('restore-progress', p || {});
  },
  'restore-complete': onRestoreComplete,
  'restore-cancelled': onRestoreCancelled,
  'ransomware-warning': (p) => openRansomwareModal(p || {}),
};

export function subscribeAll() {
  if (!listen) return;
  for (const [name, handler] of Object.entries(handlers)) {
    Promise.resolve(listen(name, (event) => {
      try {
        handler(event ? event.payload : undefined);
      } catch (err) {
        console.error('Event handler failed:', name, err);
      }
    })).then((unlisten) => {
      if (typeof unlisten === 'function') unlisteners.push(unlisten);
    }).catch((err) => console.error('Could not subscribe to', name, err));
  }
  window.addEventListener('beforeunload', () => {
    unlisteners.forEach((fn) => {
      try { fn(); } catch (_) { /* the page is going away */ }
    });
  });
}

