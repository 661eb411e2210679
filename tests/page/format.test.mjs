// The page's texts built from numbers, dates and records.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  plural, timeAgo, formatBytes, leadingInt, scheduleText, runSummary, jobRunStatus,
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

test('formatBytes scales by 1024 and keeps whole bytes whole', () => {
  const cases = [
    [0, '0 B'], [undefined, '0 B'], [1, '1 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'],
    [441 * 1024 * 1024, '441.0 MB'], [2 * 1024 ** 3, '2.0 GB'], [5 * 1024 ** 5, '5120.0 TB'],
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
});

test('jobRunStatus tells a cancel, a failure with its reason, and a success apart', () => {
  assert.deepEqual(jobRunStatus({ status: 'cancelled' }, {}), ['Backup cancelled', 'warning']);
  assert.deepEqual(
    jobRunStatus({ status: 'failed', filesCopied: 4, lastError: 'Destination gone\nmore' }, {}),
    ['Backup failed: Destination gone', 'error']);
  assert.deepEqual(jobRunStatus({ status: 'failed', errorsCount: 1 }, {}),
    ['Backup failed: 1 error, no files backed up', 'error']);
  assert.deepEqual(jobRunStatus({ status: 'success' }, { total: 0, copied: 0 }), ['No files to backup']);
  assert.equal(jobRunStatus({ status: 'success' }, { total: 1, copied: 0 })[0], 'All 1 file up to date \u2713');
  assert.equal(jobRunStatus({ status: 'success' }, { total: 5, copied: 1 })[0], '1 file synced \u2713');
});
