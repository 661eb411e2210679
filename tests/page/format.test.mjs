// The page's texts built from numbers, dates and records.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  plural, timeAgo, formatBytes, leadingInt, scheduleText, runSummary, jobRunStatus, lastAttempt, cancellingText,
} from '../../ui/format.js';

test('plural picks the singular for exactly one', () => {
  assert.equal(plural(0, 'file'), '0 files');
  assert.equal(plural(1, 'file'), '1 file');
  assert.equal(plural(2, 'file'), '2 files');
  assert.equal(plural(1, 'copy', 'copies'), '1 copy');
  assert.equal(plural(3, 'copy', 'copies'), '3 copies');
});

test('timeAgo steps from seconds to days', () => {
  const now = Date.parse('2026-03-10T12:00:00Z');
  const ago = (secs) => timeAgo(new Date(now - secs * 1000).toISOString(), now);
  const cases = [
    [0, 'just now'], [59, 'just now'], [60, '1m ago'], [84, '1m ago'], [3599, '59m ago'],
    [3600, '1h ago'], [86399, '23h ago'], [86400, 'Yesterday'], [172800, '2d ago'], [604799, '6d ago'],
  ];
  for (const [secs, text] of cases) assert.equal(ago(secs), text, secs + 's');
  // A time in the future (a clock set back) is not "-3m ago".
  assert.equal(ago(-200), 'just now');
  assert.equal(timeAgo('not a date', now), 'just now');
});

test('formatBytes scales by 1024 under the binary names and keeps whole bytes whole', () => {
  const cases = [
    [0, '0 B'], [undefined, '0 B'], [1, '1 B'], [1023, '1023 B'], [1024, '1.0 KiB'], [1536, '1.5 KiB'],
    [441 * 1024 * 1024, '441.0 MiB'], [2 * 1024 ** 3, '2.0 GiB'], [2147482661, '2.0 GiB'],
    // Just below the next unit it rounds up into that unit, never "1024.0 KiB".
    [1024 * 1024 - 1, '1.0 MiB'], [5 * 1024 ** 5, '5120.0 TiB'],
  ];
  for (const [bytes, text] of cases) assert.equal(formatBytes(bytes), text, String(bytes));
});

test('leadingInt reads the whole number a field starts with', () => {
  const cases = [['30', 30], [' 7 ', 7], ['-5', -5], ['12s', 12], ['', null], ['abc', null], ['0', 0]];
  for (const [text, n] of cases) assert.equal(leadingInt(text), n, JSON.stringify(text));
});

test('scheduleText names the kind and the time, with defaults for missing ones', () => {
  assert.equal(scheduleText({ schedule_type: 'weekly', time: '21:30' }), 'Weekly at 21:30');
  assert.equal(scheduleText({}), 'Daily at 02:00');
  assert.equal(scheduleText(null), 'Daily at 02:00');
});

test('runSummary counts copies, uploads and errors', () => {
  assert.deepEqual(runSummary({ filesCopied: 3, cloudFilesUploaded: 2, errorsCount: 1 }),
    ['3 copied', '2 uploaded', '1 error']);
  assert.deepEqual(runSummary({ filesCopied: 0, errorsCount: 2 }), ['0 changes', '2 errors']);
  // The bytes a run copied, where its record keeps them.
  assert.deepEqual(runSummary({ filesCopied: 5, bytesCopied: 3 * 1024 ** 3 }), ['5 copied (3.0 GiB)']);
  // Why a cancelled or aborted run stopped is how it ended, not an error of
  // it; the errors it met before that still count.
  const reason = 'The backup was cancelled before it finished.';
  assert.deepEqual(runSummary({ outcome: 'cancelled', filesCopied: 8, errorsCount: 1, errorMessages: [reason] }),
    ['8 copied']);
  assert.deepEqual(runSummary({ outcome: 'aborted', errorsCount: 1, errorMessages: ['Stopped at the warning'] }),
    ['0 changes']);
  assert.deepEqual(runSummary({ outcome: 'cancelled', filesCopied: 2, errorsCount: 2, errorMessages: [reason, 'x'] }),
    ['2 copied', '1 error']);
  assert.deepEqual(runSummary({ outcome: 'failed', errorsCount: 1, errorMessages: ['Disk full'] }),
    ['0 changes', '1 error']);
});

