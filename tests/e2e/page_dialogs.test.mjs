// The dialogs and the keyboard: Tab and Shift+Tab stay inside an open
// dialog, the ransomware question starts on its Abort button and Enter or
// Escape answer it with Abort. The job editor: it asks before it throws
// changes away, marks what is missing or wrong beside the
// field (never in a message box), compares folders as Linux does, says why
// Auto-sync turns the schedule off, and no toast lies over it.
import { test, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './page_harness.mjs';

const ctx = h.useHost();
let page;
let source;
let dest;

before(async () => {
  page = await h.openPage(ctx);
  source = h.writeTree(h.tempDir('mg-src-'), { 'a.txt': 'alpha', 'b.txt': 'beta' });
  dest = h.tempDir('mg-dst-');
  await h.createJobInEditor(page, ctx.host, { source, dest, name: 'Keys', exclusions: '' });
  await page.click('[data-action="run"]');
  await h.waitForStatus(page, '2 files synced \u2713');
});

// Each test starts on a page of its own with the job "Keys" selected, so
// that a dialog left open by one does not stand in the way of the next.
beforeEach(async () => {
  await page.close();
  page = await h.openPage(ctx);
  await page.locator('.job-row', { hasText: 'Keys' }).click();
  await page.waitForSelector('.detail-title');
});

// Where the keyboard's focus is: the id of the focused element, or its tag,
// and whether it lies inside the open dialog box of `overlay`.
function focusIn(overlay) {
  return page.evaluate((sel) => {
    const el = document.activeElement;
    const box = document.querySelector(sel + ' .modal');
    return { inside: !!(el && box && box.contains(el)), at: el ? el.id || el.tagName : null };
  }, overlay);
}

async function tabAround(overlay, name) {
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press(key);
      const where = await focusIn(overlay);
      assert.equal(where.inside, true, `${name}: ${key} #${i + 1} left the dialog for ${where.at}`);
    }
  }
}

async function shown(overlay) {
  await page.waitForSelector(overlay + ':not(.hidden)');
}

async function hidden(overlay) {
  await page.waitForSelector(overlay + '.hidden', { state: 'attached' });
}

test('Tab and Shift+Tab stay inside each dialog', async () => {
  fs.rmSync(path.join(dest, 'b.txt'));
  const dialogs = [
    ['editor', '#modal-overlay', () => page.click('#btn-add-job'), () => page.click('#btn-modal-cancel')],
    ['delete', '#delete-confirm-overlay', () => page.click('[data-action="delete"]'), () => page.click('#delete-confirm-no')],
    ['restore', '#restore-modal', () => page.click('[data-action="restore"]'), () => page.click('#btn-restore-cancel')],
    ['verification', '#verify-modal', () => page.click('[data-action="verify"]'), () => page.click('#verify-close')],
  ];
  try {
    for (const [name, overlay, open, close] of dialogs) {
      await open();
      await shown(overlay);
      await tabAround(overlay, name);
      await close();
      await hidden(overlay);
    }
  } finally {
    fs.writeFileSync(path.join(dest, 'b.txt'), 'beta');
  }
});

test('the ransomware question starts on Abort Backup, keeps the keyboard, and Enter or Escape abort', async () => {
  fs.writeFileSync(path.join(source, 'c.txt'), 'gamma');
  fs.writeFileSync(path.join(source, 'notes.txt.locked'), 'x');
  // Escape is pressed with the focus moved to "Proceed Anyway": it aborts all the same.
  try {
    for (const [key, tabsFirst] of [['Enter', 0], ['Escape', 1]]) {
      await page.click('[data-action="run"]');
      await shown('#ransomware-modal');
      assert.equal((await focusIn('#ransomware-modal')).at, 'ransomware-abort', key);
      await tabAround('#ransomware-modal', 'ransomware');
      assert.equal((await focusIn('#ransomware-modal')).at, 'ransomware-abort', key);
      for (let i = 0; i < tabsFirst; i++) await page.keyboard.press('Tab');
      await page.keyboard.press(key);
      // An abort is said as one, as the card and the history say it.
      await h.waitForStatus(page, 'Backup aborted');
      await hidden('#ransomware-modal');
      assert.equal(fs.existsSync(path.join(dest, 'c.txt')), false, key);
    }
  } finally {
    fs.rmSync(path.join(source, 'notes.txt.locked'));
    fs.rmSync(path.join(source, 'c.txt'));
  }
});

async function openAdd() {
  await page.click('#btn-add-job');
  await shown('#modal-overlay');
}

