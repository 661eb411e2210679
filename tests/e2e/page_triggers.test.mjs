// Automatic triggers and ransomware warnings: triggers that arrive while a
// run or a Back up all pass is busy, or inside the cool-down, are remembered
// and run once afterwards; a warning for a run that does not wait offers no
// Abort.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './page_harness.mjs';

const ctx = h.useHost();
let page;
const ids = {};

async function runs(jobId) {
  return (await h.invoke(page, 'get_backup_history', { jobId, limit: 50 })).length;
}

async function waitForRuns(jobId, count) {
  await h.until('job ' + jobId + ' to reach ' + count + ' runs', async () => await runs(jobId) >= count);
}

// Events reach the page in the order they were sent: once a warning sent
// after the others shows its toast, the page has taken all of them.
let sentinels = 0;
async function eventsTaken() {
  const message = 'events taken ' + ++sentinels;
  await ctx.host.emit('backup-warning', { message });
  await page.waitForSelector(`.toast-message:text-is("${message}")`, { state: 'attached' });
}

// Lets the page's cool-down pass on its (fake) clock.
async function passCooldown() {
  await page.clock.fastForward(31000);
}

async function idle() {
  await page.waitForFunction(() => !document.getElementById('btn-backup-all').disabled);
}

before(async () => {
  page = await h.openPage(ctx, { clock: true });
  const make = async (name, files) => {
    const source = h.writeTree(h.tempDir('mg-src-'), files);
    const job = await h.invoke(page, 'create_job', { name, sourcePath: source, destinationPath: h.tempDir('mg-dst-') });
    ids[name] = job.id;
  };
  await make('Flagged', { 'doc.txt': 'd', 'doc.txt.locked': 'x' });
  await make('Beta', { 'b.txt': 'b' });
  await make('Gamma', { 'c.txt': 'c' });
  await page.reload();
  await h.waitForStatus(page, 'Ready');
});

test('triggers during a run and in the cool-down run once afterwards', async () => {
  await page.locator('.job-row', { hasText: 'Flagged' }).click();
  await page.click('[data-action="run"]');
  // The manual run waits for the answer: the page is busy meanwhile.
  await page.waitForSelector('#ransomware-modal:not(.hidden)');
  assert.equal(await page.locator('#ransomware-abort').isVisible(), true);
  assert.match(await page.locator('#ransomware-message').textContent(),
    /^Risk level: MEDIUM \u2014 1 warning detected before backup\.$/);

  await ctx.host.emit('trigger-backup', ids.Beta);
  await ctx.host.emit('trigger-backup', ids.Beta);
  await ctx.host.emit('schedule-triggered', ids.Gamma);
  await ctx.host.emit('trigger-backup', ids.Beta);
  await eventsTaken();

  await page.click('#ransomware-proceed');
  await waitForRuns(ids.Flagged, 1);
  // The scheduled one does not wait for the cool-down; the folder change does.
  await waitForRuns(ids.Gamma, 1);
  await idle();
  assert.equal(await runs(ids.Beta), 0);

  await passCooldown();
  await waitForRuns(ids.Beta, 1);
  await idle();
  // A trigger still remembered would start its run within the fast-forward,
  // turning the button off at once.
  await passCooldown();
  assert.equal(await page.locator('#btn-backup-all').isDisabled(), false);
  assert.deepEqual([await runs(ids.Flagged), await runs(ids.Beta), await runs(ids.Gamma)], [1, 1, 1]);
});

test('a drive arrival with two matching jobs backs up both', async () => {
  await passCooldown();
  // Every text the status line shows, in order.
  await page.evaluate(() => {
    window.statusSeen = [];
    new MutationObserver(() => window.statusSeen.push(document.getElementById('status').textContent))
      .observe(document.getElementById('status'), { childList: true, characterData: true, subtree: true });
    // Every toast, as title and message.
    window.toastsSeen = [];
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) {
          if (node.classList && node.classList.contains('toast')) {
            window.toastsSeen.push([node.querySelector('.toast-title').textContent,
              node.querySelector('.toast-message').textContent]);
          }
        }
      }
    }).observe(document.body, { childList: true, subtree: true });
  });
  await ctx.host.emit('drive-connected', { driveLetter: '/media/usb', matchingJobs: [ids.Beta, ids.Gamma] });
  await page.waitForSelector('.toast-title:text("Drive Connected")');
  assert.equal(await page.locator('.toast-message').last().textContent(),
    'Drive connected: /media/usb \u2014 backing up Beta, Gamma');
  await ctx.host.emit('trigger-backup', ids.Beta);
  await ctx.host.emit('trigger-backup', ids.Gamma);

  await waitForRuns(ids.Beta, 2);
  await idle();
  await passCooldown();
  await waitForRuns(ids.Gamma, 2);
  // The status names the drive, not a folder change.
  const seen = await page.evaluate(() => window.statusSeen);
  for (const name of ['Beta', 'Gamma']) {
    assert.ok(seen.includes('Drive connected: /media/usb \u2014 backup triggered (' + name + ')'), seen.join('|'));
  }
  assert.ok(!seen.some((t) => /Auto-sync triggered/i.test(t)), seen.join('|'));
  // The runs' starts are announced by their trigger, naming the job.
  const toasts = await page.evaluate(() => window.toastsSeen);
  for (const name of ['Beta', 'Gamma']) {
    assert.ok(toasts.some(([t, m]) => t === 'Drive connected: /media/usb' && m === name + ' \u2014 Starting backup...'),
      JSON.stringify(toasts));
  }
  assert.ok(!toasts.some(([t]) => t.startsWith('Auto-Sync')), JSON.stringify(toasts));

  // A folder change's run afterwards keeps its own title.
  await idle();
  await passCooldown();
  await page.evaluate(() => { window.toastsSeen = []; });
  await ctx.host.emit('trigger-backup', ids.Beta);
  await waitForRuns(ids.Beta, 3);
  await idle();
  const later = await page.evaluate(() => window.toastsSeen);
  assert.ok(later.some(([t, m]) => t === 'Auto-Sync: Beta' && m === 'Starting backup...'), JSON.stringify(later));
  assert.ok(!later.some(([t]) => t.startsWith('Drive connected')), JSON.stringify(later));
});

