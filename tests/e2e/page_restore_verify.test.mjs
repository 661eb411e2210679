// Restore into another folder (the password asked in a password field, not
// in a prompt that shows it), a trigger arriving during a restore, and
// verification, against the real core.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './page_harness.mjs';

const ctx = h.useHost();
let page;
let source;
let dest;

// Chooses "custom" in the open restore dialog and `target` through the
// host's folder picker.
async function chooseRestoreTarget(target) {
  await page.selectOption('#restore-location', 'custom');
  await ctx.host.queueDialogAnswer(target);
  await page.click('#btn-browse-restore');
  await page.waitForFunction((t) => document.getElementById('restore-custom-path-input').value === t, target);
}

before(async () => {
  page = await h.openPage(ctx);
  source = h.writeTree(h.tempDir('mg-src-'), {
    'report.txt': 'quarterly figures',
    'photos/cat.jpg': Buffer.from([0xff, 0xd8, 0xff, 0x00, 0x01, 0x02]),
    'photos/dog.jpg': Buffer.from([0xff, 0xd8, 0xff, 0x10, 0x11]),
  });
  dest = h.tempDir('mg-dst-');
  await h.createJobInEditor(page, ctx.host, { source, dest, name: 'Family', exclusions: '' });
  await page.click('[data-action="run"]');
  await h.waitForStatus(page, '3 files synced \u2713');
});

test('verify reports every file OK', async () => {
  await page.click('[data-action="verify"]');
  await h.waitForStatus(page, 'Verification passed: 3 files OK');
  assert.match(await page.locator('.toast-success .toast-message').last().textContent(),
    /^3 files verified OK \(\d+s\)$/);
});

