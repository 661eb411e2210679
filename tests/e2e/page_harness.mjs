// Helpers of the page's browser tests, on top of host.mjs: one test host
// and browser per test file, the page opened and started, and the page's
// own controls driven the way a user would.
import { before, after } from 'node:test';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { startHost, launchBrowser } from './host.mjs';

export { startHost, launchBrowser };

// A host and its browser for the tests of one file; `options` as startHost.
// They start at once (the file's other before hooks may run alongside this
// one): openPage waits for ctx.ready.
export function useHost(options) {
  const ctx = {};
  ctx.ready = (async () => {
    ctx.host = await startHost(options);
    ctx.browser = await launchBrowser(ctx.host);
  })();
  ctx.ready.catch(() => {});
  before(() => ctx.ready);
  after(async () => {
    await ctx.ready.catch(() => {});
    if (ctx.browser) await ctx.browser.close();
    if (ctx.host) await ctx.host.stop();
  });
  return ctx;
}

export function screenshotDir() {
  const dir = join(dirname(process.env.MOSSGROVE_SERVE), 'screenshots');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// The temporary folders of this test file, removed as its process ends
// (whatever the tests came to: node's test runner gives each file a process
// of its own).
const madeDirs = [];
process.on('exit', () => {
  for (const dir of madeDirs) rmSync(dir, { recursive: true, force: true });
});

export function tempDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  madeDirs.push(dir);
  return dir;
}

// Writes files below `root` from a map of relative path to content.
export function writeTree(root, files) {
  for (const [rel, content] of Object.entries(files)) {
    const full = join(root, rel);
    mkdirSync(dirname(full), { recursive: true });
    writeFileSync(full, content);
  }
  return root;
}

export function listFiles(root) {
  const out = [];
  const walk = (dir, rel) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const r = rel ? rel + '/' + entry.name : entry.name;
      if (entry.isDirectory()) walk(join(dir, entry.name), r);
      else out.push(r);
    }
  };
  walk(root, '');
  return out.sort();
}

// Opens the page in a new tab and waits for its start-up to finish. Console
// errors (a refusal by the policy among them) and page faults are collected
// in page.problems; the browser's own line for a command answered with an
// error status is not one: refusals are part of the conversation with the core.
export async function openPage(ctx, options) {
  const opts = options || {};
  if (ctx.ready) await ctx.ready;
  const page = await ctx.browser.newPage();
  // Generous: the host runs under the sanitizers on a busy machine.
  page.setDefaultTimeout(120000);
  await page.setViewportSize(opts.viewport || { width: 900, height: 720 });
  page.problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) page.problems.push(msg.text());
  });
  page.on('pageerror', (err) => page.problems.push('pageerror: ' + err.message));
  if (opts.clock) await page.clock.install();
  await page.goto(ctx.host.origin + '/index.html');
  await waitForStatus(page, 'Ready');
  return page;
}

// Polls `probe` (sync or async) until it gives a truthy value and returns it;
// the deadline is generous, as for the page's own waits.
export async function until(what, probe, deadlineMs = 120000) {
  const end = Date.now() + deadlineMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error('gave up waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function statusText(page) {
  return page.locator('#status').textContent();
}

export async function waitForStatus(page, expected) {
  await page.waitForFunction((want) => {
    const text = document.getElementById('status').textContent;
    return want instanceof RegExp ? want.test(text) : text === want;
  }, expected);
}

// A command sent through the page's own bridge.
export function invoke(page, cmd, args) {
  return page.evaluate(([c, a]) => window.__MOSSGROVE__.core.invoke(c, a), [cmd, args || {}]);
}

// Fills the job editor and saves; folder pickers are answered by the host.
export async function createJobInEditor(page, host, job) {
  await page.click('#btn-add-job');
  await host.queueDialogAnswer(job.source);
  await page.click('#btn-browse-source');
  await page.waitForFunction((src) => document.getElementById('job-source').value === src, job.source);
  if (job.name !== undefined) await page.fill('#job-name', job.name);
  if (job.dest) {
    await host.queueDialogAnswer(job.dest);
    await page.click('#btn-browse-dest');
    await page.waitForFunction((d) => document.getElementById('job-dest').value === d, job.dest);
  }
  if (job.exclusions !== undefined) await page.fill('#job-exclusion-patterns', job.exclusions);
  await page.click('#btn-modal-save');
  await waitForStatus(page, 'Saved');
}

// Holds the page's requests for one command on their way to the host until
// release() is called, so the page stays in the state that waits for the
// answer; stop() releases them and ends the hold.
export async function holdCommand(page, cmd) {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const url = 'http://ipc.localhost/' + cmd;
  await page.route(url, async (route) => {
    await held;
    await route.continue();
  });
  return {
    release,
    async stop() {
      release();
      await page.unroute(url);
    },
  };
}
