// Texts the page builds from numbers, dates and records. Nothing here
// touches the document or the core, so these run in Node's test runner too.

export const SEP = ' \u00B7 ';
// The words the core keeps of a run's end, in its history records, its
// events and its answers: `status`, and the finer `outcome`.
export const STATUS = Object.freeze({ success: 'success', partialFailure: 'partial_failure', failed: 'failed' });
export const OUTCOME = Object.freeze({
  completed: 'completed',
  nothingToBackUp: 'nothing_to_back_up',
  refused: 'refused',
  aborted: 'aborted',
  cancelled: 'cancelled',
  failed: 'failed',
});

// "1 file", "2 files".
export function plural(n, one, many) {
  return n + ' ' + (n === 1 ? one : (many || one + 's'));
}

// How long ago `date` was, as the job list and the history show it.
export function timeAgo(date, now) {
  const then = new Date(date).getTime();
  const d = Math.floor(((now === undefined ? Date.now() : now) - then) / 1000);
  if (!(d >= 60)) return 'just now';
  if (d < 3600) return Math.floor(d / 60) + 'm ago';
  if (d < 86400) return Math.floor(d / 3600) + 'h ago';
  if (d < 172800) return 'Yesterday';
  if (d < 604800) return Math.floor(d / 86400) + 'd ago';
  return new Date(date).toLocaleDateString();
}

// Sizes in powers of 1024 under their own names (KiB, MiB, GiB), as the
// core writes them and as the upload limit is kept.
export function formatBytes(bytes) {
  if (!bytes) return '0 B';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  let value = bytes;
  while (value >= 1023.95 && i < units.length - 1) {
    value /= 1024;
    i++;
  }
  return (i === 0 ? String(bytes) : value.toFixed(1)) + ' ' + units[i];
}

// The status line and the panel while a restore runs with its dialog closed.
export function restoringText(progress) {
  const p = progress || {};
  return 'Restoring\u2026 ' + (p.current || 0) + ' of ' + (p.total || 0);
}

// The whole number at the start of a text, or null when it has none.
export function leadingInt(text) {
  const n = parseInt(String(text).trim(), 10);
  return Number.isNaN(n) ? null : n;
}

// A command rejects with its error text; anything else is turned into one.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A job's schedule as its configuration tag says it: "Daily at 02:00".
export function scheduleText(schedule) {
  const type = String((schedule && schedule.schedule_type) || 'daily');
  return type.charAt(0).toUpperCase() + type.slice(1) + ' at ' + ((schedule && schedule.time) || '02:00');
}

// The errors of a record as the screen counts them. A cancelled or aborted
// run keeps why it stopped as the first of its messages (and in its count);
// that is how it ended, not an error of it.
export function recordErrors(record) {
  const n = record.errorsCount || 0;
  const stopped = record.outcome === OUTCOME.cancelled || record.outcome === OUTCOME.aborted;
  const messages = Array.isArray(record.errorMessages) ? record.errorMessages : [];
  return stopped && messages.length && n > 0 ? n - 1 : n;
}

// A history record's counts, as parts of one line.
export function runSummary(record) {
  const parts = [];
  if (record.filesCopied > 0) {
    parts.push(record.filesCopied + ' copied' + (record.bytesCopied > 0 ? ' (' + formatBytes(record.bytesCopied) + ')' : ''));
  }
  if (record.cloudFilesUploaded > 0) parts.push(record.cloudFilesUploaded + ' uploaded');
  if (!parts.length) parts.push('0 changes');
  const errors = recordErrors(record);
  if (errors > 0) parts.push(plural(errors, 'error'));
  return parts;
}

// The one word for each way a run stops short, wherever it is shown.
export const CANCELLED_TEXT = 'Backup cancelled';
export const ABORTED_TEXT = 'Backup aborted';

// The current-file line while a cancel waits for the copies under way.
export const CANCELLING = 'Cancelling...';
export function cancellingText(finishing) {
  return finishing > 0
    ? 'Cancelling \u2014 finishing ' + plural(finishing, 'file') + ' being copied'
    : CANCELLING;
}