test('restore of an encrypted job asks in a password field, restores with the right password and refuses a wrong one or none', async () => {
  // A second job whose files the program's own writer stores encrypted.
  const sealedSource = h.writeTree(h.tempDir('mg-src-'), {
    'letter.txt': 'dear diary',
    'nested/deep/data.bin': Buffer.from([0x00, 0x01, 0xfe, 0xff, 0x42]),
  });
  const sealedDest = h.tempDir('mg-dst-');
  const made = await h.invoke(page, 'create_job', { name: 'Sealed', sourcePath: sealedSource, destinationPath: sealedDest });
  const sealed = Object.assign(made, { encryption_enabled: true, exclusion_patterns: [] });
  await h.invoke(page, 'update_job', { job: sealed });
  assert.deepEqual(await ctx.host.encryptedBackup(sealed.id, 'correct horse'), { outcome: 'completed', filesCopied: 2 });
  // What lies in the destination is not the plain contents.
  const stored = h.listFiles(sealedDest).filter((rel) => !rel.startsWith('.'));
  assert.deepEqual(stored, ['letter.txt.enc', 'nested/deep/data.bin.enc']);
  for (const rel of stored) {
    const bytes = fs.readFileSync(path.join(sealedDest, rel));
    assert.equal(bytes.subarray(0, 4).toString(), 'TORV', rel);
    assert.equal(bytes.includes(Buffer.from('dear diary')), false, rel);
  }

  await page.reload();
  await h.waitForStatus(page, 'Ready');
  await page.locator('.job-row', { hasText: 'Sealed' }).click();
  await page.waitForFunction(() => document.querySelector('.detail-title')?.textContent === 'Sealed');
  await page.click('[data-action="restore"]');
  assert.equal(await page.locator('#restore-job-name').textContent(), 'Sealed');
  assert.equal(await page.locator('#restore-password').getAttribute('type'), 'password');
  assert.equal(await page.locator('#restore-password').isVisible(), true);

  const target = path.join(h.tempDir('mg-restore-'), 'out');
  fs.mkdirSync(target);
  await chooseRestoreTarget(target);

  // Without a password nothing starts, and the dialog says so beside the field.
  await page.click('#btn-restore-start');
  assert.equal(await page.locator('#restore-modal .restore-field-error').textContent(), 'Please enter the encryption password');
  assert.equal(await page.locator('#restore-progress-section').isHidden(), true);
  assert.deepEqual(fs.readdirSync(target), []);

  // A wrong password restores nothing and says so.
  await page.fill('#restore-password', 'totally wrong');
  await page.click('#btn-restore-start');
  await page.waitForSelector('#restore-modal.hidden', { state: 'attached' });
  await h.waitForStatus(page, /^Restore completed/);
  assert.equal(await h.statusText(page), 'Restore completed with 2 errors. 0 restored, 0 skipped.');
  assert.equal(await page.locator('#status').getAttribute('class'), 'status-warning');
  assert.equal(await page.locator('#restore-result-files li').count(), 2);
  await page.click('#restore-result-close');
  assert.deepEqual(h.listFiles(target), []);

  // The core refuses a restore that brings no password at all.
  const bare = h.tempDir('mg-restore-');
  await page.evaluate(async () => {
    window.__restoreEnds = [];
    await window.__MOSSGROVE__.event.listen('restore-complete', (e) => window.__restoreEnds.push(e.payload));
  });
  await h.invoke(page, 'start_restore', { jobId: sealed.id, restoreTo: bare, conflictResolution: 'overwrite_all' });
  await page.waitForFunction(() => window.__restoreEnds.length === 1);
  const bareEnd = (await page.evaluate(() => window.__restoreEnds))[0];
  assert.equal(bareEnd.filesRestored, 0);
  assert.equal(bareEnd.errorsCount, 2);
  assert.match(bareEnd.errorMessages[0], /Encryption password required for restore/);
  assert.deepEqual(h.listFiles(bare), []);

  await page.click('[data-action="restore"]');
  await chooseRestoreTarget(target);
  await page.fill('#restore-password', 'correct horse');
  await page.mouse.move(0, 700);
  await page.waitForFunction(() => !document.querySelector('.toast'));
  await h.matchesReference(page.locator('#restore-modal .modal'), 'restore-dialog');
  await page.click('#btn-restore-start');
  await h.waitForStatus(page, 'Restore completed: 2 restored, 0 skipped');
  await page.waitForSelector('#restore-modal.hidden', { state: 'attached' });
  await page.click('#restore-result-close');
  assert.deepEqual(h.listFiles(target), ['letter.txt', 'nested/deep/data.bin']);
  for (const rel of h.listFiles(target)) {
    assert.deepEqual(fs.readFileSync(path.join(target, rel)), fs.readFileSync(path.join(sealedSource, rel)), rel);
  }
  // The password never reached the page's text or a message box.
  assert.equal((await page.content()).includes('correct horse'), false);
  assert.deepEqual(await ctx.host.messages(), []);
  assert.deepEqual(page.problems, []);

  // The tests below work on the first job again.
  await page.locator('.job-row', { hasText: 'Family' }).click();
  await page.waitForFunction(() => document.querySelector('.detail-title')?.textContent === 'Family');
});

test('a restore with errors is not reported as a success', async () => {
  const target = h.tempDir('mg-restore-');
  // A folder where the restore must write a file makes that file fail.
  fs.mkdirSync(path.join(target, 'report.txt', 'inner'), { recursive: true });
  await page.click('[data-action="restore"]');
  await chooseRestoreTarget(target);
  await page.selectOption('#restore-conflict', 'overwrite_all');
  await page.click('#btn-restore-start');
  await page.waitForSelector('#restore-modal.hidden', { state: 'attached' });
  await h.waitForStatus(page, /^Restore completed/);
  assert.match(await h.statusText(page), /^Restore completed with 1 error\. 2 restored, 0 skipped\.$/);
  assert.equal(await page.locator('#status').getAttribute('class'), 'status-warning');
  assert.equal(await page.locator('#restore-result-title').textContent(), 'Restore finished with errors');
  assert.match((await page.locator('#restore-result-files li').allTextContents()).join('\n'), /report\.txt/);
  await page.click('#restore-result-close');
});

