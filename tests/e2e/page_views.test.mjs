// What the views show: texts from jobs, records and events appear as text in
// every view and never run; the window's minimum size overflows nothing; and
// screenshots of the main view and the editor, compared with their references.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './page_harness.mjs';

const EVIL = '<img src=x onerror=alert(1)>"\'';

const ctx = h.useHost();

test('a job, file and event text holding markup shows as that text in every view and runs nothing', async () => {
  const page = await h.openPage(ctx);
  // A file of that name is copied in the first run and fails in the second,
  // so it reaches both the copied-files list and the error list.
  const source = h.writeTree(h.tempDir('mg-src-'), { [EVIL]: 'payload' });
  const dest = h.tempDir('mg-dst-');
  await h.createJobInEditor(page, ctx.host, { source, dest, name: EVIL, exclusions: '.mossgrove_canary' });
  await page.click('[data-action="run"]');
  await h.waitForStatus(page, '1 file synced \u2713');
  fs.writeFileSync(path.join(source, EVIL), 'changed payload');
  fs.rmSync(path.join(dest, EVIL));
  fs.mkdirSync(path.join(dest, EVIL, 'blocker'), { recursive: true });
  await page.click('[data-action="run"]');
  await h.waitForStatus(page, /^Backup failed/);

  assert.equal(await page.locator('.job-row-title').textContent(), EVIL);
  assert.equal(await page.locator('.detail-title').textContent(), EVIL);
  await page.click('.history-row >> nth=1 >> .history-files-toggle');
  assert.equal(await page.locator('.history-file-line').first().textContent(), EVIL);
  await page.click('.history-errors-toggle');
  assert.ok((await page.locator('.history-error-line').first().textContent()).includes(EVIL));

  await page.click('[data-action="delete"]');
  assert.equal(await page.locator('#delete-confirm-text').textContent(), 'Delete "' + EVIL + '"?');
  await page.click('#delete-confirm-no');
  await page.click('[data-action="restore"]');
  assert.equal(await page.locator('#restore-job-name').textContent(), EVIL);
  await page.click('#btn-restore-cancel');
  await page.click('[data-action="edit"]');
  assert.equal(await page.locator('#job-name').inputValue(), EVIL);
  await page.click('#btn-modal-cancel');

  const job = (await h.invoke(page, 'get_jobs'))[0];
  await ctx.host.emit('notification', { icon: '\u2705', title: EVIL, message: EVIL, notificationType: 'info', jobId: job.id });
  await ctx.host.emit('drive-connected', { driveLetter: EVIL, matchingJobs: [job.id] });
  await ctx.host.emit('backup-warning', { jobId: job.id, message: EVIL });
  await page.waitForFunction(() => document.querySelectorAll('.toast').length >= 3);
  const toasts = await page.locator('.toast').allTextContents();
  // The event's pictograph is not shown: the toast draws its own icon.
  assert.ok(toasts.includes(EVIL + EVIL), toasts.join('|'));
  assert.ok(toasts.includes('Drive ConnectedDrive connected: ' + EVIL + ' \u2014 backing up ' + EVIL), toasts.join('|'));
  await ctx.host.emit('ransomware-warning', { jobId: 'elsewhere', riskLevel: EVIL, reasons: [EVIL], suspiciousFiles: [] });
  await page.waitForSelector('#ransomware-modal:not(.hidden)');
  assert.equal(await page.locator('#ransomware-reasons li').textContent(), EVIL);
  await page.click('#ransomware-proceed');
  await ctx.host.emit('backup-error', { jobId: job.id, errorType: 'io', filePath: null, message: EVIL, severity: 'error' });
  await h.waitForStatus(page, 'Backup error: ' + EVIL);

  assert.equal(await page.locator('img').count(), 0);
  assert.deepEqual((await ctx.host.messages()).filter((m) => String(m).includes('1') && !String(m).includes('Backup')), []);
  assert.deepEqual(page.problems, []);
  await h.invoke(page, 'delete_job', { jobId: job.id });
  await page.close();
});

