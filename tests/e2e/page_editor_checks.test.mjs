// What the editor checks at Save and where it says so (in the dialog, beside
// the field, not on the status line under the overlay), a retry after a
// failed Save, the way back to the overview, and the settings' texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './page_harness.mjs';
import { buildVersion } from './build_version.mjs';

const ctx = h.useHost();

// The text of the error shown in the form group of `selector`, or null.
function errorBeside(page, selector) {
  return page.evaluate((sel) => {
    const group = document.querySelector(sel).closest('.form-group');
    const note = group && group.querySelector('.field-error');
    return note ? note.textContent : null;
  }, selector);
}

async function jobCount(page) {
  return (await h.invoke(page, 'get_jobs')).length;
}

async function openEditorOn(page, source) {
  await page.click('#btn-add-job');
  await ctx.host.queueDialogAnswer(source);
  await page.click('#btn-browse-source');
  await page.waitForFunction((src) => document.getElementById('job-source').value === src, source);
}

async function save(page) {
  await page.evaluate(() => { document.getElementById('status').textContent = 'before save'; });
  await page.click('#btn-modal-save');
}

test('what the core would refuse or never run is shown beside its field and nothing is saved', async () => {
  const page = await h.openPage(ctx);
  const source = h.tempDir('mg-src-');
  const before = await jobCount(page);
  await openEditorOn(page, source);

  const cases = [
    ['#job-dest', async () => page.fill('#job-dest', source + '/'),
      'Source and destination cannot be the same folder'],
    ['#job-max-versions', async () => {
      await page.fill('#job-dest', h.tempDir('mg-dst-'));
      await page.check('#job-versioning');
      await page.fill('#job-max-versions', '-1');
    }, 'Keep at least one version (a whole number from 1)'],
    ['#schedule-days', async () => {
      await page.fill('#job-max-versions', '3');
      await page.check('#job-schedule-enabled');
      await page.selectOption('#job-schedule-type', 'weekly');
    }, 'Choose at least one day for a weekly schedule'],
  ];
  for (const [field, make, message] of cases) {
    await make();
    await save(page);
    await page.waitForFunction((sel) => {
      const group = document.querySelector(sel).closest('.form-group');
      return group && group.querySelector('.field-error');
    }, field);
    assert.equal(await errorBeside(page, field), message);
    assert.equal(await page.locator('.field-error').count(), 1);
    assert.equal(await page.locator('.field-error').isVisible(), true);
    assert.equal(await page.locator('#modal-overlay').isHidden(), false);
    assert.equal(await h.statusText(page), 'before save');
    assert.equal(await jobCount(page), before);
  }

  await page.check('#schedule-days input[value="2"]');
  await save(page);
  await h.waitForStatus(page, 'Saved');
  assert.equal(await jobCount(page), before + 1);
  const job = (await h.invoke(page, 'get_jobs')).at(-1);
  assert.deepEqual([job.versioning.max_versions, job.schedule.schedule_type, job.schedule.days], [3, 'weekly', [2]]);
  // A message gives way to the resting state.
  await h.waitForStatus(page, 'Ready');
  await page.close();
});

test('a Save that fails after the job was made updates that job on the retry', async () => {
  const page = await h.openPage(ctx);
  const before = await jobCount(page);
  await openEditorOn(page, h.tempDir('mg-src-'));
  await page.fill('#job-name', 'Retried');
  await page.fill('#job-exclusion-patterns', '*.log\n[abc*.tmp');
  await save(page);
  // The core's own pattern reader refused the list after the job was made.
  await page.waitForSelector('.field-error');
  assert.match(await errorBeside(page, '#job-exclusion-patterns'), /^Invalid exclusion pattern '\[abc\*\.tmp': /);
  assert.equal(await page.locator('.field-error').isVisible(), true);
  assert.equal(await page.locator('#modal-title').textContent(), 'Edit Backup Job');

  await h.matchesReference(page.locator('#modal-overlay .modal'), 'editor-error-900x720');
  await page.setViewportSize({ width: 700, height: 500 });
  await page.locator('.field-error').scrollIntoViewIfNeeded();
  await h.matchesReference(page.locator('#modal-overlay .modal'), 'editor-error-700x500');
  await page.setViewportSize({ width: 900, height: 720 });

  await page.fill('#job-exclusion-patterns', '*.log\n[abc]*.tmp');
  await save(page);
  await h.waitForStatus(page, 'Saved');
  const made = (await h.invoke(page, 'get_jobs')).filter((j) => j.name === 'Retried');
  assert.equal(made.length, 1);
  assert.equal(await jobCount(page), before + 1);
  assert.deepEqual(made[0].exclusion_patterns, ['*.log', '[abc]*.tmp']);
  await page.close();
});