test('a warning for an automatic run says it went on and offers no abort', async () => {
  await idle();
  await passCooldown();
  await ctx.host.emit('trigger-backup', ids.Flagged);
  await page.waitForSelector('#ransomware-modal:not(.hidden)');
  assert.equal(await page.locator('#ransomware-abort').isVisible(), false);
  assert.match(await page.locator('#ransomware-note').textContent(), /did not wait/);
  // The core went on without an answer.
  await waitForRuns(ids.Flagged, 2);
  await page.click('#ransomware-proceed');
  assert.equal(await page.locator('#ransomware-modal').getAttribute('class'), 'modal-overlay hidden');
  assert.deepEqual(page.problems, []);
});

test('triggers during Back up all neither run beside the pass nor are lost', async () => {
  await idle();
  const before = { Beta: await runs(ids.Beta), Gamma: await runs(ids.Gamma) };
  await page.evaluate(() => {
    window.statusSeen = [];
    new MutationObserver(() => window.statusSeen.push(document.getElementById('status').textContent))
      .observe(document.getElementById('status'), { childList: true, characterData: true, subtree: true });
  });
  await page.click('#btn-backup-all');
  // The pass waits for the answer about the flagged job, its first.
  await page.waitForSelector('#ransomware-modal:not(.hidden)');
  assert.equal(await page.locator('#ransomware-abort').isVisible(), true);
  await ctx.host.emit('schedule-triggered', ids.Gamma);
  await ctx.host.emit('trigger-backup', ids.Beta);
  await eventsTaken();
  await page.click('#ransomware-proceed');

  // The scheduled one runs right after the pass; the folder change after
  // the cool-down that the scheduled run started.
  await waitForRuns(ids.Gamma, before.Gamma + 2);
  await idle();
  const seen = await page.evaluate(() => window.statusSeen);
  const passEnd = seen.indexOf('All backups complete!');
  assert.ok(passEnd >= 0 && seen.indexOf('Scheduled backup triggered (Gamma)') > passEnd, seen.join('|'));
  assert.equal(await runs(ids.Beta), before.Beta + 1);
  await passCooldown();
  await waitForRuns(ids.Beta, before.Beta + 2);
  await idle();
  await passCooldown();
  assert.equal(await page.locator('#btn-backup-all').isDisabled(), false);
  assert.deepEqual([await runs(ids.Beta), await runs(ids.Gamma)], [before.Beta + 2, before.Gamma + 2]);
  assert.deepEqual(page.problems, []);
});

test('a new auto-sync job\'s first sync holds triggers until its watcher has started', async () => {
  await idle();
  const before = await runs(ids.Beta);
  // start_watching_job is held on its way to the core: the first sync's run
  // ends, and the page waits for the watcher meanwhile.
  const hold = await h.holdCommand(page, 'start_watching_job');
  try {
    const source = h.writeTree(h.tempDir('mg-src-'), { 'd.txt': 'd' });
    await page.click('#btn-add-job');
    await ctx.host.queueDialogAnswer(source);
    await page.click('#btn-browse-source');
    await page.waitForFunction((src) => document.getElementById('job-source').value === src, source);
    await page.fill('#job-name', 'Delta');
    await ctx.host.queueDialogAnswer(h.tempDir('mg-dst-'));
    await page.click('#btn-browse-dest');
    await page.waitForFunction(() => document.getElementById('job-dest').value !== '');
    await page.check('#job-auto-sync');
    await page.click('#btn-modal-save');

    const delta = await h.until('the new job', async () =>
      (await h.invoke(page, 'get_jobs')).find((j) => j.name === 'Delta'));
    await waitForRuns(delta.id, 1);
    const [first] = await h.invoke(page, 'get_backup_history', { jobId: delta.id, limit: 50 });
    assert.equal(first.backupType, 'auto');
    await idle();
    await ctx.host.emit('schedule-triggered', ids.Beta);
    await eventsTaken();
    // Had the trigger run, its run would have turned the button off at once.
    assert.equal(await page.locator('#btn-backup-all').isDisabled(), false);
    assert.equal(await runs(ids.Beta), before);

    hold.release();
    await waitForRuns(ids.Beta, before + 1);
    await idle();
    assert.deepEqual(page.problems, []);
  } finally {
    await hold.stop();
  }
});