test('the main view and the editor at 900x720, and nothing overflows at 700x500', async () => {
  const page = await h.openPage(ctx);
  const jobs = [
    ['Documents', { 'report.docx': 'r', 'notes/todo.md': 't', 'taxes/2025.pdf': 'p' }],
    ['Photos', { 'cat.jpg': 'c', 'dog.jpg': 'd' }],
    ['Music', { 'song.flac': 's' }],
  ];
  for (const [name, files] of jobs) {
    const source = h.writeTree(h.tempDir('mg-src-'), files);
    await h.createJobInEditor(page, ctx.host, { source, dest: h.tempDir('mg-dst-'), name });
  }
  await page.locator('.job-row', { hasText: 'Documents' }).click();
  await page.click('[data-action="run"]');
  await h.waitForStatus(page, '3 files synced \u2713');
  await page.locator('.job-row', { hasText: 'Photos' }).click();
  await page.click('[data-action="run"]');
  await h.waitForStatus(page, '2 files synced \u2713');
  await page.locator('.job-row', { hasText: 'Documents' }).click();
  // Settled: the run's reload done, toasts gone, the pointer off the controls.
  await page.waitForFunction(() => !document.getElementById('btn-backup-all').disabled &&
    !document.querySelector('.toast'));
  await page.mouse.move(0, 700);
  await page.waitForTimeout(400);
  // The status line times out, and the folders are temporary ones.
  await h.matchesReference(page, 'main-view',
    { mask: [page.locator('#status'), page.locator('.detail-path-value'), page.locator('.dest-chip-text')] });

  await page.click('[data-action="edit"]');
  await page.check('#job-versioning');
  await page.check('#job-schedule-enabled');
  await page.selectOption('#job-schedule-type', 'weekly');
  await page.check('#schedule-days input[value="0"]');
  await page.check('#schedule-days input[value="3"]');
  await page.evaluate(() => { document.querySelector('#modal-overlay .modal').scrollTop = 0; });
  await page.mouse.move(0, 700);
  await page.waitForTimeout(400);
  await h.matchesReference(page.locator('#modal-overlay .modal'), 'editor');
  await page.click('#btn-modal-cancel');

  const fits = () => page.evaluate(() => {
    const d = document.documentElement;
    const modal = document.querySelector('.modal-overlay:not(.hidden) .modal');
    const box = modal && modal.getBoundingClientRect();
    return d.scrollWidth <= innerWidth && d.scrollHeight <= innerHeight &&
      (!box || (box.top >= 0 && box.bottom <= innerHeight && box.right <= innerWidth));
  });
  await page.setViewportSize({ width: 700, height: 500 });
  assert.equal(await fits(), true, 'main view');
  const actions = await page.locator('.detail-actions button').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().top));
  assert.equal(new Set(actions).size, 1, 'the detail actions share one row');
  await page.click('[data-action="edit"]');
  assert.equal(await fits(), true, 'editor');
  await page.click('#btn-modal-cancel');
  await page.click('[data-action="restore"]');
  assert.equal(await fits(), true, 'restore dialog');
  assert.deepEqual(page.problems, []);
  await page.close();
});

// The page takes every job's history from one answer holding all records, so
// each job must get exactly its own runs, newest first, and keep 50 of them.
test('each job shows only its own runs, newest first: ten of its newest fifty', async () => {
  const page = await h.openPage(ctx);
  const many = await h.invoke(page, 'create_job', { name: 'Many runs', sourcePath: h.tempDir('mg-many-'), destinationPath: null });
  const few = await h.invoke(page, 'create_job', { name: 'Few runs', sourcePath: h.tempDir('mg-few-'), destinationPath: null });
  const startedAt = (minutesAgo) => new Date(Date.now() - minutesAgo * 60000).toISOString().replace('Z', '+00:00');
  const record = (jobId, copied, minutesAgo) => ({
    id: `r-${jobId}-${copied}`, jobId, jobName: 'x', startedAt: startedAt(minutesAgo), completedAt: null,
    durationSecs: 1, backupType: 'manual', status: 'success', filesCopied: copied, filesSkipped: 0,
    errorsCount: 0, errorMessages: [], copiedFiles: [], sourcePath: '/src', destinationPath: '', cloudFilesUploaded: 0,
  });
  // 55 runs of one job (101 the newest), 3 of the other between them, and
  // runs of a job that no longer exists; stored out of order.
  const records = [];
  for (let i = 1; i <= 55; i++) records.push(record(many.id, 100 + i, i * 10));
  for (let i = 1; i <= 3; i++) records.push(record(few.id, 200 + i, i * 10 + 5));
  for (let i = 1; i <= 3; i++) records.push(record('gone', 300 + i, i));
  records.reverse();
  records.push(...records.splice(20, 10));
  fs.writeFileSync(path.join(ctx.host.dataDir, 'history.json'), JSON.stringify({ version: 1, records }, null, 2), { mode: 0o600 });
  await page.reload();
  await h.waitForStatus(page, 'Ready');

  const shown = async (name) => {
    await page.locator('.job-row', { hasText: name }).click();
    await page.waitForFunction((n) => (document.querySelector('.detail-title') || {}).textContent === n, name);
    return page.evaluate(() => ({
      runs: Array.from(document.querySelectorAll('.history-row .history-stats')).map((e) => e.textContent.split(' ')[0]),
      more: (document.querySelector('.history-more') || {}).textContent || null,
    }));
  };
  assert.deepEqual(await shown('Many runs'), {
    runs: ['101', '102', '103', '104', '105', '106', '107', '108', '109', '110'],
    more: '40 older runs',
  });
  assert.deepEqual(await shown('Few runs'), { runs: ['201', '202', '203'], more: null });
  const stat = (name) => page.locator('.job-row', { hasText: name }).locator('.job-row-stat').textContent();
  assert.equal(await stat('Many runs'), '101 copied');
  assert.equal(await stat('Few runs'), '201 copied');
  assert.deepEqual(page.problems, []);
  for (const job of [many, few]) await h.invoke(page, 'delete_job', { jobId: job.id });
  await page.close();
});