test('the overview is reached from a job and stays through reloads', async () => {
  const page = await h.openPage(ctx);
  if (await jobCount(page) === 0) await h.createJobInEditor(page, ctx.host, { source: h.tempDir('mg-src-'), name: 'One' });
  await page.locator('.job-row').first().click();
  await page.waitForSelector('.detail-title');
  // Titles cut with an ellipsis carry the whole name as their tooltip.
  for (const selector of ['.job-row.selected .job-row-title', '.detail-title']) {
    const [text, tip] = await page.locator(selector).evaluate((e) => [e.textContent, e.title]);
    assert.equal(tip, text, selector);
  }
  await page.click('.sidebar-header .logo');
  await page.waitForSelector('.health-dashboard');
  assert.equal(await page.locator('.job-row.selected').count(), 0);
  // A run's end elsewhere reloads the list; the overview stays. The reload
  // asks for the history and then draws the job rows afresh: the rows drawn
  // before it are marked, and their going shows the reload was drawn.
  await page.locator('.job-row').evaluateAll((rows) => rows.forEach((r) => { r.dataset.beforeReload = '1'; }));
  const historyAnswered = page.waitForResponse((r) => r.url().endsWith('/get_backup_history'));
  await ctx.host.emit('backup-complete', { jobId: 'elsewhere', status: 'success', filesCopied: 0, filesSkipped: 0, errorsCount: 0 });
  await historyAnswered;
  await page.waitForFunction(() => document.querySelectorAll('.job-row').length > 0 &&
    !document.querySelector('.job-row[data-before-reload]'));
  await page.waitForSelector('.health-dashboard');
  assert.equal(await page.locator('.detail-title').count(), 0);
  assert.equal(await page.locator('.job-row.selected').count(), 0);

  await page.mouse.move(0, 700);
  await h.matchesReference(page.locator('.health-dashboard'), 'overview-900x720');
  await page.setViewportSize({ width: 700, height: 500 });
  await h.matchesReference(page.locator('.health-dashboard'), 'overview-700x500');
  // By keyboard too.
  await page.locator('.job-row').first().click();
  await page.waitForSelector('.detail-title');
  await page.focus('.sidebar-header .logo');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.health-dashboard');
  await page.close();
});

test('settings texts: the whole "Unlimited", the running version without an update address', async () => {
  const page = await h.openPage(ctx);
  await page.click('#btn-settings');
  const fits = await page.evaluate(() => {
    const select = document.getElementById('setting-speed-limit');
    const style = getComputedStyle(select);
    const canvas = document.createElement('canvas').getContext('2d');
    canvas.font = style.font;
    const text = canvas.measureText(select.options[select.selectedIndex].text).width;
    return select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) >= text;
  });
  assert.equal(fits, true);
  await page.waitForFunction((version) => document.getElementById('app-version').textContent === `v${version}`, buildVersion);
  assert.equal(await page.locator('#app-version').textContent(), `v${buildVersion}`);
  await page.close();
});

test('cloud storage asked for before the job has a name and a folder marks those fields, with no message box', async () => {
  const page = await h.openPage(ctx);
  const before = await jobCount(page);
  const messages = (await ctx.host.messages()).length;
  await page.click('#btn-add-job');
  // The button stays off until cloud backup is offered; its handler is the page's.
  await page.evaluate(() => { document.getElementById('add-cloud-btn').disabled = false; });
  await page.click('#add-cloud-btn');
  assert.equal(await errorBeside(page, '#job-name'), 'Give the job a name');
  assert.equal(await errorBeside(page, '#job-source'), 'Choose the folder to back up');
  assert.equal(await page.locator('#cloud-modal').getAttribute('class'), 'modal-overlay hidden');
  assert.deepEqual((await ctx.host.messages()).slice(messages), []);
  assert.equal(await jobCount(page), before);
  assert.deepEqual(page.problems, []);
  await page.close();
});
