// The job's last attempt against the real core: a run refused because its
// drive is unplugged or its source is gone, stopped at the ransomware
// warning or cancelled shows on the card, in the panel and in the history
// with its reason, in place of the success before it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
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
      status: 'Backup cancelled',
      text: 'Backup aborted', row: 'Aborted', dot: 'dot-partial',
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
      text: 'Backup cancelled', row: 'Cancelled', dot: 'dot-partial',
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
