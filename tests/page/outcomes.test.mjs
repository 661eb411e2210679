// How the page tells the end of a run, a verification and a restore.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  oneLine, lastAttempt, attemptDotClass, progressView, verifySummary, restoreCounts,
} from '../../ui/format.js';

test('a multi-line core text reads as separate sentences on one line', () => {
  assert.equal(oneLine('Source folder not found: /data/gone\nMake sure the folder exists.'),
    'Source folder not found: /data/gone \u2014 Make sure the folder exists.');
  assert.equal(oneLine('one line'), 'one line');
  assert.equal(oneLine('a\r\n\r\nb\n'), 'a \u2014 b');
});

test('every way a run ends shows as itself, with its reason', () => {
  const cases = [
    [{ outcome: 'completed', status: 'success' }, 'ok', 'Backed up successfully', ''],
    [{ outcome: 'completed', status: 'partial_failure', errorMessages: ['x'] }, 'warn', 'Completed with errors', ''],
    [{ outcome: 'refused', status: 'failed', errorMessages: ['Destination not available: /media/u/usb'] },
      'err', 'Backup not started', 'Destination not available: /media/u/usb'],
    [{ outcome: 'aborted', status: 'failed', errorMessages: ['Aborted at the ransomware warning'] },
      'warn', 'Backup aborted', 'Aborted at the ransomware warning'],
    [{ outcome: 'failed', status: 'failed', errorMessages: ['Source folder not found: /data/gone', 'later'] },
      'err', 'Backup failed', 'Source folder not found: /data/gone'],
    [{ outcome: 'cancelled', status: 'failed', errorMessages: ['Cancelled by the user'] }, 'warn', 'Backup cancelled', ''],
    [{ outcome: 'nothing_to_back_up', status: 'success' }, 'ok', 'Nothing to back up', ''],
    // Records from before runs said how they ended.
    [{ status: 'success' }, 'ok', 'Backed up successfully', ''],
    [{ status: 'failed', errorMessages: ['Disk full'] }, 'err', 'Backup failed', 'Disk full'],
  ];
  for (const [record, tone, text, reason] of cases) {
    const a = lastAttempt(record);
    assert.deepEqual([a.tone, a.text, a.reason], [tone, text, reason], JSON.stringify(record));
  }
  assert.equal(attemptDotClass({ outcome: 'cancelled', status: 'failed' }), 'dot-partial');
  assert.equal(attemptDotClass({ outcome: 'refused', status: 'failed' }), 'dot-error');
});

test('a cancelled run says how far it got', () => {
  assert.equal(lastAttempt({ outcome: 'cancelled', status: 'failed', filesCopied: 44, bytesCopied: 441 * 1024 * 1024 }).progress,
    '44 files (441.0 MiB) copied before it stopped');
  assert.equal(lastAttempt({ outcome: 'cancelled', status: 'failed', filesCopied: 1, bytesCopied: 10 }).progress,
    '1 file (10 B) copied before it stopped');
  assert.equal(lastAttempt({ outcome: 'cancelled', status: 'failed', filesCopied: 0 }).progress,
    'Stopped before any file was copied');
});

test('progress of a long file shows copying and the bytes, not scanning at 0%', () => {
  const GB = 1024 ** 3;
  const bigFile = progressView({
    current: 0, total: 1, percentage: 0, fileName: 'disk.img', filesCopied: 0,
    fileBytesDone: GB / 4, fileBytesTotal: 2 * GB, bytesDone: GB / 4, bytesTotal: 2 * GB,
  });
  assert.equal(bigFile.percentage, 12);
  assert.equal(bigFile.stats, 'Copying \u00B7 0 / 1 checked \u00B7 256.0 MiB of 2.0 GiB');
  assert.equal(bigFile.file, 'disk.img \u00B7 256.0 MiB of 2.0 GiB');
  // Before the fields existed, and while still scanning: as before.
  const old = progressView({ current: 3, total: 10, percentage: 30, fileName: 'a.txt', filesCopied: 2 });
  assert.deepEqual([old.pct, old.stats, old.file], ['30%', 'Copying \u00B7 3 / 10 checked \u00B7 2 copied', 'a.txt']);
  const scanning = progressView({ current: 3, total: 10, percentage: 30, fileName: 'a.txt', filesCopied: 0 });
  assert.equal(scanning.stats, '3 / 10 checked');
});

test('a verification of an incomplete backup never passes', () => {
  const clean = { verifiedOk: 44, mismatched: 0, missing: 0, total: 44 };
  assert.equal(verifySummary(clean).kind, 'passed');
  const incomplete = verifySummary({ ...clean, incomplete: true });
  assert.equal(incomplete.kind, 'incomplete');
  assert.doesNotMatch(incomplete.title + incomplete.message, /Pass/);
  assert.match(incomplete.message, /did not finish: 44 files verified OK/);
  const damaged = verifySummary({ verifiedOk: 1, mismatched: 1, missing: 1, total: 3 });
  assert.deepEqual([damaged.kind, damaged.message], ['issues', '1 mismatched, 1 missing out of 3']);
});

test('restore counts take the singular for one', () => {
  assert.equal(restoreCounts({ filesRestored: 1, filesSkipped: 0, errorsCount: 1 }), '1 file restored, 0 skipped, 1 error');
  assert.equal(restoreCounts({ filesRestored: 320, filesSkipped: 2, errorsCount: 0 }), '320 files restored, 2 skipped');
  // Damaged copies written where no file was count on their own.
  assert.equal(restoreCounts({ filesRestored: 3, filesSkipped: 0, errorsCount: 1, filesDamaged: 1 }),
    '3 files restored, 0 skipped, 1 damaged copy written, 1 error');
  assert.equal(restoreCounts({ filesRestored: 0, filesSkipped: 0, errorsCount: 0, filesDamaged: 2 }),
    '0 files restored, 0 skipped, 2 damaged copies written');
});
