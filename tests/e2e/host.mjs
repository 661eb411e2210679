// Shared helpers of the browser tests: start the test host on a free port
// with a data folder of its own, and a headless Chromium that reaches the
// host's command channel as http://ipc.localhost.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const serveBinary = process.env.MOSSGROVE_SERVE;

// Starts mossgrove-serve; resolves once it printed "ready PORT". `seed` may
// put files into the data folder before the host starts; `env` adds to the
// host's environment.
export async function startHost({ seed, env } = {}) {
  if (!serveBinary) throw new Error('MOSSGROVE_SERVE is not set (the path of mossgrove-serve)');
  const home = mkdtempSync(join(tmpdir(), 'mossgrove-e2e-'));
  const configHome = join(home, 'config');
  if (seed) {
    mkdirSync(join(configHome, 'MossGrove'), { recursive: true, mode: 0o700 });
    seed(join(configHome, 'MossGrove'));
  }
  const child = spawn(serveBinary, ['--port', '0'], {
    env: { ...process.env, ...env, HOME: home, XDG_CONFIG_HOME: configHome },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /^ready (\d+)$/m.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', (code) => reject(new Error(`mossgrove-serve exited with ${code} before it was ready`)));
  });
  const origin = `http://127.0.0.1:${port}`;
  return {
    port,
    pid: child.pid,
    origin,
    home,
    configHome,
    dataDir: join(configHome, 'MossGrove'),
    // Test stand-ins of the desktop.
    async queueDialogAnswer(value) {
      await post(`${origin}/__test/dialog`, value);
    },
    async emit(event, payload) {
      await post(`${origin}/__test/emit`, { event, payload });
    },
    // A backup run of the job that stores its files encrypted under
    // `password`; resolves with the run's {outcome, filesCopied}.
    async encryptedBackup(jobId, password) {
      const res = await fetch(`${origin}/__test/encrypted-backup`, {
        method: 'POST',
        body: JSON.stringify({ jobId, password }),
      });
      if (!res.ok) throw new Error(`encrypted-backup answered ${res.status}`);
      const answer = await res.json();
      if (answer.error) throw new Error('encrypted backup: ' + answer.error);
      return answer;
    },
    async messages() {
      return (await fetch(`${origin}/__test/messages`)).json();
    },
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

async function post(url, value) {
  const res = await fetch(url, { method: 'POST', body: JSON.stringify(value) });
  if (!res.ok) throw new Error(`${url} answered ${res.status}`);
}

// A headless Chromium (Debian's) whose ipc.localhost is the host.
export async function launchBrowser(host) {
  const profile = join(host.home, 'chromium-profile');
  const args = [
    `--host-resolver-rules=MAP ipc.localhost 127.0.0.1:${host.port}`,
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
  });
}

// Host and browser for one test file, with the page open.
export async function openPage(path = '/index.html') {
  const host = await startHost();
  const browser = await launchBrowser(host);
  const page = browser.pages()[0] || (await browser.newPage());
  // Generous: the host runs under the sanitizers on a busy machine.
  page.setDefaultTimeout(120000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(host.origin + path);
  return {
    host,
    browser,
    page,
    errors,
    async close() {
      await browser.close();
      await host.stop();
    },
  };
}
