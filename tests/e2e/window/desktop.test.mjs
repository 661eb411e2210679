// The installed program on a desktop: installed into a temporary prefix,
// started by WebKitWebDriver under Xvfb with a window manager (openbox) on
// the test's own session bus (the ctest entry runs it in dbus-run-session),
// with stand-in trays that come and go: a StatusNotifier host and an XEmbed
// system tray. Window states are the window manager's, read from the X
// server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { INVOKE_SCRIPT, driverCall, endProcessesWithHome, freePort, waitFor } from './webdriver.mjs';

const build = process.env.MOSSGROVE_BUILD;
const fakeTrayHost = process.env.FAKE_TRAY_HOST;
const xWindow = process.env.X_WINDOW;

let root;
let prefix;
let program;
let env;
let driver;
let base;
let call;
let session;
let trayHost;
let trayItems = [];
let pid;
let windowManager;

// Polls until `probe` gives a truthy value; fails after a generous deadline.
const until = (what, probe, deadlineMs = 60000) => waitFor(what, probe, deadlineMs);

function invoke(cmd, args) {
  return call('POST', `/session/${session}/execute/async`, { script: INVOKE_SCRIPT, args: [cmd, args] });
}

// The running processes of the installed program.
function programs() {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) === program) found.push(Number(entry));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

// "shown", "minimized", "hidden" (withdrawn), or "none" when the program has
// no window on the display.
const windowState = () => spawnSync(xWindow, ['state', String(pid)], { encoding: 'utf8' }).stdout.trim();
const closeWindow = () => assert.equal(spawnSync(xWindow, ['close', String(pid)]).status, 0);

// A round trip through the page: the program's main loop has run since.
const roundTrip = () => call('POST', `/session/${session}/execute/sync`, { script: 'return 1', args: [] });

// A StatusNotifier host, or with `xembed` an XEmbed system tray.
function startTrayHost({ xembed = false } = {}) {
  trayItems = [];
  trayHost = spawn(fakeTrayHost, xembed ? ['--xembed'] : [], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  let ready = false;
  let rest = '';
  trayHost.stdout.on('data', (chunk) => {
    rest += chunk;
    const lines = rest.split('\n');
    rest = lines.pop();
    for (const line of lines) {
      if (line === 'ready') ready = true;
      if (line.startsWith('item ')) trayItems.push(line.slice(5));
    }
  });
  return until('the tray host', () => ready);
}

async function stopTrayHost() {
  const exited = new Promise((r) => trayHost.once('exit', r));
  trayHost.kill('SIGTERM');
  await exited;
  trayHost = null;
}

before(async () => {
  assert.ok(build && fakeTrayHost && xWindow, 'MOSSGROVE_BUILD, FAKE_TRAY_HOST and X_WINDOW are set');
  root = mkdtempSync(join(tmpdir(), 'mossgrove-desktop-'));
  prefix = join(root, 'prefix with space');
  const installed = spawnSync('cmake', ['--install', build, '--prefix', prefix], { encoding: 'utf8' });
  assert.equal(installed.status, 0, installed.stdout + installed.stderr);
  program = join(prefix, 'bin', 'mossgrove');
  const runtime = join(root, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  env = {
    ...process.env,
    HOME: root,
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_RUNTIME_DIR: runtime,
    ASAN_OPTIONS: 'detect_leaks=0',
    NO_AT_BRIDGE: '1',
  };
  windowManager = spawn('openbox', ['--sm-disable'], { env, stdio: 'ignore' });
  await until('the window manager', () => spawnSync(xWindow, ['wm']).status === 0);
});

after(async () => {
  if (session) await call('DELETE', `/session/${session}`).catch(() => {});
  if (driver) {
    const exited = new Promise((r) => driver.once('exit', r));
    driver.kill('SIGTERM');
    await exited;
  }
  // End only what this test started: the installed program is its own.
  if (program) for (const p of programs()) process.kill(p, 'SIGKILL');
  if (trayHost) await stopTrayHost();
  if (windowManager) {
    const exited = new Promise((r) => windowManager.once('exit', r));
    windowManager.kill('SIGTERM');
    await exited;
  }
  // Whatever still lives in the test's home (the web engine's processes of a
  // killed program, a start that was under way) ends before the folder goes.
  if (root) {
    await endProcessesWithHome(root);
    rmSync(root, { recursive: true, force: true });
  }
});

test('an install holds the program, its tool, a valid menu entry and the icons', () => {
  for (const file of ['bin/mossgrove', 'bin/mossgrove-invoke', 'share/applications/mossgrove.desktop',
    'share/icons/hicolor/scalable/apps/mossgrove.svg',
    ...[16, 32, 48, 128, 256].map((s) => `share/icons/hicolor/${s}x${s}/apps/mossgrove.png`)]) {
    assert.ok(existsSync(join(prefix, file)), file);
  }
  const entry = join(prefix, 'share/applications/mossgrove.desktop');
  const valid = spawnSync('desktop-file-validate', [entry], { encoding: 'utf8' });
  assert.equal(valid.status, 0, valid.stdout + valid.stderr);
  const text = readFileSync(entry, 'utf8');
  assert.match(text, /\nIcon=mossgrove\n/);
  // The prefix is not on PATH: the entry names the installed program itself.
  assert.ok(text.includes(`\nExec="${program}"\n`), text);
});

// Starts the installed program through WebKitWebDriver and waits for its page.
async function startSession() {
  if (!driver) {
    const port = await freePort();
    base = `http://127.0.0.1:${port}`;
    call = driverCall(base);
    driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: 'inherit' });
    await until('WebKitWebDriver', () => call('GET', '/status', undefined, 1000).then(() => true, () => false));
  }
  const created = await fetch(`${base}/session`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } } },
    }),
    signal: AbortSignal.timeout(400000),
  }).then((r) => r.json());
  session = created.value.sessionId;
  assert.ok(session, JSON.stringify(created));
  await call('POST', `/session/${session}/timeouts`, { script: 30000 });
  await until('the page', () =>
    call('POST', `/session/${session}/execute/sync`, {
      script: 'return !!window.__MOSSGROVE__ && document.readyState === "complete"',
      args: [],
    }).catch(() => false), 120000);
  [pid] = await until('the program', () => (programs().length === 1 ? programs() : null));
  await until('the window', () => windowState() === 'shown');
}

