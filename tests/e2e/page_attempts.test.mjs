// The job's last attempt against the real core: a run refused because its
// drive is unplugged or its source is gone, stopped at the ransomware
// warning or cancelled shows on the card, in the panel and in the history
// with its reason, in place of the success before it. A long file shows its
// bytes while it is copied.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import * as h from './page_harness.mjs';

const ctx = h.useHost();

// Holds the lock another backup, restore or verification of the folder would
// hold (flock on the folder itself), until release(): a run into it waits.
async function holdDestination(folder) {
  const holder = spawn('flock', ['-x', '-o', folder, 'sh', '-c', 'echo held; read line'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  holder.stdout.on('data', (chunk) => { out += chunk; });
  await h.until('the destination held', () => out.includes('held'));
  return {
    release: () => new Promise((resolve) => {
      holder.once('exit', resolve);
      holder.stdin.end();
    }),
  };
}

// Real data (holes would copy in no time).
function writeRandom(file, bytes) {
  const fd = fs.openSync(file, 'w');
  const chunk = 8 * 1024 * 1024;
  for (let done = 0; done < bytes; done += chunk) fs.writeSync(fd, randomBytes(Math.min(chunk, bytes - done)));
  fs.closeSync(fd);
}

// The core copies a few hundred megabytes in well under a second. While
// slowed, it is stopped (SIGSTOP) for 19 of every 20 milliseconds, as on a
// machine busy with other work: a long file's copy then lasts long enough for
// the page to show it part-way. stop() lets it run freely again.
function slowDown(pid, share = 20) {
  let stopped = false;
  let timer = null;
  let running = true;
  const cycle = () => {
    if (!running) return;
    stopped = !stopped;
    process.kill(pid, stopped ? 'SIGSTOP' : 'SIGCONT');
    timer = setTimeout(cycle, stopped ? share - 1 : 1);
  };
  cycle();
  return {
    stop() {
      running = false;
      clearTimeout(timer);
      process.kill(pid, 'SIGCONT');
    },
  };
}

const selected = {
  text: (page) => page.locator('.detail-status .status-text').textContent(),
  reason: (page) => page.locator('.detail-status .status-reason').textContent(),
  progress: (page) => page.locator('.detail-status .status-progress').textContent(),
  row: (page) => page.locator('.job-row.selected .job-row-stat').textContent(),
  dot: (page) => page.locator('.job-row.selected .job-row-dot').getAttribute('class'),
  history: (page) => page.locator('.history-row .history-stats').allTextContents(),
};

// Makes the job's drive look unplugged: its destination record says its
// backups lie on a drive mounted at a folder where nothing is mounted now.
function unplug(jobId) {
  const file = path.join(ctx.host.dataDir, 'destinations.json');
  const records = JSON.parse(fs.readFileSync(file, 'utf8'));
  const record = records.find((r) => r.job_id === jobId);
  assert.ok(record, 'the first run recorded where its backup lies');
  record.mount_point = '/mnt/mossgrove-gone-' + process.pid;
  record.fs_uuid = null;
  fs.writeFileSync(file, JSON.stringify(records));
  return record.mount_point;
}

test('a refused, aborted or cancelled run shows on the card, in the panel and in the history with its reason', async () => {
  const page = await h.openPage(ctx);
  let held;
  const cases = [
    {
      name: 'Unplugged',
      prepare: ({ job }) => {
        const drive = unplug(job.id);
        return { reason: 'Destination drive ' + drive + ' is not available.' };
      },
      status: /^Backup failed: Destination drive /,
      text: 'Backup not started', row: 'Not started', dot: 'dot-error',
    },
    {
      name: 'Source gone',
      prepare: ({ source }) => {
        fs.rmSync(source, { recursive: true });
        return { reason: 'Source folder not found: ' + source };
      },
      status: /^Backup failed: Source folder not found: /,
      text: 'Backup not started', row: 'Not started', dot: 'dot-error',
    },
    {
      name: 'Flagged',
      prepare: ({ source }) => {
        fs.writeFileSync(path.join(source, 'letter.txt.locked'), 'x');
        return { reason: 'The backup was stopped at the ransomware warning.' };
      },
      during: async () => {
        await page.waitForSelector('#ransomware-modal:not(.hidden)');
        await page.click('#ransomware-abort');
      },
      // One word for an abort, wherever it is said.
      status: 'Backup aborted',
      toast: ['Aborted: Flagged', 'Backup aborted at the ransomware warning'],
      text: 'Backup aborted', row: 'Aborted', dot: 'dot-partial', noErrors: true,
    },
    {
      // Cancelled while it waits for its destination.
      name: 'Stopped',
      prepare: async ({ source, dest }) => {
        fs.writeFileSync(path.join(source, 'second.txt'), 'more');
        held = await holdDestination(dest);
        return { reason: 'The backup was cancelled before it finished.' };
      },
      during: async () => {
        await page.waitForSelector('.toast-message:text-matches("^Another backup")');
        await page.click('[data-action="cancel"]');
        await h.waitForStatus(page, 'Backup cancelled');
        await held.release();
      },
      status: 'Backup cancelled',
      text: 'Backup cancelled', row: 'Cancelled', dot: 'dot-partial', noErrors: true,
      progress: 'Stopped before any file was copied',
    },
  ];
  for (const c of cases) {
    const source = h.writeTree(h.tempDir('mg-src-'), { 'first.txt': c.name });
    const dest = h.tempDir('mg-dst-');
    await h.createJobInEditor(page, ctx.host, { source, dest, name: c.name });
    await page.click('[data-action="run"]');
    await h.waitForStatus(page, '1 file synced \u2713');
    await page.waitForFunction(() =>
      document.querySelector('.detail-status .status-text')?.textContent === 'Backed up successfully');
    const job = (await h.invoke(page, 'get_jobs')).find((j) => j.name === c.name);
    const { reason } = await c.prepare({ job, source, dest });

    await page.click('[data-action="run"]');
    if (c.during) await c.during();
    await h.waitForStatus(page, c.status);
    await h.until(c.name + ': the attempt in the panel', async () =>
      (await page.locator('.history-row').count()) === 2 &&
      (await page.locator('.detail-status .status-text').count()) === 1);
    assert.equal(await selected.text(page), c.text, c.name);
    if (c.progress) {
      assert.equal(await selected.progress(page), c.progress, c.name);
    } else {
      assert.ok((await selected.reason(page)).startsWith(reason), c.name + ': ' + await selected.reason(page));
    }
    assert.ok((await selected.row(page)).startsWith(c.row + ' \u00B7 '), c.name + ': ' + await selected.row(page));
    if (c.toast) assert.equal(await h.toastMessage(page, c.toast[0]), c.toast[1], c.name);
    if (c.noErrors) {
      // How the run ended is its outcome, not an error of it.
      // (The history's "errors" toggle still opens why it stopped.)
      assert.doesNotMatch(await selected.row(page), /\d+ errors?\b/, c.name);
      assert.doesNotMatch((await selected.history(page))[0], /\d+ errors?\b/, c.name);
      assert.doesNotMatch(await page.locator('.detail-status .status-sub').textContent(), /\d+ errors?\b/, c.name);
    }
    assert.match(await selected.dot(page), new RegExp('\\b' + c.dot + '\\b'), c.name);
    const [latest, earlier] = await selected.history(page);
    assert.ok(latest.startsWith(c.text + ' \u00B7 '), c.name + ': ' + latest);
    assert.ok(earlier.startsWith('1 copied'), c.name + ': ' + earlier);
    await page.locator('.history-row').first().locator('.history-errors-toggle').click();
    assert.ok((await page.locator('.history-row').first().locator('.history-error-line').first().textContent())
      .startsWith(reason), c.name);
  }
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a run of one large file shows the bytes copied before it ends', async () => {
  const BIG = 256 * 1024 * 1024;
  const source = h.tempDir('mg-big-');
  writeRandom(path.join(source, 'disk.img'), BIG);
  const page = await h.openPage(ctx);
  await h.createJobInEditor(page, ctx.host, { source, dest: h.tempDir('mg-dst-'), name: 'Image' });
  await page.evaluate(() => {
    window.progressSeen = [];
    new MutationObserver(() => {
      const stats = document.getElementById('detail-progress-stats');
      const file = document.getElementById('detail-progress-file');
      if (stats) window.progressSeen.push([stats.textContent, file ? file.textContent : '']);
    }).observe(document.getElementById('detail-panel'), { childList: true, characterData: true, subtree: true });
  });
  const slow = slowDown(ctx.host.pid);
  try {
    await page.click('[data-action="run"]');
    await h.waitForStatus(page, '1 file synced \u2713');
  } finally {
    slow.stop();
  }
  const seen = await page.evaluate(() => window.progressSeen);
  // Part-way through the file: more than nothing, less than all of it.
  const partWay = seen.filter(([stats, file]) => {
    const s = /^Copying \u00B7 .* \u00B7 (\d+\.\d) MiB of 256\.0 MiB$/.exec(stats);
    const f = /^disk\.img \u00B7 (\d+\.\d) MiB of 256\.0 MiB$/.exec(file);
    return s && f && Number(s[1]) > 0 && Number(s[1]) < 256;
  });
  assert.ok(partWay.length >= 1, JSON.stringify(seen));
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('verify after a cancelled first run says the backup is incomplete, never that it passed', async () => {
  // A long file early in the listing and more small files after it than the
  // copy workers take on ahead: cancelled while the long file is copied, the
  // run has copied some files and never reaches the rest.
  const source = h.tempDir('mg-cut-');
  fs.writeFileSync(path.join(source, 'a.txt'), 'first');
  fs.mkdirSync(path.join(source, 'b'));
  writeRandom(path.join(source, 'b', 'disk.img'), 256 * 1024 * 1024);
  for (let folder = 0; folder < 8; ++folder) {
    const dir = path.join(source, 'c' + folder);
    fs.mkdirSync(dir);
    for (let i = 0; i < 1000; ++i) fs.writeFileSync(path.join(dir, 'f' + i + '.txt'), 'small ' + i);
  }
  const page = await h.openPage(ctx);
  await h.createJobInEditor(page, ctx.host, { source, dest: h.tempDir('mg-dst-'), name: 'Cut' });
  const slow = slowDown(ctx.host.pid);
  try {
    await page.click('[data-action="run"]');
    await h.until('the long file part-way', async () =>
      /^disk\.img \u00B7 /.test(await page.locator('#detail-progress-file').textContent().catch(() => '')));
    // The cancel's answer comes late, after more progress of the long file.
    const answer = await h.holdAnswer(page, 'cancel_backup');
    const stats = () => page.locator('#detail-progress-stats').textContent().catch(() => '');
    const namesCopies = (text) => /^Cancelling \u2014 finishing \d+ files? being copied$/.test(text);
    const naming = async () => namesCopies(
      await page.locator('#detail-progress-file').textContent().catch(() => ''));
    try {
      await page.click('[data-action="cancel"]');
      // The cancel waits for the long file, and says so, from the moment
      // the core takes it to the run's end.
      await h.until('the cancel naming the copies it waits for', naming);
      const before = await stats();
      await h.until('more progress while the answer is held', async () => (await stats()) !== before);
    } finally {
      await answer.release();
    }
    // Answered, the line says it is cancelling: with the copies while any is
    // under way, plainly once the last has ended; never the file's name again.
    await h.until('the cancel answered', async () =>
      (await page.locator('#detail-progress-file').textContent().catch(() => '')).startsWith('Cancelling'));
    // One reading judged: the count falls as copies end, so a second look
    // may already show the plain form.
    const line = await page.locator('#detail-progress-file').textContent();
    assert.ok(namesCopies(line) || line === 'Cancelling...', line);
  } finally {
    slow.stop();
  }
  await h.waitForStatus(page, 'Backup cancelled');
  // What it copied, in bytes too: the long file at least.
  const progress = await selected.progress(page);
  const copied = /^\d+ files? \((\d+\.\d) MiB\) copied before it stopped$/.exec(progress);
  assert.ok(copied && Number(copied[1]) >= 256, progress);
  assert.doesNotMatch(await selected.row(page), /\d+ errors?\b/);

  await page.click('[data-action="verify"]');
  await h.waitForStatus(page, 'Verification: backup incomplete');
  assert.equal(await page.locator('#verify-title').textContent(), 'Backup Incomplete');
  assert.match(await page.locator('#verify-message').textContent(), /^The last backup did not finish: \d+ files verified OK/);
  const titles = await page.locator('.toast-title').allTextContents();
  assert.ok(titles.includes('Backup incomplete'), JSON.stringify(titles));
  assert.ok(!titles.some((t) => /Passed/i.test(t)), JSON.stringify(titles));
  assert.deepEqual(page.problems, []);
  await page.close();
});