test('verification names each damaged and missing copy in a scrollable list', async () => {
  const copy = path.join(dest, 'report.txt');
  const bytes = fs.readFileSync(copy);
  bytes[0] ^= 0x20;
  fs.writeFileSync(copy, bytes);
  fs.rmSync(path.join(dest, 'photos', 'dog.jpg'));
  await page.click('[data-action="verify"]');
  await page.waitForSelector('#verify-modal:not(.hidden)');
  assert.equal(await h.statusText(page), 'Verification: 1 mismatched, 1 missing out of 3');
  assert.deepEqual(await page.locator('#verify-files h3').allTextContents(), ['Damaged (1)', 'Missing (1)']);
  assert.deepEqual(await page.locator('#verify-files li').allTextContents(), ['report.txt', 'photos/dog.jpg']);
  assert.equal(await page.locator('#verify-files').evaluate((el) => getComputedStyle(el).overflowY), 'auto');
  const viewport = page.viewportSize();
  await page.waitForFunction(() => !document.querySelector('.toast'));
  for (const [width, height] of [[900, 720], [700, 500]]) {
    await page.setViewportSize({ width, height });
    await h.matchesReference(page.locator('#verify-modal .modal'), `verify-dialog-${width}x${height}`);
  }
  if (viewport) await page.setViewportSize(viewport);
  await page.click('#verify-close');
  await page.waitForSelector('#verify-modal.hidden', { state: 'attached' });
});

test('a trigger during a restore runs beside it, and each ends with its own status', async () => {
  const job = (await h.invoke(page, 'get_jobs'))[0];
  const runs = async () => (await h.invoke(page, 'get_backup_history', { jobId: job.id, limit: 50 })).length;
  const before = await runs();
  // start_restore is held on its way to the core, so the page stays restoring
  // for as long as the test needs.
  const hold = await h.holdCommand(page, 'start_restore');
  try {
    const target = h.tempDir('mg-restore-');
    await page.click('[data-action="restore"]');
    await chooseRestoreTarget(target);
    await page.click('#btn-restore-start');
    await page.waitForSelector('#restore-progress-section:not([hidden])');

    await ctx.host.emit('schedule-triggered', job.id);
    await h.until('the triggered run', async () => await runs() === before + 1);
    await page.waitForFunction(() => !document.getElementById('btn-backup-all').disabled);
    // The run's end left the restore running.
    assert.equal(await page.locator('#restore-progress-section').isVisible(), true);
    assert.equal(await page.locator('#btn-restore-start').isDisabled(), true);

    hold.release();
    await page.waitForSelector('#restore-modal.hidden', { state: 'attached' });
    await h.waitForStatus(page, /^Restore completed: \d+ restored, 0 skipped$/);
    await page.click('#restore-result-close');
    const restored = h.listFiles(target);
    for (const rel of ['photos/cat.jpg', 'photos/dog.jpg', 'report.txt']) assert.ok(restored.includes(rel), rel);
    assert.equal(await runs(), before + 1);
    assert.deepEqual(page.problems, []);
  } finally {
    await hold.stop();
  }
});