// The page learns that a run was cancelled or aborted from the core's
// statement (the answer, the event, the record's outcome), never from the
// words of a text: a failure whose reason speaks of a cancel is a failure.
test('a failed run whose text speaks of a cancel is shown as failed', () => {
  const text = 'Failed to copy /home/u/cancelled-orders.txt: the copy was cancelled by the file system';
  assert.deepEqual(jobRunStatus({ status: 'failed', filesCopied: 3, lastError: text }, {}),
    ['Backup failed: ' + text, 'error']);
  assert.deepEqual(jobRunStatus({ status: 'failed', errorsCount: 1, lastError: 'Backup cancelled' }, {}),
    ['Backup failed: 1 error, no files backed up', 'error']);
  for (const outcome of ['failed', undefined]) {
    const a = lastAttempt({ outcome, status: 'failed', errorsCount: 1, errorMessages: ['Backup was cancelled: ' + text] });
    assert.deepEqual([a.tone, a.text], ['err', 'Backup failed'], String(outcome));
    assert.deepEqual(runSummary({ outcome, errorsCount: 1, errorMessages: ['The backup was cancelled before it finished.'] }),
      ['0 changes', '1 error']);
  }
});

test('a run that failed beside current files, and one whose cancel came late, say so', () => {
  assert.deepEqual(jobRunStatus({ status: 'failed', errorsCount: 3, filesSkipped: 997 }, {}),
    ['Backup failed: 3 files failed; 997 were already backed up', 'error']);
  assert.deepEqual(jobRunStatus({ status: 'failed', errorsCount: 1, filesSkipped: 1 }, {}),
    ['Backup failed: 1 file failed; 1 was already backed up', 'error']);
  const late = 'The cancel came after the last files had started, so the backup completed';
  assert.deepEqual(jobRunStatus({ status: 'success', lateCancel: true, bytesCopied: 4 * 1024 ** 3 }, { total: 4, copied: 4 }),
    [late + ': 4 files synced \u2713', 'success']);
  assert.equal(lastAttempt({ outcome: 'completed', status: 'success', lateCancel: true }).progress, late);
  assert.equal(lastAttempt({ outcome: 'completed', status: 'success' }).progress, '');
});

test('a cancel that waits for copies under way says how many', () => {
  assert.equal(cancellingText(3), 'Cancelling \u2014 finishing 3 files being copied');
  assert.equal(cancellingText(1), 'Cancelling \u2014 finishing 1 file being copied');
  assert.equal(cancellingText(0), 'Cancelling...');
});

test('jobRunStatus tells a cancel, a failure with its reason, and a success apart', () => {
  assert.deepEqual(jobRunStatus({ status: 'cancelled' }, {}), ['Backup cancelled', 'warning']);
  // An abort at a ransomware warning reads as the card reads it.
  assert.deepEqual(jobRunStatus({ status: 'aborted' }, {}), ['Backup aborted', 'warning']);
  assert.equal(jobRunStatus({ status: 'aborted' }, {})[0], lastAttempt({ outcome: 'aborted' }).text);
  assert.deepEqual(
    jobRunStatus({ status: 'failed', filesCopied: 4, lastError: 'Destination gone\nmore' }, {}),
    ['Backup failed: Destination gone', 'error']);
  assert.deepEqual(jobRunStatus({ status: 'failed', errorsCount: 1 }, {}),
    ['Backup failed: 1 error, no files backed up', 'error']);
  assert.deepEqual(jobRunStatus({ status: 'success' }, { total: 0, copied: 0 }),
    ['Nothing to back up: the source folder holds no files', 'warning']);
  assert.equal(jobRunStatus({ status: 'success' }, { total: 1, copied: 0 })[0], 'All 1 file up to date \u2713');
  assert.equal(jobRunStatus({ status: 'success' }, { total: 5, copied: 1 })[0], '1 file synced \u2713');
});
