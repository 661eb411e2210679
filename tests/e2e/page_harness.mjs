// Helpers of the page's browser tests, on top of host.mjs: one test host
// and browser per test file, the page opened and started, and the page's
// own controls driven the way a user would.
import { before, after } from 'node:test';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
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

// Reference images of the page's views, kept in the repository. A test's
// screenshot must match its reference but for a small share of pixels (the
// digits of a temporary folder's name, say); MOSSGROVE_UPDATE_REFERENCES=1
// writes the screenshots as the new references instead.
const referenceDir = fileURLToPath(new URL('./reference/', import.meta.url));
const REFERENCE_TOLERANCE = 0.01;

// `target`: a page or a locator (an element's own screenshot); `mask`:
// locators of parts that change from run to run (a timed status line).
export async function matchesReference(target, name, { mask } = {}) {
  const page = typeof target.page === 'function' ? target.page() : target;
  const shot = await target.screenshot({ animations: 'disabled', caret: 'hide', mask: mask || [] });
  writeFileSync(join(screenshotDir(), name + '.png'), shot);
  const file = join(referenceDir, name + '.png');
  if (process.env.MOSSGROVE_UPDATE_REFERENCES === '1') {
    mkdirSync(referenceDir, { recursive: true });
    writeFileSync(file, shot);
    return;
  }
  if (!existsSync(file)) throw new Error(`no reference image ${name}.png; MOSSGROVE_UPDATE_REFERENCES=1 makes it`);
  const dataUrl = (bytes) => 'data:image/png;base64,' + Buffer.from(bytes).toString('base64');
  const result = await page.evaluate(async ([a, b]) => {
    const load = (src) => new Promise((resolve, reject) => {
      const img = new Image();
      img.onload = () => resolve(img);
      img.onerror = () => reject(new Error('image did not load'));
      img.src = src;
    });
    const pixels = (img) => {
      const canvas = document.createElement('canvas');
      canvas.width = img.width;
      canvas.height = img.height;
      const g = canvas.getContext('2d');
      g.drawImage(img, 0, 0);
      return g.getImageData(0, 0, img.width, img.height).data;
    };
    const [x, y] = await Promise.all([load(a), load(b)]);
    if (x.width !== y.width || x.height !== y.height) return { size: `${x.width}x${x.height} vs ${y.width}x${y.height}` };
    const p = pixels(x);
    const q = pixels(y);
    let off = 0;
    for (let i = 0; i < p.length; i += 4) {
      if (Math.max(Math.abs(p[i] - q[i]), Math.abs(p[i + 1] - q[i + 1]), Math.abs(p[i + 2] - q[i + 2])) > 32) off++;
    }
    return { ratio: off / (p.length / 4) };
  }, [dataUrl(shot), dataUrl(readFileSync(file))]);
  if (process.env.MOSSGROVE_REFERENCE_LOG) console.log(`reference ${name}: ${result.ratio}`);
  if (result.size) throw new Error(`${name}: screenshot ${result.size} the reference`);
  if (result.ratio > REFERENCE_TOLERANCE) {
    throw new Error(`${name}: ${(result.ratio * 100).toFixed(2)}% of the pixels differ from the reference`);
  }
}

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

// The message of the newest toast titled `title`, once one is shown.
export async function toastMessage(page, title) {
  const toast = page.locator('.toast', { has: page.locator('.toast-title', { hasText: title }) }).last();
  await toast.waitFor({ state: 'attached' });
  return toast.locator('.toast-message').textContent();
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

// Lets the page's requests for one command reach the host but keeps the
// answers from the page's script until release(): what the command sets off
// goes on while the page still waits for it.
export async function holdAnswer(page, cmd) {
  await page.evaluate((name) => {
    const fetched = window.fetch;
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    window.__releaseHeldAnswers = release;
    window.fetch = async (url, init) => {
      const response = await fetched(url, init);
      if (String(url).endsWith('/' + encodeURIComponent(name))) await held;
      return response;
    };
  }, cmd);
  return { release: () => page.evaluate(() => window.__releaseHeldAnswers()) };
}