// The status line's text and kind for a run that ended.
export function jobRunStatus(outcome, progress) {
  if (outcome.status === OUTCOME.cancelled) return [CANCELLED_TEXT, 'warning'];
  if (outcome.status === OUTCOME.aborted) return [ABORTED_TEXT, 'warning'];
  if (outcome.status === STATUS.failed && outcome.filesCopied > 0 && typeof outcome.lastError === 'string') {
    // Failed after copying (its drive went away, say): the reason, not a count.
    return ['Backup failed: ' + outcome.lastError.split('\n')[0], 'error'];
  }
  if (outcome.status === STATUS.failed) {
    const errs = outcome.errorsCount || 0;
    const current = outcome.filesSkipped || 0;
    // Files that were current are backed up all the same.
    if (current > 0) {
      return ['Backup failed: ' + plural(errs, 'file') + ' failed; ' + current + (current === 1 ? ' was' : ' were') +
        ' already backed up', 'error'];
    }
    return ['Backup failed: ' + errs + (errs === 1 ? ' error' : ' errors') + ', no files backed up', 'error'];
  }
  const late = outcome.lateCancel ? LATE_CANCEL_TEXT + ': ' : '';
  if (progress.total === 0) return ['Nothing to back up: the source folder holds no files', 'warning'];
  if (progress.copied === 0) return [late + 'All ' + plural(progress.total, 'file') + ' up to date \u2713', 'success'];
  return [late + plural(progress.copied, 'file') + ' synced \u2713', 'success'];
}

// A run whose cancel came once its last files were being copied ran to its
// end; the core marks its completion so.
export const LATE_CANCEL_TEXT = 'The cancel came after the last files had started, so the backup completed';

// A core text of several lines (a reason, then what to do) on one line.
export function oneLine(text) {
  return String(text == null ? '' : text).split(/\r?\n/).map((s) => s.trim()).filter((s) => s).join(' \u2014 ');
}

// How each outcome shows: its tone, icon and text in the panel and the
// history, its word in the job list's row (none for a run that did its
// work), and whether its reason is shown.
const ENDINGS = {
  [OUTCOME.cancelled]: { tone: 'warn', icon: 'stop', text: CANCELLED_TEXT, row: 'Cancelled', withReason: false },
  [OUTCOME.aborted]: { tone: 'warn', icon: 'warning', text: ABORTED_TEXT, row: 'Aborted', withReason: true },
  [OUTCOME.refused]: { tone: 'err', icon: 'crossed', text: 'Backup not started', row: 'Not started', withReason: true },
  [OUTCOME.failed]: { tone: 'err', icon: 'crossed', text: 'Backup failed', row: 'Failed', withReason: true },
  [OUTCOME.nothingToBackUp]: { tone: 'ok', icon: 'check', text: 'Nothing to back up', row: '', withReason: false },
};

// How a history record's run ended, for the card, the panel and the
// history: { tone: 'ok' | 'warn' | 'err', icon, text, reason, progress }.
// Records written before runs said how they ended carry no `outcome`; their
// status tells.
export function lastAttempt(record) {
  const messages = Array.isArray(record.errorMessages) ? record.errorMessages : [];
  const reason = messages.length && typeof messages[0] === 'string' ? messages[0] : '';
  const copied = record.filesCopied || 0;
  const ending = Object.hasOwn(ENDINGS, record.outcome) ? ENDINGS[record.outcome] : null;
  if (ending) {
    const progress = record.outcome !== OUTCOME.cancelled ? ''
      : copied > 0
        ? plural(copied, 'file') + ' (' + formatBytes(record.bytesCopied || 0) + ') copied before it stopped'
        : 'Stopped before any file was copied';
    return { tone: ending.tone, icon: ending.icon, text: ending.text, reason: ending.withReason ? reason : '', progress };
  }
  if (record.status === STATUS.success) {
    return { tone: 'ok', icon: 'check', text: 'Backed up successfully', reason: '',
      progress: record.lateCancel === true ? LATE_CANCEL_TEXT : '' };
  }
  if (record.status === STATUS.partialFailure) {
    return { tone: 'warn', icon: 'warning', text: 'Completed with errors', reason: '',
      progress: record.lateCancel === true ? LATE_CANCEL_TEXT : '' };
  }
  return { tone: 'err', icon: 'crossed', text: 'Backup failed', reason, progress: '' };
}