// Quit in the settings popover ends the program (the script's answer may not
// make it out before the program ends).
async function quitFromThePage() {
  await call('POST', `/session/${session}/execute/sync`, {
    script: `document.getElementById('btn-settings').click();
             setTimeout(() => document.getElementById('btn-quit').click(), 0);
             return true;`,
    args: [],
  }).catch(() => {});
  await until('the program to end', () => programs().length === 0);
  // The driver would still count the session: the next starts a driver anew.
  await call('DELETE', `/session/${session}`).catch(() => {});
  session = null;
  const exited = new Promise((r) => driver.once('exit', r));
  driver.kill('SIGTERM');
  await exited;
  driver = null;
}

// A second start shows the running program's window and ends.
function startAgain() {
  const second = spawnSync(program, [], { env, encoding: 'utf8', timeout: 60000 });
  assert.equal(second.status, 0, second.stderr);
  return until('the window to show', () => windowState() === 'shown');
}

test('one instance, a tray host that comes and goes, closing the window, and Quit from the page', async (t) => {
  await startTrayHost();
  await startSession();

  // The tray host shows the program's icon.
  await until('the tray icon', () => trayItems.length > 0);

  // Start at login, written by the installed program, starts it.
  const enabled = await invoke('plugin:autostart|enable', {});
  assert.deepEqual(enabled, { ok: null });
  const autostart = join(env.XDG_CONFIG_HOME, 'autostart', 'mossgrove.desktop');
  const entry = readFileSync(autostart, 'utf8');
  assert.ok(entry.includes(`\nExec="${program}" --minimized\n`), entry);
  const icon = /\nIcon=(.*)\n/.exec(entry)[1];
  assert.equal(icon, join(prefix, 'share/icons/hicolor/256x256/apps/mossgrove.png'));
  const valid = spawnSync('desktop-file-validate', [autostart], { encoding: 'utf8' });
  assert.equal(valid.status, 0, valid.stdout + valid.stderr);

  // With a tray host, closing hides the window.
  assert.equal(windowState(), 'shown');
  closeWindow();
  await until('the window to hide', () => windowState() === 'hidden');

  // A second start shows the first one's window and ends.
  const started = Date.now();
  await startAgain();
  t.diagnostic(`the second start showed the window after ${Date.now() - started} ms`);
  assert.deepEqual(programs(), [pid]);

  // The tray host goes away while the window is hidden: the window comes
  // back, minimized.
  closeWindow();
  await until('the window to hide', () => windowState() === 'hidden');
  await stopTrayHost();
  await until('the window to come back minimized', () => windowState() === 'minimized');

  // Without a tray host, closing minimizes the window.
  await startAgain();
  closeWindow();
  await until('the window to minimize', () => windowState() === 'minimized');

  await quitFromThePage();
});