test('the jobs show before their history has come in: no run is claimed until it has, and every row appears', async () => {
  const page = await h.openPage(ctx);
  const made = [];
  for (let i = 0; i < 45; i++) {
    made.push(await h.invoke(page, 'create_job', {
      name: 'Listed ' + String(i).padStart(2, '0'), sourcePath: h.tempDir('mg-list-'), destinationPath: null,
    }));
  }
  const record = {
    id: 'r-listed', jobId: made[0].id, jobName: 'x', startedAt: new Date().toISOString().replace('Z', '+00:00'),
    completedAt: null, durationSecs: 1, backupType: 'manual', status: 'success', filesCopied: 5, filesSkipped: 0,
    errorsCount: 0, errorMessages: [], copiedFiles: [], sourcePath: '/src', destinationPath: '', cloudFilesUploaded: 0,
  };
  fs.writeFileSync(path.join(ctx.host.dataDir, 'history.json'), JSON.stringify({ version: 1, records: [record] }),
    { mode: 0o600 });

  // The history is held back; the jobs are not.
  const hold = await h.holdCommand(page, 'get_backup_history');
  const listed = (await h.invoke(page, 'get_jobs')).length;
  await page.reload();
  // Rows past the first screenful are added a frame later, history or not.
  await page.waitForFunction((n) => document.querySelectorAll('.job-row').length === n, listed);
  const waiting = await page.evaluate(() => ({
    rows: Array.from(document.querySelectorAll('.job-row')).map((row) => ({
      shown: row.getClientRects().length > 0,
      pending: !!row.querySelector('.dot-pending'),
      time: row.querySelector('.job-row-time').textContent,
      stat: row.querySelector('.job-row-stat').textContent,
    })),
    selected: document.querySelectorAll('.job-row.selected').length,
    status: document.getElementById('status').textContent,
  }));
  assert.deepEqual(waiting.rows.filter((r) => !(r.shown && r.pending && r.time === '' && r.stat === '')), []);
  assert.equal(waiting.selected, 0);
  assert.notEqual(waiting.status, 'Ready');

  hold.release();
  await h.waitForStatus(page, 'Ready');
  const done = await page.evaluate((ids) => ids.map((id) => document.querySelector(`.job-row[data-id="${id}"]`)).map((row) => [
    row.querySelector('.job-row-title').textContent, row.querySelector('.job-row-time').textContent,
    row.querySelector('.job-row-stat').textContent, !!row.querySelector('.dot-pending')]), made.map((job) => job.id));
  assert.deepEqual([done[0][0], done[0][2], done[0][3]], ['Listed 00', '5 copied', false]);
  assert.match(done[0][1], /^(just now|\d+m ago)$/);
  assert.deepEqual(done.slice(1).filter((r) => r[1] !== 'never' || r[2] !== '' || r[3]), []);

  assert.deepEqual(page.problems, []);
  for (const job of made) await h.invoke(page, 'delete_job', { jobId: job.id });
  fs.rmSync(path.join(ctx.host.dataDir, 'history.json'), { force: true });
  await hold.stop();
  await page.close();
});
