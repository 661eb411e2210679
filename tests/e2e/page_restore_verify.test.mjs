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

test('restore of an encrypted job asks in a password field and restores into the chosen folder', async () => {
  // The job is marked encrypted (its files are stored plain): the dialog
  // must ask for the password before anything is sent.
  const job = (await h.invoke(page, 'get_jobs'))[0];
  await h.invoke(page, 'update_job', { job: Object.assign(job, { encryption_enabled: true }) });
  await page.reload();
  await h.waitForStatus(page, 'Ready');

  await page.click('[data-action="restore"]');
  assert.equal(await page.locator('#restore-job-name').textContent(), 'Family');
  assert.equal(await page.locator('#restore-password').getAttribute('type'), 'password');
  assert.equal(await page.locator('#restore-password').isVisible(), true);

  const target = path.join(h.tempDir('mg-restore-'), 'out');
  fs.mkdirSync(target);
  await chooseRestoreTarget(target);

  // Without a password nothing starts.
  await page.click('#btn-restore-start');
  assert.equal(await h.statusText(page), 'Please enter the encryption password');
  assert.equal(await page.locator('#restore-progress-section').isHidden(), true);
  assert.deepEqual(fs.readdirSync(target), []);

  await page.fill('#restore-password', 'correct horse');
  await page.mouse.move(0, 700);
  await page.waitForFunction(() => !document.querySelector('.toast'));
  await page.screenshot({ path: path.join(h.screenshotDir(), 'restore-dialog.png') });
  await page.click('#btn-restore-start');
  await h.waitForStatus(page, 'Restore completed: 3 restored, 0 skipped');
  await page.waitForSelector('#restore-modal.hidden', { state: 'attached' });
  assert.deepEqual(h.listFiles(target), ['photos/cat.jpg', 'photos/dog.jpg', 'report.txt']);
  for (const rel of h.listFiles(target)) {
    assert.deepEqual(fs.readFileSync(path.join(target, rel)), fs.readFileSync(path.join(source, rel)), rel);
  }
  // The password never reached the page's text or a message box.
  assert.equal((await page.content()).includes('correct horse'), false);
  assert.deepEqual(await ctx.host.messages(), []);
  assert.deepEqual(page.problems, []);
});

test('a restore with errors is not reported as a success', async () => {
  const target = h.tempDir('mg-restore-');
  // A folder where the restore must write a file makes that file fail.
  fs.mkdirSync(path.join(target, 'report.txt', 'inner'), { recursive: true });
  await page.click('[data-action="restore"]');
  await chooseRestoreTarget(target);
  await page.selectOption('#restore-conflict', 'overwrite_all');
  await page.fill('#restore-password', 'correct horse');
  await page.click('#btn-restore-start');
  await page.waitForSelector('#restore-modal.hidden', { state: 'attached' });
  await h.waitForStatus(page, /^Restore completed/);
  assert.match(await h.statusText(page), /^Restore completed with 1 error\. 2 restored, 0 skipped\.$/);
  assert.equal(await page.locator('#status').getAttribute('class'), 'status-warning');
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
  for (const [width, height] of [[900, 720], [700, 500]]) {
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: path.join(h.screenshotDir(), `verify-dialog-${width}x${height}.png`) });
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
    await page.fill('#restore-password', 'correct horse');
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
    const restored = h.listFiles(target);
    for (const rel of ['photos/cat.jpg', 'photos/dog.jpg', 'report.txt']) assert.ok(restored.includes(rel), rel);
    assert.equal(await runs(), before + 1);
    assert.deepEqual(page.problems, []);
  } finally {
    await hold.stop();
  }
});
