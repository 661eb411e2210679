// Each thing the page has to say is said where the user looks and as the
// user would expect it: with no job the panel says how to make one; a
// problem of a dialog is said in the dialog, beside its field; Escape closes
// the settings; an empty source shows on the card; a damaged copy written by
// a restore is named under a heading of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './page_harness.mjs';

const ctx = h.useHost();

test('with no job the panel says how to add one', async () => {
  const page = await h.openPage(ctx);
  assert.equal((await h.invoke(page, 'get_jobs')).length, 0);
  assert.equal(await page.locator('#detail-empty').isVisible(), true);
  assert.equal(await page.locator('.detail-empty-title').textContent(), 'No backup jobs yet');
  assert.equal(await page.locator('.detail-empty-hint').textContent(),
    'Click + at the top of the sidebar to add your first backup job');
  assert.doesNotMatch(await page.locator('#detail-empty').textContent(), /from the sidebar/);
  await page.mouse.move(0, 700);
  await h.matchesReference(page, 'no-jobs-900x720', { mask: [page.locator('#status')] });
  await page.close();
});

test('Escape closes the settings and gives the focus back to the gear', async () => {
  const page = await h.openPage(ctx);
  await page.click('#btn-settings');
  assert.equal(await page.locator('#settings-popover').isVisible(), true);
  await page.locator('#setting-speed-limit').focus();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#settings-popover').isVisible(), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-settings');
  await page.close();
});