test('with an XEmbed tray closing hides the window, and without any tray it minimizes', async () => {
  await startTrayHost({ xembed: true });
  await startSession();
  // The icon docks in the tray.
  await until('the tray icon', () => trayItems.length > 0);

  closeWindow();
  await until('the window to hide', () => windowState() === 'hidden');
  await startAgain();

  await stopTrayHost();
  closeWindow();
  await until('the window to minimize', () => windowState() === 'minimized');
  await startAgain();

  // The tray comes back: closing hides again.
  await startTrayHost({ xembed: true });
  await until('the tray icon', () => trayItems.length > 0);
  closeWindow();
  await until('the window to hide', () => windowState() === 'hidden');
  // And it goes while the window is hidden: the window comes back minimized.
  await stopTrayHost();
  await until('the window to come back minimized', () => windowState() === 'minimized');

  await quitFromThePage();
});

test('a start at login stays out of sight with a tray host, and only minimizes without one', async () => {
  const startAtLogin = () => spawn(program, ['--minimized'], { env, stdio: 'inherit' });
  const end = async (child) => {
    const exited = new Promise((r) => child.once('exit', r));
    child.kill('SIGKILL');
    await exited;
  };

  await startTrayHost();
  const hidden = startAtLogin();
  try {
    pid = hidden.pid;
    await until('the tray icon', () => trayItems.length > 0);
    // Out of sight: nothing on the screen (the window is made on its first
    // show), while the program runs.
    const outOfSight = () => ['none', 'hidden'].includes(windowState());
    assert.deepEqual(programs(), [hidden.pid]);
    assert.ok(outOfSight(), windowState());
    // Another start at login has nothing to show.
    const again = spawnSync(program, ['--minimized'], { env, encoding: 'utf8', timeout: 60000 });
    assert.equal(again.status, 0, again.stderr);
    assert.deepEqual(programs(), [hidden.pid]);
    assert.ok(outOfSight(), windowState());
    // A start by the user does.
    assert.equal(spawnSync(program, [], { env, timeout: 60000 }).status, 0);
    await until('the window to show', () => windowState() === 'shown');
  } finally {
    await end(hidden);
    await stopTrayHost();
  }

  // No tray host: the window is there, minimized.
  const minimized = startAtLogin();
  try {
    pid = minimized.pid;
    await until('the window, minimized', () => windowState() === 'minimized');
  } finally {
    await end(minimized);
  }
});

test('without a session bus a second start hands over through the runtime folder and ends', async () => {
  const noBus = { ...env, DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(root, 'no-bus')}` };
  const first = spawn(program, [], { env: noBus, stdio: 'inherit' });
  try {
    await until('the first start to listen', () => existsSync(join(env.XDG_RUNTIME_DIR, 'mossgrove', 'instance.sock')));
    const second = spawnSync(program, [], { env: noBus, encoding: 'utf8', timeout: 60000 });
    assert.equal(second.status, 0, second.stderr);
    assert.equal(first.exitCode, null);
    assert.deepEqual(programs(), [first.pid]);
  } finally {
    const exited = new Promise((r) => first.once('exit', r));
    first.kill('SIGKILL');
    await exited;
  }
});
