// Settings round trip, the configuration-recovery banners and the editor's
// cloud list, against the real core and its configuration file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './page_harness.mjs';

const opened = [];
let goodConfig;

// A host of its own for each test, seeded as asked, with its browser: the
// browser maps the command channel to one host's port.
async function pageOn(options) {
  const ctx = { host: await h.startHost(options) };
  opened.push(ctx);
  ctx.browser = await h.launchBrowser(ctx.host);
  return { page: await h.openPage(ctx), host: ctx.host };
}

before(async () => {
  // A configuration written by the core itself, to seed the other hosts.
  const { page, host } = await pageOn();
  await h.invoke(page, 'create_job', { name: 'Seeded', sourcePath: h.tempDir('mg-src-'), destinationPath: null });
  goodConfig = fs.readFileSync(path.join(host.dataDir, 'config.json'), 'utf8');
});

after(async () => {
  for (const ctx of opened) {
    if (ctx.browser) await ctx.browser.close();
    await ctx.host.stop();
  }
});

test('settings load, change and survive a reload; a stored limit the list lacks selects nothing', async () => {
  const { page, host: started } = await pageOn();
  assert.equal(await page.locator('#setting-notifications').isChecked(), true);
  assert.equal(await page.locator('#setting-ransomware').isChecked(), true);
  assert.equal(await page.locator('#setting-speed-limit').inputValue(), '');

  await page.click('#btn-settings');
  assert.equal(await page.locator('#settings-popover').isVisible(), true);
  // The switches' rows are labels: a click on the row text flips them.
  await page.click('.settings-row:has(#setting-notifications) span:first-child');
  await page.click('.settings-row:has(#setting-ransomware) span:first-child');
  await page.selectOption('#setting-speed-limit', '5120');
  await page.click('.settings-row:has(#setting-autostart) span:first-child');
  const autostart = path.join(started.configHome, 'autostart');
  await h.until('the start-at-login entry', () => fs.existsSync(autostart) && fs.readdirSync(autostart).length === 1);
  await h.until('the settings to be stored', async () =>
    await h.invoke(page, 'get_desktop_notifications') === false &&
    await h.invoke(page, 'get_ransomware_protection') === false &&
    await h.invoke(page, 'get_upload_speed_limit') === 5120);
  // A click outside closes the popover.
  await page.click('#detail-panel');
  assert.equal(await page.locator('#settings-popover').isVisible(), false);

  await h.invoke(page, 'set_upload_speed_limit', { kbps: 2048 });
  await page.reload();
  await h.waitForStatus(page, 'Ready');
  await page.waitForFunction(() => document.getElementById('setting-speed-limit').selectedIndex === -1);
  assert.equal(await page.locator('#setting-notifications').isChecked(), false);
  assert.equal(await page.locator('#setting-ransomware').isChecked(), false);
  await page.waitForFunction(() => document.getElementById('setting-autostart').checked);

  await page.click('#btn-settings');
  await page.selectOption('#setting-speed-limit', '');
  await h.until('the limit to be cleared', async () => await h.invoke(page, 'get_upload_speed_limit') === null);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a configuration read from its .bak shows the green banner without a reset', async () => {
  const { page } = await pageOn({
    seed: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), '{"version": 3, "jobs": [');
      fs.writeFileSync(path.join(dir, 'config.json.bak'), goodConfig);
    },
  });
  const banner = page.locator('.recovery-banner');
  await banner.waitFor();
  assert.match(await banner.textContent(), /automatically restored from backup/);
  assert.equal(await banner.locator('button', { hasText: 'Reset settings' }).count(), 0);
  assert.equal(await page.locator('.job-row-title').textContent(), 'Seeded');
  // The banner keeps the controls below it uncovered.
  const box = await banner.boundingBox();
  const add = await page.locator('#btn-add-job').boundingBox();
  assert.ok(add.y >= box.y + box.height, 'the add button is below the banner');
  await banner.locator('.banner-dismiss').click();
  assert.equal(await page.locator('.recovery-banner').count(), 0);
  await page.close();
});

