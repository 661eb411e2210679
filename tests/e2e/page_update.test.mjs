// The update banner against a local HTTPS release server: the check, the
// download progress on the install button, and a failed install that leaves
// the banner usable.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './page_harness.mjs';
import { buildVersion } from './build_version.mjs';

const serverScript = new URL('../fakes/update_server.py', import.meta.url).pathname;

let releases;
let server;
const ctx = {};

before(async () => {
  releases = h.tempDir('mg-releases-');
  execFileSync('python3', [serverScript, 'init', releases]);
  server = spawn('python3', [serverScript, 'serve', releases], { stdio: 'ignore' });
  for (let i = 0; i < 100 && !fs.existsSync(path.join(releases, 'port')); i++) {
    await new Promise((r) => setTimeout(r, 100));
  }
  // Served without a length, so the progress shows bytes rather than a share.
  execFileSync('python3', [serverScript, 'publish', releases, '--version', '1.2.0', '--chunked']);
  const env = {};
  for (const line of execFileSync('python3', [serverScript, 'env', releases], { encoding: 'utf8' }).split('\n')) {
    const at = line.indexOf('=');
    if (at > 0) env[line.slice(0, at)] = line.slice(at + 1);
  }
  ctx.host = await h.startHost({ env });
  ctx.browser = await h.launchBrowser(ctx.host);
});

after(async () => {
  if (ctx.browser) await ctx.browser.close();
  if (ctx.host) await ctx.host.stop();
  if (server) server.kill();
});

test('the start-up check shows the banner once; a failed install says so and can be tried again', async () => {
  const page = await h.openPage(ctx);
  const banner = page.locator('#update-banner');
  await banner.waitFor();
  assert.equal(await banner.locator('.banner-message').textContent(), `Update available: v1.2.0 (you have v${buildVersion}).`);
  assert.equal(await page.locator('#app-version').textContent(), `v${buildVersion}`);

  // A second check while the banner is shown adds nothing.
  await page.click('#btn-settings');
  await page.click('#btn-check-updates');
  await page.waitForFunction(() => document.getElementById('btn-check-updates').textContent === 'Check now');
  assert.equal(await page.locator('#update-banner').count(), 1);
  await page.click('#detail-panel');

  // The package no longer matches its signature: the download runs, the
  // install is refused. The server holds the download after its first piece
  // until the page shows the bytes so far: the progress events and the
  // command's answer travel apart here, so without the hold the answer could
  // overtake them.
  const pkg = path.join(releases, 'www', 'mossgrove-1.2.0');
  fs.appendFileSync(pkg, 'tampered\n');
  fs.writeFileSync(pkg + '.hold', '');
  const install = banner.locator('.banner-primary');
  await page.evaluate(() => {
    window.__labels = [];
    const button = document.querySelector('#update-banner .banner-primary');
    new MutationObserver(() => window.__labels.push(button.textContent)).observe(button, { childList: true, characterData: true, subtree: true });
  });
  await install.click();
  await page.waitForFunction(() => window.__labels.some((l) => /^Downloading \d+(\.\d)? (B|KiB)\u2026$/.test(l)));
  fs.rmSync(pkg + '.hold');
  await page.waitForSelector('.toast-error .toast-title:text("Update failed")');
  // The reason is the package that no longer matches its signature.
  assert.equal(await page.locator('.toast-error .toast-message').last().textContent(),
    'The update signature does not match the downloaded package');
  const labels = await page.evaluate(() => window.__labels);
  assert.equal(labels[0], 'Downloading\u2026');
  assert.equal(await install.textContent(), 'Install & Restart');
  assert.equal(await install.isEnabled(), true);

  await banner.locator('.banner-later').click();
  assert.equal(await page.locator('#update-banner').count(), 0);
  await page.click('#btn-settings');
  await page.click('#btn-check-updates');
  await banner.waitFor();
  assert.deepEqual(page.problems, []);
  await page.close();
});