test('a job with an empty source says there was nothing to back up, on the card too', async () => {
  const page = await h.openPage(ctx);
  await h.createJobInEditor(page, ctx.host, { source: h.tempDir('mg-empty-'), dest: h.tempDir('mg-dst-'), name: 'Empty' });
  assert.equal(await page.locator('.detail-status .status-text').textContent(), 'Never backed up');
  await page.click('[data-action="run"]');
  await h.waitForStatus(page, 'Nothing to back up: the source folder holds no files');
  await page.waitForFunction(() =>
    document.querySelector('.detail-status .status-text')?.textContent === 'Nothing to back up');
  assert.doesNotMatch(await h.statusText(page), /up to date/);
  assert.notEqual(await page.locator('.job-row.selected .job-row-time').textContent(), 'never');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('the refusal of another job\'s destination is said beside the destination field', async () => {
  const page = await h.openPage(ctx);
  const dest = h.tempDir('mg-dst-');
  await h.createJobInEditor(page, ctx.host, { source: h.tempDir('mg-src-'), dest, name: 'First' });
  await page.click('#btn-add-job');
  await ctx.host.queueDialogAnswer(h.tempDir('mg-src-'));
  await page.click('#btn-browse-source');
  await page.waitForFunction(() => document.getElementById('job-source').value !== '');
  await page.fill('#job-name', 'Second');
  await page.fill('#job-dest', dest);
  await page.click('#btn-modal-save');
  const note = page.locator('#job-dest').locator('xpath=ancestor::div[contains(@class,"form-group")]').locator('.field-error');
  await note.waitFor();
  assert.match(await note.textContent(), /^This destination is already used by the job "First"/);
  assert.equal(await page.locator('#modal-overlay .field-error').count(), 1);
  // In view, with the field marked, and not at the foot of the editor.
  assert.equal(await note.isVisible(), true);
  assert.equal(await page.evaluate(() => {
    const r = document.querySelector('#job-dest').closest('.form-group').querySelector('.field-error').getBoundingClientRect();
    const box = document.querySelector('#modal-overlay .modal').getBoundingClientRect();
    return r.top >= box.top && r.bottom <= box.bottom;
  }), true);
  assert.equal(await page.locator('#job-dest.field-invalid').count(), 1);
  await page.click('#btn-modal-cancel');
  await page.close();
});

test('a delay error goes under its row, which keeps its width', async () => {
  const page = await h.openPage(ctx);
  await page.click('#btn-add-job');
  await ctx.host.queueDialogAnswer(h.tempDir('mg-src-'));
  await page.click('#btn-browse-source');
  await page.waitForFunction(() => document.getElementById('job-source').value !== '');
  await page.fill('#job-name', 'Delayed');
  await page.check('#job-auto-sync');
  const label = page.locator('#job-auto-sync').locator('xpath=ancestor::label');
  const before = await label.boundingBox();
  await page.fill('#job-sync-delay', '0');
  await page.click('#btn-modal-save');
  const note = page.locator('#sync-delay-input').locator('xpath=ancestor::div[contains(@class,"form-group")]').locator('.field-error');
  await note.waitFor();
  const after = await label.boundingBox();
  const noteBox = await note.boundingBox();
  // "Auto-sync" stays on one line, as wide as before; the note lies below.
  assert.deepEqual([after.width, after.height], [before.width, before.height]);
  assert.ok(noteBox.y >= after.y + after.height, JSON.stringify({ after, noteBox }));
  await page.close();
});

test('"Please select a restore location" is said in the restore dialog, beside the location', async () => {
  const page = await h.openPage(ctx);
  const source = h.writeTree(h.tempDir('mg-src-'), { 'a.txt': 'a' });
  await h.createJobInEditor(page, ctx.host, { source, dest: h.tempDir('mg-dst-'), name: 'Located' });
  await page.click('[data-action="run"]');
  await h.waitForStatus(page, '1 file synced \u2713');
  await page.evaluate(() => { document.getElementById('status').textContent = 'before'; });
  await page.click('[data-action="restore"]');
  await page.selectOption('#restore-location', 'custom');
  await page.click('#btn-restore-start');
  const note = page.locator('#restore-custom-path .field-error');
  await note.waitFor();
  assert.equal(await note.textContent(), 'Please select a restore location');
  assert.equal(await note.isVisible(), true);
  assert.equal(await h.statusText(page), 'before');
  assert.equal(await page.locator('#restore-progress-section').isHidden(), true);
  // Choosing a folder takes it away.
  const target = h.tempDir('mg-restore-');
  await ctx.host.queueDialogAnswer(target);
  await page.click('#btn-browse-restore');
  await page.waitForFunction(() => !document.querySelector('#restore-modal .field-error'));
  await page.click('#btn-restore-cancel');
  await page.close();
});

// Flips a byte of a file and gives it back its time, as a failing disk would.
function damage(file) {
  const st = fs.statSync(file);
  const bytes = fs.readFileSync(file);
  bytes[Math.floor(bytes.length / 2)] ^= 0x20;
  fs.writeFileSync(file, bytes);
  fs.utimesSync(file, st.atime, st.mtime);
}

test('a damaged copy restored where no file was is named under its own heading, with what to do', async () => {
  const page = await h.openPage(ctx);
  const source = h.writeTree(h.tempDir('mg-src-'), { 'good.txt': 'good', 'letter.txt': 'dear reader, '.repeat(40) });
  const dest = h.tempDir('mg-dst-');
  await h.createJobInEditor(page, ctx.host, { source, dest, name: 'Damaged' });
  await page.click('[data-action="run"]');
  await h.waitForStatus(page, '2 files synced \u2713');
  damage(path.join(dest, 'letter.txt'));

  const target = h.tempDir('mg-restore-');
  await page.click('[data-action="restore"]');
  await page.selectOption('#restore-location', 'custom');
  await ctx.host.queueDialogAnswer(target);
  await page.click('#btn-browse-restore');
  await page.waitForFunction((t) => document.getElementById('restore-custom-path-input').value === t, target);
  await page.click('#btn-restore-start');
  await page.locator('#restore-result-modal:not(.hidden)').waitFor();
  assert.equal(await page.locator('#restore-result-title').textContent(), 'Restore finished with damaged files');
  assert.equal(await page.locator('#restore-result-message').textContent(),
    '1 file restored, 0 skipped, 1 damaged copy written.');
  assert.deepEqual(await page.locator('#restore-result-files h3').allTextContents(), ['Restored damaged (1)']);
  assert.match(await page.locator('.restore-damaged-hint').textContent(), /check each one/);
  assert.deepEqual(await page.locator('#restore-result-files li').allTextContents(), [path.join(target, 'letter.txt')]);
  assert.match(await h.statusText(page), /damaged/);
  assert.ok(fs.existsSync(path.join(target, 'letter.txt')));
  await page.waitForFunction(() => !document.querySelector('.toast'));
  await h.matchesReference(page.locator('#restore-result-modal .modal'), 'restore-result-damaged-900x720',
    { mask: [page.locator('#restore-result-files li')] });
  await page.click('#restore-result-close');
  assert.deepEqual(page.problems, []);
  await page.close();
});