test('defaults in use show the red banner, and Reset settings clears the state', async () => {
  const { page } = await pageOn({
    seed: (dir) => fs.writeFileSync(path.join(dir, 'config.json'), 'not json at all'),
  });
  const banner = page.locator('.recovery-banner.degraded');
  await banner.waitFor();
  assert.match(await banner.textContent(), /no backup was available/);
  // Nothing is saved over the damaged file: a refused limit shows the stored
  // choice again, not the one picked.
  await page.click('#btn-settings');
  await page.selectOption('#setting-speed-limit', '5120');
  await page.waitForFunction(() => document.getElementById('setting-speed-limit').value === '');
  assert.match(await h.statusText(page), /^Could not change the upload limit: /);
  assert.equal(await h.invoke(page, 'get_upload_speed_limit'), null);
  await page.click('#btn-settings');
  await banner.locator('button', { hasText: 'Reset settings' }).click();
  await page.waitForFunction(() => !document.querySelector('.recovery-banner'));
  assert.deepEqual(await h.invoke(page, 'get_startup_warnings'), { configRecovery: 'ok' });
  // Saving works again after the reset.
  await h.invoke(page, 'create_job', { name: 'After reset', sourcePath: h.tempDir('mg-src-'), destinationPath: null });
  await page.close();
});

test('the editor lists cloud destinations, switches them and removes one after its row asks', async () => {
  const { page, host: started } = await pageOn();
  const job = await h.invoke(page, 'create_job', { name: 'Clouded', sourcePath: h.tempDir('mg-src-'), destinationPath: null });
  const file = path.join(started.dataDir, 'config.json');
  const config = JSON.parse(fs.readFileSync(file, 'utf8'));
  config.jobs[0].cloud_destinations = [
    { id: 'd1', provider: 'GoogleDrive', name: 'Drive <b>one</b>', enabled: true, folder_path: '/MossGrove', refresh_token: 'keyring:cloud_d1' },
    { id: 'd2', provider: 'Dropbox', name: 'Other', enabled: false, folder_path: '/old', refresh_token: 'keyring:cloud_d2' },
  ];
  fs.writeFileSync(file, JSON.stringify(config, null, 2));
  await page.reload();
  await h.waitForStatus(page, 'Ready');
  assert.equal(await page.locator('.job-row-dest').textContent(), 'Cloud only');

  await page.click('[data-action="edit"]');
  const items = page.locator('.cloud-item');
  assert.equal(await items.count(), 2);
  assert.equal(await items.nth(0).locator('.cloud-provider-name').textContent(), 'Drive <b>one</b>');
  // Drawn, not a pictograph that needs an emoji font.
  assert.equal(await items.nth(1).locator('.cloud-item-icon').getAttribute('data-icon'), 'box');
  assert.equal(await items.nth(1).locator('.cloud-item-icon svg').count(), 1);
  assert.equal(await items.nth(1).locator('input').isChecked(), false);

  await items.nth(1).locator('.toggle-small').click();
  await h.waitForStatus(page, 'Cloud destination enabled');
  const stored = () => JSON.parse(fs.readFileSync(file, 'utf8')).jobs.find((j) => j.id === job.id).cloud_destinations;
  assert.deepEqual(stored().map((d) => d.enabled), [true, true]);

  // The row asks in place; Keep removes nothing and brings the row back.
  await items.nth(0).locator('.btn-icon-small').click();
  assert.equal(await items.nth(0).locator('.cloud-remove-question').textContent(), 'Remove? The files in the cloud stay.');
  await items.nth(0).locator('[data-action="remove-cloud-no"]').click();
  assert.equal(await items.nth(0).locator('.cloud-remove-question').count(), 0);
  assert.deepEqual(stored().map((d) => d.id), ['d1', 'd2'], 'keeping removes nothing');
  // An edit not saved yet outlives the removal, and leaving still asks.
  await page.fill('#job-name', 'Clouded, renamed');
  await items.nth(0).locator('.btn-icon-small').click();
  await items.nth(0).locator('[data-action="remove-cloud-yes"]').click();
  await h.waitForStatus(page, 'Cloud destination removed');
  assert.deepEqual(stored().map((d) => d.id), ['d2']);
  await page.waitForFunction(() => document.querySelectorAll('.cloud-item').length === 1);
  assert.equal(await page.locator('#modal-overlay').isVisible(), true, 'the editor stays open');
  assert.equal(await page.inputValue('#job-name'), 'Clouded, renamed');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.discard-question').isVisible(), true);
  await page.click('.discard-keep');
  await page.click('#btn-modal-save');
  await h.until('the new name saved', async () =>
    (await h.invoke(page, 'get_jobs')).find((j) => j.id === job.id).name === 'Clouded, renamed');
  assert.deepEqual(stored().map((d) => d.id), ['d2'], 'saving brings back no removed destination');
  assert.deepEqual(page.problems, []);
  await page.close();
});
