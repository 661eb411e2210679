// What the page shows at the end of a run, a restore, a verification and a
// deletion: what really happened, in words and icons that need no emoji font.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './page_harness.mjs';

const ctx = h.useHost();

const files = (n) => n + (n === 1 ? ' file' : ' files');

// A job made in the editor from `files`, backed up once.
async function backedUpJob(page, name, tree) {
  const source = h.writeTree(h.tempDir('mg-src-'), tree);
  const dest = h.tempDir('mg-dst-');
  await h.createJobInEditor(page, ctx.host, { source, dest, name });
  await page.click('[data-action="run"]');
  await h.waitForStatus(page, files(Object.keys(tree).length) + ' synced \u2713');
  return { source, dest };
}

test('a failed run never reads as a cancel, whatever its folder is called', async () => {
  const source = path.join(h.tempDir('mg-src-'), 'cancelled-projects');
  h.writeTree(source, { 'plan.txt': 'p' });
  const page = await h.openPage(ctx);
  await h.createJobInEditor(page, ctx.host, { source, dest: h.tempDir('mg-dst-'), name: 'Projects' });
  fs.rmSync(source, { recursive: true });
  const before = (await ctx.host.messages()).length;
  await page.click('[data-action="run"]');
  await h.waitForStatus(page, /^Backup failed: /);
  assert.match(await h.statusText(page), /cancelled-projects/);
  // Said in the page, as an error toast, with no message box.
  assert.match(await h.toastMessage(page, 'Backup failed'), /^Source folder not found: .*cancelled-projects/);
  assert.equal(await page.locator('.toast-error', { hasText: 'Backup failed' }).count(), 1);
  assert.deepEqual((await ctx.host.messages()).slice(before), []);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('the delete dialog says the backup files stay, naming their folder', async () => {
  const page = await h.openPage(ctx);
  const { dest } = await backedUpJob(page, 'Big', { 'a.bin': 'a', 'b.bin': 'b' });
  await page.click('[data-action="delete"]');
  assert.equal(await page.locator('#delete-confirm-text').textContent(), 'Delete "Big"?');
  assert.equal(await page.locator('#delete-confirm-note').textContent(),
    'The backup files stay where they are, in ' + dest + '.');
  await page.waitForFunction(() => !document.querySelector('.toast'));
  for (const size of [{ width: 900, height: 720 }, { width: 700, height: 500 }]) {
    await page.setViewportSize(size);
    // The folder's name is a temporary one: its text is checked above.
    await h.matchesReference(page.locator('#delete-confirm-overlay .modal'), `delete-dialog-${size.width}x${size.height}`,
      { mask: [page.locator('#delete-confirm-note')] });
  }
  await page.setViewportSize({ width: 900, height: 720 });
  await page.click('#delete-confirm-yes');
  await h.waitForStatus(page, 'Deleted');
  assert.deepEqual(fs.readdirSync(dest).filter((n) => !n.startsWith('.')).sort(), ['a.bin', 'b.bin']);
  await page.close();
});

test('"Overwrite all" into the original folder asks first; Back restores nothing', async () => {
  const page = await h.openPage(ctx);
  const { source } = await backedUpJob(page, 'Notes', { 'todo.txt': 'backed up' });
  fs.writeFileSync(path.join(source, 'todo.txt'), 'newer local edit');

  await page.click('[data-action="restore"]');
  await page.selectOption('#restore-conflict', 'overwrite_all');
  await page.click('#btn-restore-start');
  const question = page.locator('#restore-overwrite-confirm');
  await question.waitFor({ state: 'visible' });
  assert.match(await question.textContent(), new RegExp(source.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  assert.equal(await page.locator('#btn-restore-start').isVisible(), false);
  await page.click('#restore-overwrite-no');
  assert.equal(await question.isVisible(), false);
  assert.equal(fs.readFileSync(path.join(source, 'todo.txt'), 'utf8'), 'newer local edit');

  // "Skip newer" to the same place asks nothing and keeps the newer edit.
  await page.selectOption('#restore-conflict', 'skip_newer');
  await page.click('#btn-restore-start');
  await page.locator('#restore-result-modal:not(.hidden)').waitFor();
  await page.click('#restore-result-close');
  assert.equal(fs.readFileSync(path.join(source, 'todo.txt'), 'utf8'), 'newer local edit');

  await page.click('[data-action="restore"]');
  await page.selectOption('#restore-conflict', 'overwrite_all');
  await page.click('#btn-restore-start');
  await page.click('#restore-overwrite-yes');
  await page.locator('#restore-result-modal:not(.hidden)').waitFor();
  assert.equal(await page.locator('#restore-result-title').textContent(), 'Restore complete');
  assert.equal(await page.locator('#restore-result-message').textContent(), '1 file restored, 0 skipped.');
  await page.click('#restore-result-close');
  assert.equal(fs.readFileSync(path.join(source, 'todo.txt'), 'utf8'), 'backed up');
  await page.close();
});

test('a restore ends with its counts and every file it could not restore, in a list that scrolls', async () => {
  const tree = {};
  for (let i = 0; i < 24; i++) tree[`doc-${String(i).padStart(2, '0')}.txt`] = 'text ' + i;
  tree['keep.txt'] = 'kept';
  const page = await h.openPage(ctx);
  await backedUpJob(page, 'Papers', tree);
  // A folder where the restore must write a file makes that file fail.
  const target = h.tempDir('mg-restore-');
  for (const name of Object.keys(tree)) if (name !== 'keep.txt') fs.mkdirSync(path.join(target, name, 'inner'), { recursive: true });

  await page.click('[data-action="restore"]');
  await page.selectOption('#restore-location', 'custom');
  await ctx.host.queueDialogAnswer(target);
  await page.click('#btn-browse-restore');
  await page.waitForFunction((t) => document.getElementById('restore-custom-path-input').value === t, target);
  // Into another folder, Overwrite all asks nothing.
  await page.selectOption('#restore-conflict', 'overwrite_all');
  await page.click('#btn-restore-start');
  await page.locator('#restore-result-modal:not(.hidden)').waitFor();
  assert.equal(await page.locator('#restore-overwrite-confirm').isVisible(), false);
  assert.equal(await page.locator('#restore-result-title').textContent(), 'Restore finished with errors');
  assert.equal(await page.locator('#restore-result-message').textContent(), '1 file restored, 0 skipped, 24 errors.');
  const named = await page.locator('#restore-result-files li').allTextContents();
  assert.equal(named.length, 24);
  for (const name of Object.keys(tree)) {
    if (name !== 'keep.txt') assert.ok(named.some((line) => line.includes(name)), name);
  }
  await page.waitForFunction(() => !document.querySelector('.toast'));
  for (const size of [{ width: 900, height: 720 }, { width: 700, height: 500 }]) {
    await page.setViewportSize(size);
    const fits = await page.evaluate(() => {
      const list = document.getElementById('restore-result-files');
      const close = document.getElementById('restore-result-close').getBoundingClientRect();
      return list.scrollHeight > list.clientHeight && close.bottom <= window.innerHeight;
    });
    assert.equal(fits, true, `the list scrolls and Close is in view at ${size.width}x${size.height}`);
    await h.matchesReference(page.locator('#restore-result-modal .modal'), `restore-result-${size.width}x${size.height}`,
      { mask: [page.locator('#restore-result-files li')] });
  }
  await page.setViewportSize({ width: 900, height: 720 });
  await page.click('#restore-result-close');
  assert.equal(fs.readFileSync(path.join(target, 'keep.txt'), 'utf8'), 'kept');
  await page.close();
});

test('a build without updates shows that as information, with no "Check now" and no failure', async () => {
  const page = await h.openPage(ctx);
  await page.click('#btn-settings');
  await page.locator('#updates-note').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#updates-note').textContent(), 'Not available in this build');
  assert.equal(await page.locator('#btn-check-updates').isVisible(), false);
  assert.equal(await page.locator('.toast-error').count(), 0);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('"… ago" keeps up while the window stays open, and no icon needs an emoji font', async () => {
  const page = await h.openPage(ctx, { clock: true });
  await backedUpJob(page, 'Clocked', { 'x.txt': 'x' });
  // The destination chip and a notification's toast draw their icons themselves.
  await ctx.host.emit('notification', { title: 'Clocked', message: '1 file backed up', notificationType: 'success', icon: '\u2713' });
  await page.locator('.toast-icon svg').first().waitFor();
  assert.ok(await page.locator('.dest-chip-icon svg').count() >= 1);
  const pictographs = await page.evaluate(() =>
    [...document.body.innerText.matchAll(/[\u{1F000}-\u{1FAFF}\u2600-\u26FF\u23E9-\u23FA\uFE0F]/gu)].map((m) => m[0]));
  assert.deepEqual(pictographs, []);

  await page.waitForFunction(() => document.querySelector('.detail-status .status-sub')?.textContent.startsWith('just now'));
  await page.clock.fastForward('05:00');
  await page.waitForFunction(() =>
    document.querySelector('.detail-status .status-sub').textContent.startsWith('5m ago') &&
    document.querySelector('.job-row.selected .job-row-time').textContent === '5m ago' &&
    document.querySelector('.history-time').textContent.startsWith('5m ago'));
  await page.close();
});