async function chooseSource(folder) {
  await ctx.host.queueDialogAnswer(folder);
  await page.click('#btn-browse-source');
  await page.waitForFunction((f) => document.getElementById('job-source').value === f, folder);
}

// A click on the dimmed backdrop, beside the editor's box.
function clickOutside() {
  return page.mouse.click(4, 4);
}

test('the editor asks before it throws changes away, and closes at once without changes', async () => {
  const question = page.locator('#modal-overlay .discard-question');
  // Nothing changed: Escape and a click outside close it without a word.
  for (const leave of [() => page.keyboard.press('Escape'), clickOutside]) {
    await openAdd();
    await leave();
    await hidden('#modal-overlay');
  }
  const panelJob = page.locator('[data-action="edit"]');
  await panelJob.click();
  await shown('#modal-overlay');
  await page.keyboard.press('Escape');
  await hidden('#modal-overlay');

  for (const [name, leave] of [['Escape', () => page.keyboard.press('Escape')], ['click outside', clickOutside]]) {
    await openAdd();
    await page.fill('#job-name', 'Draft');
    await leave();
    await question.waitFor();
    assert.equal(await page.locator('#modal-overlay').isVisible(), true, name);
    assert.equal(await page.locator('#job-name').inputValue(), 'Draft', name);
    // The question holds the keyboard too.
    await tabAround('#modal-overlay', 'discard question');
    await page.click('.discard-question .discard-keep');
    await question.waitFor({ state: 'detached' });
    assert.equal(await page.locator('#job-name').inputValue(), 'Draft', name);
    await leave();
    await page.click('.discard-question .discard-yes');
    await hidden('#modal-overlay');
  }
  await openAdd();
  assert.equal(await page.locator('#job-name').inputValue(), '');
  await page.keyboard.press('Escape');
  await hidden('#modal-overlay');

  // A changed tick box of a stored job counts as a change.
  await panelJob.click();
  await shown('#modal-overlay');
  await page.check('#job-compression');
  await clickOutside();
  await question.waitFor();
  await page.click('.discard-question .discard-yes');
  await hidden('#modal-overlay');
  const job = (await h.invoke(page, 'get_jobs')).find((j) => j.name === 'Keys');
  assert.equal(job.compression, false);
});

// The texts of the errors shown in the editor, keyed by the id of the field
// each one marks.
function fieldErrors() {
  return page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll('#modal-overlay .field-error'))
    .map((note) => {
      const group = note.closest('.form-group');
      const field = group && group.querySelector('.field-invalid');
      return [field ? field.id : '?', note.textContent];
    })));
}

test('missing fields and a delay below one second are marked in the editor, with no message box', async () => {
  const messagesBefore = (await ctx.host.messages()).length;
  const jobsBefore = (await h.invoke(page, 'get_jobs')).length;
  const folder = h.tempDir('mg-src-');
  const cases = [
    ['nothing filled', async () => {}, {
      'job-name': 'Give the job a name',
      'job-source': 'Choose the folder to back up',
    }],
    ['no name', async () => { await chooseSource(folder); await page.fill('#job-name', ''); }, {
      'job-name': 'Give the job a name',
    }],
    ['negative delay', async () => {
      await page.fill('#job-name', 'Delayed');
      await page.check('#job-auto-sync');
      await page.fill('#job-sync-delay', '-5');
    }, { 'job-sync-delay': 'Wait at least 1 second after a change (a whole number of seconds)' }],
    ['zero delay', async () => page.fill('#job-sync-delay', '0'), {
      'job-sync-delay': 'Wait at least 1 second after a change (a whole number of seconds)',
    }],
  ];
  await openAdd();
  for (const [name, make, expected] of cases) {
    await make();
    await page.click('#btn-modal-save');
    await page.waitForSelector('#modal-overlay .field-error');
    assert.deepEqual(await fieldErrors(), expected, name);
    assert.equal(await page.locator('#modal-overlay .field-error').first().isVisible(), true, name);
    assert.equal(await page.locator('#modal-overlay').isVisible(), true, name);
    if (name === 'nothing filled') {
      const mask = [page.locator('#status')];
      await page.mouse.move(0, 0);
      await h.matchesReference(page, 'editor-missing-900x720', { mask });
      await page.setViewportSize({ width: 700, height: 500 });
      await h.matchesReference(page, 'editor-missing-700x500', { mask });
      await page.setViewportSize({ width: 900, height: 720 });
    }
  }
  assert.deepEqual((await ctx.host.messages()).slice(messagesBefore), []);
  assert.equal((await h.invoke(page, 'get_jobs')).length, jobsBefore);

  // One second is enough.
  await page.fill('#job-sync-delay', '1');
  await page.click('#btn-modal-save');
  await h.until('the job saved', async () =>
    (await h.invoke(page, 'get_jobs')).some((j) => j.name === 'Delayed' && j.sync_delay_secs === 1));
  await page.waitForSelector('#modal-overlay.hidden', { state: 'attached' });
  const made = (await h.invoke(page, 'get_jobs')).find((j) => j.name === 'Delayed');
  await h.invoke(page, 'stop_watching_job', { jobId: made.id });
});

