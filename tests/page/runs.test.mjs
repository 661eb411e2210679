// The page's run state: what it runs and the triggers it holds back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRuns } from '../../ui/runs.js';

// A run state on a clock the test moves, recording the triggered runs.
function harness(options) {
  const clock = { t: 1_000_000 };
  const started = [];
  const runs = createRuns(Object.assign({
    now: () => clock.t,
    startTriggered: (jobId, type) => started.push([jobId, type]),
    cooldownMs: 30000,
  }, options));
  return { runs, clock, started };
}

test('one run at a time: a second job or a Back up all waits for idle', () => {
  const { runs } = harness();
  const run = runs.beginJob('a', 'manual');
  assert.equal(run.jobId, 'a');
  assert.equal(runs.beginJob('b', 'manual'), null);
  assert.equal(runs.beginAll(), null);
  assert.equal(runs.shownAs('a'), 'manual');
  assert.equal(runs.shownAs('b'), null);
  runs.endJob(true);
  assert.equal(runs.busy, false);
  assert.ok(runs.beginAll());
  assert.equal(runs.beginJob('b', 'auto'), null);
});

test('triggers during a run are kept once per job, a scheduled one taking over', () => {
  const { runs, clock, started } = harness();
  runs.beginJob('a', 'manual');
  runs.trigger('b', 'auto');
  runs.trigger('c', 'auto');
  runs.trigger('b', 'scheduled');
  runs.trigger('b', 'auto');
  runs.trigger('', 'auto');
  assert.deepEqual([...runs.pending], [['b', 'scheduled'], ['c', 'auto']]);
  assert.deepEqual(started, []);
  runs.endJob(true);
  // The scheduled one runs at once; the folder change waits out the cool-down.
  runs.drain();
  assert.deepEqual(started, [['b', 'scheduled']]);
  clearTimeout(runs.pendingTimer);
  clock.t += 30001;
  runs.drain();
  assert.deepEqual(started, [['b', 'scheduled'], ['c', 'auto']]);
});

test('a remembered trigger of a job deleted meanwhile is dropped', () => {
  const { runs, started } = harness({ hasJob: (id) => id !== 'gone' });
  runs.trigger('gone', 'scheduled');
  runs.trigger('kept', 'scheduled');
  assert.deepEqual(started, [['kept', 'scheduled']]);
  assert.equal(runs.pending.size, 0);
});

test('a new job first sync holds triggers until its watcher runs', () => {
  const { runs, started } = harness();
  runs.beginFirstSync();
  runs.trigger('a', 'scheduled');
  assert.deepEqual(started, []);
  runs.endFirstSync();
  assert.deepEqual(started, [['a', 'scheduled']]);
});

test('the end event settles the run whether it comes before or after the wait', async () => {
  const { runs } = harness({ graceMs: 60000 });
  const early = runs.beginJob('a', 'manual');
  runs.backupCompleted({ jobId: 'a', status: 'failed', errorsCount: 1, filesCopied: 0, filesSkipped: 4,
    bytesCopied: 0, errorMessages: ['x', 'y'] });
  await runs.waitForEnd(early);
  assert.deepEqual(early.ended, { status: 'failed', errorsCount: 1, filesCopied: 0, filesSkipped: 4, bytesCopied: 0,
    lateCancel: false, lastError: 'y' });
  runs.endJob(true);

  const late = runs.beginJob('b', 'manual');
  const waited = runs.waitForEnd(late);
  // Another job's end leaves this run be.
  runs.backupCompleted({ jobId: 'other', status: 'success' });
  assert.equal(late.ended, null);
  assert.equal(runs.shownAs('b'), 'manual');
  runs.backupCancelled('b');
  await waited;
  assert.deepEqual(late.ended, { status: 'cancelled' });
  assert.equal(runs.shownAs('b'), null);
});

test('without an end event the wait gives up after the grace time', async () => {
  const { runs } = harness({ graceMs: 20 });
  const run = runs.beginJob('a', 'manual');
  await runs.waitForEnd(run);
  assert.equal(run.ended, null);
});

test('a Back up all pass counts failures and cancels', () => {
  const { runs } = harness();
  const pass = runs.beginAll();
  runs.backupCompleted({ jobId: 'a', status: 'failed' });
  runs.backupCompleted({ jobId: 'b', status: 'success' });
  runs.backupCancelled('c');
  assert.deepEqual(pass, { failed: 1, cancelled: 1 });
  assert.equal(runs.waitsForAnswer('anything'), true);
});

test('a taken cancel keeps the count of copies it waits for, whichever of the core and the answer tells first', () => {
  const { runs } = harness();
  runs.beginJob('a', 'manual');
  assert.equal(runs.finishing('a'), null);
  runs.cancelJobRequested('a', 2);
  runs.cancelJobRequested('a');
  assert.equal(runs.finishing('a'), 2);
  assert.equal(runs.finishing('b'), null);
  runs.cancelJobRequested('b', 5);  // not the shown run
  assert.equal(runs.cancelRequested('b'), false);
  runs.cancelJobRequested('a', 0);
  assert.equal(runs.finishing('a'), 0);
  runs.endJob(true);
  runs.beginJob('a', 'manual');
  runs.cancelJobRequested('a');
  assert.equal(runs.cancelRequested('a'), true);
  assert.equal(runs.finishing('a'), null);
});

test('a restore closed and started again: the old one ending leaves the new one', () => {
  const { runs } = harness();
  const first = runs.beginRestore('a');
  const second = runs.beginRestore('a');
  runs.endRestore(first);
  assert.equal(runs.restore, second);
  runs.cancelRestoreRequested('a');
  runs.restoreCancelled('a');
  assert.equal(second.cancelRequested, true);
  assert.deepEqual(second.ended, { status: 'cancelled' });
});

test('the start of a run a drive set off is named by the drive; later notices and other runs keep their titles', () => {
  const { runs, clock, started } = harness();
  const start = (jobId) => ({ jobId, title: 'Auto-Sync: ' + jobId, notificationType: 'info' });
  runs.noteDrive('a', '/media/u/usb');
  runs.trigger('a', 'auto');
  clock.t += 31000;
  runs.drain();
  assert.deepEqual(started, [['a', 'auto']]);
  // What the page does with the trigger's turn: the run takes the drive.
  let run = runs.beginJob('a', 'auto', runs.takeDrive('a'));
  assert.equal(runs.notificationTitle(start('b')), 'Auto-Sync: b');
  assert.equal(runs.notificationTitle(start('a')), 'Drive connected: /media/u/usb');
  runs.noteProgress({ jobId: 'a', filesCopied: 1 });
  assert.equal(runs.notificationTitle({ jobId: 'a', title: 'Cancelled: a', notificationType: 'info' }), 'Cancelled: a');
  runs.endJob(true);

  // Cancelled before it started (waiting for the destination): its only
  // notice is the cancel.
  runs.noteDrive('a', '/media/u/usb');
  run = runs.beginJob('a', 'auto', runs.takeDrive('a'));
  runs.backupCancelled('a');
  assert.equal(runs.notificationTitle({ jobId: 'a', title: 'Cancelled: a', notificationType: 'info' }), 'Cancelled: a');
  assert.deepEqual(run.ended, { status: 'cancelled' });
  runs.endJob(true);

  // A folder change's run: the drive noted once went with the earlier run.
  runs.beginJob('a', 'auto', runs.takeDrive('a'));
  assert.equal(runs.notificationTitle(start('a')), 'Auto-Sync: a');
});
