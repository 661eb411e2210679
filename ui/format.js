// Texts the page builds from numbers, dates and records. Nothing here
// touches the document or the core, so these run in Node's test runner too.

export const SEP = ' \u00B7 ';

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

export function formatBytes(bytes) {
  if (!bytes) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  const i = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), 4);
  const value = bytes / Math.pow(1024, i);
  return (i === 0 ? String(value) : value.toFixed(1)) + ' ' + units[i];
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

// A history record's counts, as parts of one line.
export function runSummary(record) {
  const parts = [];
  if (record.filesCopied > 0) parts.push(record.filesCopied + ' copied');
  if (record.cloudFilesUploaded > 0) parts.push(record.cloudFilesUploaded + ' uploaded');
  if (!parts.length) parts.push('0 changes');
  if (record.errorsCount > 0) parts.push(plural(record.errorsCount, 'error'));
  return parts;
}

export function statusDotClass(status) {
  if (status === 'success') return 'dot-success';
  if (status === 'partial_failure') return 'dot-partial';
  return 'dot-error';
}

// The status line's text and kind for a run that ended.
export function jobRunStatus(outcome, progress) {
  if (outcome.status === 'cancelled') return ['Backup cancelled', 'warning'];
  if (outcome.status === 'failed' && outcome.filesCopied > 0 && typeof outcome.lastError === 'string') {
    // Failed after copying (its drive went away, say): the reason, not a count.
    return ['Backup failed: ' + outcome.lastError.split('\n')[0], 'error'];
  }
  if (outcome.status === 'failed') {
    const errs = outcome.errorsCount || 0;
    return ['Backup failed: ' + errs + (errs === 1 ? ' error' : ' errors') + ', no files backed up', 'error'];
  }
  if (progress.total === 0) return ['No files to backup'];
  if (progress.copied === 0) return ['All ' + plural(progress.total, 'file') + ' up to date \u2713', 'success'];
  return [plural(progress.copied, 'file') + ' synced \u2713', 'success'];
}
