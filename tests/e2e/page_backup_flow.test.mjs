// The main road of the page against the real core: start-up under the
// window's policy, a job made in the editor, runs that copy, find nothing to
// copy, fail or are cancelled, and a deletion.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './page_harness.mjs';

const ctx = h.useHost();

test('start-up reaches Ready under the policy, and the refused focus call changes nothing', async () => {
  const page = await h.openPage(ctx);
  assert.deepEqual(page.problems, []);
  assert.equal(await page.locator('#empty-state').isVisible(), true);
  assert.equal(await page.locator('#btn-backup-all').isDisabled(), true);

  const refusal = await page.evaluate(() => window.__MOSSGROVE__.window.getCurrent().setFocus().then(
    () => 'allowed', (err) => String(err)));
  assert.equal(refusal, 'Command plugin:window|set_focus not allowed by ACL');
  assert.equal(await h.statusText(page), 'Ready');
  await page.close();
});

test('a job made in the editor backs up, then finds nothing to copy, and its run is in the history', async () => {
  const source = h.writeTree(h.tempDir('mg-src-'), { 'a.txt': 'alpha', 'b/c.txt': 'gamma', 'b/d.txt': 'delta' });
  const dest = path.join(h.tempDir('mg-dst-'), 'backup');
  const page = await h.openPage(ctx);
  // The name comes from the chosen folder's last component.
  // Protection places its canary file in the source after the first run;
  // leaving it out keeps the second run with nothing to copy.
  await h.createJobInEditor(page, ctx.host, { source, dest, exclusions: '.mossgrove_canary' });
  const title = page.locator('.job-row .job-row-title');
  await page.waitForFunction(() => document.querySelectorAll('.job-row').length === 1);
  assert.equal(await title.textContent(), path.basename(source));
  assert.equal(await h.statusText(page), 'Saved');

  await page.click('[data-action="run"]');
  // The running state stays on screen at least a second: ring and Cancel.
  await page.waitForFunction(() => document.getElementById('detail-ring-fill') &&
    document.querySelector('[data-action="cancel"]') && document.querySelector('[data-action="edit"]').disabled);
  await h.waitForStatus(page, '3 files synced \u2713');
  assert.deepEqual(h.listFiles(dest).filter((f) => !f.startsWith('.')), ['a.txt', 'b/c.txt', 'b/d.txt']);
  // The status line comes first; the panel is drawn again once the history is reloaded.
  await page.waitForFunction(() => (document.querySelector('.status-text') || {}).textContent === 'Backed up successfully',
    null, { timeout: 10000 }).catch(() => {});
  assert.equal(await page.locator('.status-text').textContent(), 'Backed up successfully');
  assert.equal(await page.locator('.history-row').count(), 1);
  // The history row and the card say what the run copied, in bytes too.
  assert.match(await page.locator('.history-row .history-stats').textContent(), /^3 copied \(15 B\) \u00B7 \d+s files$/);
  assert.match(await page.locator('.status-sub').textContent(), /3 copied \(15 B\)/);
  await page.click('.history-files-toggle');
  assert.deepEqual((await page.locator('.history-file-line').allTextContents()).sort(), ['a.txt', 'b/c.txt', 'b/d.txt']);

  await page.click('[data-action="run"]');
  await h.waitForStatus(page, 'All 3 files up to date');
  assert.equal(await page.locator('.history-row').count(), 1, 'nothing to copy starts no run');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a failed run and a cancelled run never read as success', async () => {
  const source = h.writeTree(h.tempDir('mg-src-'), { 'only.txt': 'one' });
  const dest = h.tempDir('mg-dst-');
  // A folder where the backup must write its file makes the only copy fail.
  fs.mkdirSync(path.join(dest, 'only.txt', 'inner'), { recursive: true });
  const page = await h.openPage(ctx);
  await h.createJobInEditor(page, ctx.host, { source, dest, name: 'Fails' });

  await page.click('[data-action="run"]');
  await h.waitForStatus(page, /^Backup failed/);
  const status = await h.statusText(page);
  assert.doesNotMatch(status, /synced|up to date|\u2713/);
  // The job's row and panel follow once the list has reloaded after the run.
  await h.until('the job shown as failed', async () =>
    (await page.locator('.status-text').textContent()) === 'Backup failed' &&
    (await page.locator('.job-row-dot.dot-error').count()) === 1);

  // A run whose ransomware question is answered with Abort ends aborted.
  fs.rmSync(path.join(dest, 'only.txt'), { recursive: true });
  fs.writeFileSync(path.join(source, 'notes.txt.locked'), 'x');
  await page.click('[data-action="run"]');
  await page.waitForSelector('#ransomware-modal:not(.hidden)');
  await page.click('#ransomware-abort');
  await h.waitForStatus(page, 'Backup aborted');
  assert.equal(fs.existsSync(path.join(dest, 'only.txt')), false);

  // A run the core refuses outright, after the estimate put "Backing up ..."
  // on the status line, says so there, and the line returns to Ready.
  fs.rmSync(path.join(source, 'notes.txt.locked'));
  const job = (await h.invoke(page, 'get_jobs')).find((j) => j.name === 'Fails');
  await h.invoke(page, 'update_job', { job: { ...job, enabled: false } });
  await page.evaluate(() => {
    window.statusSeen = [];
    new MutationObserver(() => window.statusSeen.push(document.getElementById('status').textContent))
      .observe(document.getElementById('status'), { childList: true, characterData: true, subtree: true });
  });
  await page.click('[data-action="run"]');
  await h.waitForStatus(page, /^Backup failed: /);
  await h.waitForStatus(page, 'Ready');
  assert.ok((await page.evaluate(() => window.statusSeen)).some((t) => t.startsWith('Backing up ')));
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('deleting asks first, and Cancel keeps the job', async () => {
  const source = h.writeTree(h.tempDir('mg-src-'), { 'x.txt': 'x' });
  const page = await h.openPage(ctx);
  await h.createJobInEditor(page, ctx.host, { source, name: 'Short lived' });
  const before = await page.locator('.job-row').count();

  await page.click('[data-action="delete"]');
  assert.equal(await page.locator('#delete-confirm-text').textContent(), 'Delete "Short lived"?');
  await page.click('#delete-confirm-no');
  assert.equal(await page.locator('#delete-confirm-overlay').getAttribute('class'), 'modal-overlay hidden');
  assert.equal((await h.invoke(page, 'get_jobs')).length, before);

  await page.click('[data-action="delete"]');
  await page.click('#delete-confirm-yes');
  await h.waitForStatus(page, 'Deleted');
  const names = (await h.invoke(page, 'get_jobs')).map((j) => j.name);
  assert.equal(names.includes('Short lived'), false);
  assert.equal(await page.locator('.job-row').count(), before - 1);
  // The first remaining job is selected after the reload.
  assert.equal(await page.locator('.job-row.selected').count(), before - 1 > 0 ? 1 : 0);
  await page.close();
});

test('saving a job that went away meanwhile says so, saves nothing and closes the editor', async () => {
  const page = await h.openPage(ctx);
  const editGone = async (name, reloadList) => {
    await h.createJobInEditor(page, ctx.host, { source: h.tempDir('mg-src-'), name });
    await page.click('[data-action="edit"]');
    const job = (await h.invoke(page, 'get_jobs')).find((j) => j.name === name);
    await h.invoke(page, 'delete_job', { jobId: job.id });
    // A completion elsewhere reloads the page's list while the editor is open.
    if (reloadList) {
      await ctx.host.emit('backup-complete', { jobId: 'elsewhere', status: 'success', filesCopied: 0, filesSkipped: 0, errorsCount: 0 });
      await page.waitForFunction((n) => !Array.from(document.querySelectorAll('.job-row-title'))
        .some((t) => t.textContent === n), name);
    }
    const before = (await ctx.host.messages()).length;
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
    await page.fill('#job-name', name + ' renamed');
    await page.evaluate(() => { document.getElementById('status').textContent = 'before save'; });
    await page.click('#btn-modal-save');
    await page.waitForSelector('#modal-overlay.hidden', { state: 'attached' });
    await page.waitForFunction((n) => !Array.from(document.querySelectorAll('.job-row-title'))
      .some((t) => t.textContent === n), name);
    assert.equal(await h.toastMessage(page, 'Error saving'), 'Job not found');
    assert.deepEqual((await ctx.host.messages()).slice(before), []);
    assert.notEqual(await h.statusText(page), 'Saved');
    assert.equal((await h.invoke(page, 'get_jobs')).some((j) => j.name.startsWith(name)), false);
  };
  await editGone('Gone from the list', true);
  await editGone('Gone from the core only', false);
  await page.close();
});


test('a job whose source folder is gone ends with the error, never "up to date"', async () => {
  const source = h.writeTree(h.tempDir('mg-src-'), { 'a.txt': 'alpha' });
  const dest = h.tempDir('mg-dst-');
  const page = await h.openPage(ctx);
  await h.createJobInEditor(page, ctx.host, { source, dest, name: 'Source gone' });
  const job = (await h.invoke(page, 'get_jobs')).find((j) => j.name === 'Source gone');
  fs.rmSync(source, { recursive: true });
  const sourceText = 'Source folder not found: ' + source + '\n\nMake sure the folder exists and is accessible.';

  const estimate = await page.evaluate((id) => window.__MOSSGROVE__.core.invoke('estimate_backup', { jobId: id })
    .then((r) => JSON.stringify(r), (e) => 'error: ' + String(e)), job.id);
  assert.equal(estimate, 'error: ' + sourceText);

  const before = (await ctx.host.messages()).length;
  await page.click('[data-action="run"]');
  assert.equal(await h.toastMessage(page, 'Backup failed'), sourceText);
  assert.deepEqual((await ctx.host.messages()).slice(before), []);
  const status = await h.statusText(page);
  assert.doesNotMatch(status, /up to date|synced|\u2713/);
  assert.equal((await h.invoke(page, 'get_jobs')).find((j) => j.id === job.id).last_backup, null);
  assert.deepEqual(h.listFiles(dest), []);
  await page.close();
});

test('Backup All runs every job after one that fails and names it', async () => {
  const page = await h.openPage(ctx);
  // Only this test's jobs take part.
  for (const j of await h.invoke(page, 'get_jobs')) await h.invoke(page, 'delete_job', { jobId: j.id });
  const gone = h.writeTree(h.tempDir('mg-src-'), { 'g.txt': 'g' });
  const kept = h.writeTree(h.tempDir('mg-src-'), { 'k.txt': 'k' });
  const keptDest = h.tempDir('mg-dst-');
  await h.createJobInEditor(page, ctx.host, { source: gone, dest: h.tempDir('mg-dst-'), name: 'Gone first' });
  await h.createJobInEditor(page, ctx.host, { source: kept, dest: keptDest, name: 'Still backed up' });
  fs.rmSync(gone, { recursive: true });

  const before = (await ctx.host.messages()).length;
  await page.click('#btn-backup-all');
  assert.equal(await h.toastMessage(page, 'Backups failed'), 'Gone first: Source folder not found: ' + gone +
    '\n\nMake sure the folder exists and is accessible.');
  assert.deepEqual((await ctx.host.messages()).slice(before), []);
  await h.waitForStatus(page, /^Backups failed: Gone first: Source folder not found: /);
  assert.deepEqual(h.listFiles(keptDest).filter((f) => !f.startsWith('.')), ['k.txt']);
  const jobs = await h.invoke(page, 'get_jobs');
  assert.notEqual(jobs.find((j) => j.name === 'Still backed up').last_backup, null);
  // The button comes back once the page has reloaded the list after the pass.
  await page.waitForFunction(() => !document.getElementById('btn-backup-all').disabled);
  await page.close();
});