test('passwords that differ are marked beside Confirm Password, with no message box', async () => {
  const job = (await h.invoke(page, 'get_jobs')).find((j) => j.name === 'Keys');
  await h.invoke(page, 'update_job', { job: { ...job, encryption_enabled: true } });
  try {
    await page.reload();
    await h.waitForStatus(page, 'Ready');
    const messagesBefore = (await ctx.host.messages()).length;
    await page.locator('.job-row', { hasText: 'Keys' }).click();
    await page.locator('[data-action="edit"]').click();
    await shown('#modal-overlay');
    await page.fill('#job-encryption-password', 'one');
    await page.fill('#job-encryption-password-confirm', 'two');
    await page.click('#btn-modal-save');
    await page.waitForSelector('#modal-overlay .field-error');
    assert.deepEqual(await fieldErrors(), { 'job-encryption-password-confirm': 'Encryption passwords do not match' });
    assert.deepEqual((await ctx.host.messages()).slice(messagesBefore), []);
    await page.click('#btn-modal-cancel');
  } finally {
    await h.invoke(page, 'update_job', { job });
  }
});

test('folders whose names differ only in case are different folders', async () => {
  const root = h.tempDir('mg-case-');
  const lower = path.join(root, 'gone');
  const upper = path.join(root, 'GONE');
  fs.mkdirSync(lower);
  fs.mkdirSync(upper);
  await openAdd();
  await chooseSource(lower);
  await page.fill('#job-dest', upper);
  await page.click('#btn-modal-save');
  await h.waitForStatus(page, 'Saved');
  const job = (await h.invoke(page, 'get_jobs')).find((j) => j.source_path === lower);
  assert.equal(job && job.destination_path, upper);
});

test('Auto-sync says why it turns the schedule off, and toasts stay off the editor', async () => {
  await openAdd();
  const note = page.locator('#modal-overlay .sync-schedule-note');
  // Auto-sync with no schedule on has nothing to explain.
  await page.check('#job-auto-sync');
  assert.equal(await note.count(), 0);
  await page.uncheck('#job-auto-sync');
  await page.check('#job-schedule-enabled');
  await page.check('#job-auto-sync');
  assert.equal(await page.locator('#job-schedule-enabled').isChecked(), false);
  assert.equal(await note.isVisible(), true);
  assert.equal(await note.textContent(),
    'Schedule Backups was turned off: a job backs up either when its files change (Auto-sync) or on a schedule, not both.');
  await page.uncheck('#job-auto-sync');
  assert.equal(await note.count(), 0);
  assert.equal(await page.locator('#schedule-section').isVisible(), true);

  // A toast that arrives while the editor is open lies under its overlay.
  for (const viewport of [{ width: 900, height: 720 }, { width: 700, height: 500 }]) {
    await page.setViewportSize(viewport);
    const message = 'toast over the editor ' + viewport.width;
    await ctx.host.emit('backup-warning', { message });
    // What is drawn at the toast's middle once it has slid into view.
    const onTop = await page.waitForFunction((text) => {
      const el = Array.from(document.querySelectorAll('.toast-show .toast-message')).find((m) => m.textContent === text);
      if (!el) return null;
      const r = el.getBoundingClientRect();
      if (r.right > innerWidth || r.bottom > innerHeight || r.left < 0) return null;
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return top && (top.closest('.toast') ? 'toast' : top.closest('#modal-overlay') ? 'editor' : top.tagName);
    }, message);
    assert.equal(await onTop.jsonValue(), 'editor', `${viewport.width}x${viewport.height}`);
  }
  await page.setViewportSize({ width: 900, height: 720 });
  await page.click('#btn-modal-cancel');
  await hidden('#modal-overlay');
  assert.deepEqual(page.problems, []);
});