// How a record's run ended as the job list's row says it before its counts:
// '' for a run that did its work (or a record that does not say).
export function rowEnding(record) {
  return Object.hasOwn(ENDINGS, record.outcome) ? ENDINGS[record.outcome].row : '';
}

// The dot of a record in the job list and the history.
export function attemptDotClass(record) {
  const tone = lastAttempt(record).tone;
  if (tone === 'ok') return 'dot-success';
  if (tone === 'warn') return 'dot-partial';
  return 'dot-error';
}

// A backup progress event as the panel shows it: the ring's percentage, the
// counts line and the current file line. While files are copied the
// bytes done tell more than the files checked: one large file keeps the
// count at nothing for its whole copy.
export function progressView(p) {
  const fileName = typeof p.fileName === 'string' ? p.fileName : '';
  const bytesTotal = p.bytesTotal > 0 ? p.bytesTotal : 0;
  const bytesDone = p.bytesDone > 0 ? p.bytesDone : 0;
  let percentage = p.percentage || 0;
  if (bytesTotal) percentage = Math.max(percentage, Math.min(100, Math.floor(bytesDone * 100 / bytesTotal)));
  let count = (p.current || 0) + ' / ' + (p.total || 0) + ' checked';
  if (p.filesCopied > 0) count += SEP + p.filesCopied + (fileName.startsWith('\u2601') ? ' uploaded' : ' copied');
  const copying = bytesDone > 0 || p.fileBytesTotal > 0 || p.filesCopied > 0;
  let stats = count;
  if (copying) {
    stats = 'Copying' + SEP + count;
    if (bytesDone || bytesTotal) stats += SEP + formatBytes(bytesDone) + (bytesTotal ? ' of ' + formatBytes(bytesTotal) : '');
  }
  let file = fileName;
  if (fileName && p.fileBytesTotal > 0) {
    file += SEP + formatBytes(p.fileBytesDone || 0) + ' of ' + formatBytes(p.fileBytesTotal);
  }
  return { percentage, pct: percentage + '%', stats, file };
}

// A verification's result: { kind: 'passed' | 'issues' | 'incomplete',
// title, message }. A backup whose last run never finished is incomplete
// whatever its copies say: the files it never reached were not checked.
export function verifySummary(r) {
  const ok = r.verifiedOk || 0;
  const bad = (r.mismatched || 0) + (r.missing || 0);
  const issues = (r.mismatched || 0) + ' mismatched, ' + (r.missing || 0) + ' missing out of ' + (r.total || 0);
  if (r.incomplete) {
    return {
      kind: 'incomplete',
      title: 'Backup incomplete',
      message: 'The last backup did not finish: ' + plural(ok, 'file') + ' verified OK' +
        (bad ? ', ' + issues : '') + '. Run the backup again to copy the rest.',
    };
  }
  if (!bad) return { kind: 'passed', title: 'Verification Passed', message: plural(ok, 'file') + ' verified OK' };
  return { kind: 'issues', title: 'Verification Issues', message: issues };
}

// A restore's counts: "320 files restored, 1 skipped, 1 damaged copy
// written, 1 error". A damaged copy written where no file was is neither
// restored nor an error.
export function restoreCounts(p) {
  const parts = [plural(p.filesRestored || 0, 'file') + ' restored', (p.filesSkipped || 0) + ' skipped'];
  if (p.filesDamaged > 0) parts.push(plural(p.filesDamaged, 'damaged copy', 'damaged copies') + ' written');
  if (p.errorsCount > 0) parts.push(plural(p.errorsCount, 'error'));
  return parts.join(', ');
}
