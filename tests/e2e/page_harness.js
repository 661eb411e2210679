'use strict';
// Shared set-up of the page's browser tests: a test host with the real core
// over a temporary data folder, headless Chromium pointed at it, and the
// host's stand-ins for the desktop (dialog answers, message boxes, events).

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const repo = path.resolve(__dirname, '..', '..');

function serveBinary() {
  if (process.env.MOSSGROVE_SERVE) return process.env.MOSSGROVE_SERVE;
  for (const dir of ['build-asan', 'build']) {
    const candidate = path.join(repo, dir, 'mossgrove-serve');
    if (fs.existsSync(candidate)) return candidate;
  }
  throw new Error('mossgrove-serve not found: build with MOSSGROVE_TEST_HOOKS=ON or set MOSSGROVE_SERVE');
}

function screenshotDir() {
  const dir = path.join(path.dirname(serveBinary()), 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Writes files below `root` from a map of relative path to content.
function writeTree(root, files) {
  for (const [rel, content] of Object.entries(files)) {
    const full = path.join(root, rel);
    fs.mkdirSync(path.dirname(full), { recursive: true });
    fs.writeFileSync(full, content);
  }
  return root;
}

// Starts the test host over a fresh configuration folder. `seed` may put
// files into the program's data folder before it starts.
async function startHost(options) {
  const opts = options || {};
  const configHome = opts.configHome || tempDir('mossgrove-e2e-config-');
  const dataDir = path.join(configHome, 'MossGrove');
  if (opts.seed) {
    fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
    opts.seed(dataDir);
  }
  const child = spawn(serveBinary(), ['--port', '0'], {
    env: Object.assign({}, process.env, opts.env || {}, { XDG_CONFIG_HOME: configHome }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('test host did not start: ' + stderr)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/ready (\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error('test host exited with ' + code + ': ' + stderr));
    });
  });
  const base = 'http://127.0.0.1:' + port;
  const post = async (p, body) => {
    const res = await fetch(base + p, { method: 'POST', body: JSON.stringify(body) });
    if (!res.ok) throw new Error(p + ' answered ' + res.status);
  };
  return {
    port,
    base,
    configHome,
    dataDir,
    // The answer of the next native dialog: a folder path, a boolean, or null.
    queueDialog: (answer) => post('/__test/dialog', answer),
    emit: (event, payload) => post('/__test/emit', { event, payload }),
    messages: async () => (await fetch(base + '/__test/messages')).json(),
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', () => resolve());
      child.kill('SIGTERM');
    }),
  };
}

async function launchBrowser(host) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run',
      '--host-resolver-rules=MAP ipc.localhost 127.0.0.1:' + host.port,
    ],
  });
}

// Opens the page and waits for its start-up to finish. Console errors (a
// refusal by the policy among them) and page faults are collected in
// page.problems; the browser's own line for a command answered with an error
// status is not one: refusals are part of the conversation with the core.
async function openPage(browser, host, options) {
  const opts = options || {};
  const context = await browser.newContext({ viewport: opts.viewport || { width: 900, height: 720 } });
  const page = await context.newPage();
  // Generous: the host runs under the sanitizers on a busy machine.
  page.setDefaultTimeout(120000);
  page.problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) page.problems.push(msg.text());
  });
  page.on('pageerror', (err) => page.problems.push('pageerror: ' + err.message));
  if (opts.clock) await page.clock.install();
  await page.goto(host.base + '/index.html');
  await waitForStatus(page, 'Ready');
  return page;
}

function statusText(page) {
  return page.locator('#status').textContent();
}

async function waitForStatus(page, expected, timeout) {
  await page.waitForFunction((want) => {
    const text = document.getElementById('status').textContent;
    return want instanceof RegExp ? want.test(text) : text === want;
  }, expected, { timeout: timeout || 120000 });
}

// A command sent through the page's own bridge.
function invoke(page, cmd, args) {
  return page.evaluate(([c, a]) => window.__MOSSGROVE__.core.invoke(c, a), [cmd, args || {}]);
}

// Fills the job editor and saves; folder pickers are answered by the host.
async function createJobInEditor(page, host, job) {
  await page.click('#btn-add-job');
  await host.queueDialog(job.source);
  await page.click('#btn-browse-source');
  await page.waitForFunction((src) => document.getElementById('job-source').value === src, job.source);
  if (job.name !== undefined) await page.fill('#job-name', job.name);
  if (job.dest) {
    await host.queueDialog(job.dest);
    await page.click('#btn-browse-dest');
    await page.waitForFunction((d) => document.getElementById('job-dest').value === d, job.dest);
  }
  if (job.exclusions !== undefined) await page.fill('#job-exclusion-patterns', job.exclusions);
  if (job.before) await job.before(page);
  await page.click('#btn-modal-save');
  await waitForStatus(page, 'Saved');
}

function listFiles(root) {
  const out = [];
  const walk = (dir, rel) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const r = rel ? rel + '/' + entry.name : entry.name;
      if (entry.isDirectory()) walk(path.join(dir, entry.name), r);
      else out.push(r);
    }
  };
  walk(root, '');
  return out.sort();
}

module.exports = {
  createJobInEditor,
  invoke,
  launchBrowser,
  listFiles,
  openPage,
  screenshotDir,
  startHost,
  statusText,
  tempDir,
  waitForStatus,
  writeTree,
};