// A restore cannot disappear from the window: closed while it runs, its
// dialog gives way to the status line and the job's panel, which say it goes
// on and lead back to it; the job's Run and Restore wait for it. The
// dialog's Cancel is its one way to stop it, once the user says so.
test('a restore whose dialog is closed stays shown, and the dialog\'s Cancel stops it', async () => {
  const job = (await h.invoke(page, 'get_jobs'))[0];
  const hold = await h.holdCommand(page, 'start_restore');
  const cancels = [];
  await page.route('http://ipc.localhost/cancel_restore', async (route) => {
    cancels.push(JSON.parse(route.request().postData() || '{}'));
    await route.fulfill({ status: 200, body: 'null', headers: { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/json' } });
  });
  try {
    await page.click('[data-action="restore"]');
    await chooseRestoreTarget(h.tempDir('mg-restore-'));
    await page.click('#btn-restore-start');
    await page.waitForSelector('#restore-progress-section:not([hidden])');
    assert.equal(await page.locator('#restore-conflict').isDisabled(), true);
    assert.equal(await page.locator('#restore-location').isDisabled(), true);

    await page.keyboard.press('Escape');
    await page.waitForSelector('#restore-modal.hidden', { state: 'attached' });
    await h.waitForStatus(page, 'Restoring\u2026 0 of 0');
    assert.equal(await page.locator('.detail-restoring span').textContent(), 'Restoring\u2026 0 of 0');
    assert.equal(await page.locator('[data-action="run"]').isDisabled(), true);
    assert.equal(await page.locator('[data-action="restore"]').isDisabled(), true);
    // Progress reaches the panel while the dialog is closed.
    await ctx.host.emit('restore-progress', { jobId: job.id, current: 2, total: 3, percentage: 66, fileName: 'cat.jpg' });
    await page.waitForFunction(() => document.querySelector('.detail-restoring span')?.textContent === 'Restoring\u2026 2 of 3');
    await h.waitForStatus(page, 'Restoring\u2026 2 of 3');

    // Back to the dialog, as it was.
    await page.click('.btn-show-restore');
    await page.waitForSelector('#restore-modal:not(.hidden)');
    assert.equal(await page.locator('#restore-progress-files').textContent(), '2 / 3 files');
    assert.equal(await page.locator('#btn-restore-cancel-running').count(), 0);

    // Cancel asks first; "Keep restoring" leaves it running.
    await page.click('#btn-restore-cancel');
    await page.waitForSelector('#restore-stop-confirm:not([hidden])');
    await page.click('#restore-stop-no');
    assert.equal(await page.locator('#restore-modal').isVisible(), true);
    assert.deepEqual(cancels, []);
    await page.click('#btn-restore-cancel');
    await page.click('#restore-stop-yes');
    await h.until('the cancel', async () => cancels.length === 1);
    assert.deepEqual(cancels, [{ jobId: job.id }]);
    await page.waitForFunction(() => document.getElementById('restore-progress-file').textContent === 'Cancelling...');

    hold.release();
    await page.waitForSelector('#restore-modal.hidden', { state: 'attached' });
    await page.waitForFunction(() => !document.querySelector('.detail-restoring') &&
      !document.querySelector('[data-action="run"]').disabled);
    await page.waitForFunction(() => !document.getElementById('status').textContent.startsWith('Restoring'));
    if (await page.locator('#restore-result-modal:not(.hidden)').count()) await page.click('#restore-result-close');
  } finally {
    await hold.stop();
    await page.unroute('http://ipc.localhost/cancel_restore');
  }
});

// Each folder field takes a typed path, as the destination always did; and
// the redraws a run's events cause while the user types move neither the
// focus nor the text into another field.
test('folder fields take typed paths, and redraws while typing leave each text in its field', async () => {
  const job = (await h.invoke(page, 'get_jobs'))[0];
  const redraw = () => ctx.host.emit('backup-complete', { jobId: job.id, status: 'success', filesCopied: 1,
    filesSkipped: 0, errorsCount: 0, errorMessages: [], cloudFilesUploaded: 0 });
  await page.click('#btn-add-job');
  await page.waitForSelector('#modal-overlay:not(.hidden)');
  const fields = [['#job-name', 'ExFAT'], ['#job-source', '/srv/video/newcomer'], ['#job-dest', '/media/usb/exfat']];
  for (const [field, text] of fields) {
    await page.click(field);
    for (const ch of text) {
      await page.keyboard.type(ch);
      if (ch === '/' || ch === 'F') await redraw();
    }
  }
  for (const [field, text] of fields) assert.equal(await page.locator(field).inputValue(), text, field);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'job-dest');
  await page.click('#btn-modal-cancel');
  await page.waitForSelector('#modal-overlay.hidden', { state: 'attached' });

  await page.click('[data-action="restore"]');
  await page.selectOption('#restore-location', 'custom');
  await page.click('#restore-custom-path-input');
  await page.keyboard.type('/srv/restored');
  assert.equal(await page.locator('#restore-custom-path-input').inputValue(), '/srv/restored');
  await page.click('#btn-restore-cancel');
  await page.waitForSelector('#restore-modal.hidden', { state: 'attached' });
});
