// The real window, driven through WebKitWebDriver: the program starts with
// --automation under Xvfb with a data folder of its own, and the checks run
// through the bridge inside its own page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildVersion } from '../build_version.mjs';
import { INVOKE_SCRIPT, driverCall, endProcessesWithHome, freePort, waitFor } from './webdriver.mjs';

const binary = process.env.MOSSGROVE_BIN;
let driver;
let base;
let session;
let home;
let call;

// Runs an async script in the page; `done` is WebDriver's callback.
const run = (script, args = []) => call('POST', `/session/${session}/execute/async`, { script, args });

function invoke(cmd, args) {
  return run(INVOKE_SCRIPT, [cmd, args]);
}

before(async () => {
  assert.ok(binary, 'MOSSGROVE_BIN names the program');
  home = mkdtempSync(join(tmpdir(), 'mossgrove-window-'));
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  call = driverCall(base);
  driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), ASAN_OPTIONS: 'detect_leaks=0' },
    stdio: 'inherit',
  });
  await waitFor('the driver to listen', () => call('GET', '/status', undefined, 5000).then(() => true, () => false));
  const created = await fetch(`${base}/session`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } },
      },
    }),
    signal: AbortSignal.timeout(400000),
  }).then((r) => r.json());
  session = created.value.sessionId;
  assert.ok(session, JSON.stringify(created));
  await call('POST', `/session/${session}/timeouts`, { script: 30000 });
  // The program loads its own page; wait for the bridge.
  await waitFor('the page to get its bridge', () =>
    call('POST', `/session/${session}/execute/sync`, {
      script: 'return !!window.__MOSSGROVE__ && document.readyState === "complete"',
      args: [],
    }).catch(() => false),
  );
});

after(async () => {
  if (session) await call('DELETE', `/session/${session}`).catch(() => {});
  if (driver && driver.exitCode === null) {
    const exited = new Promise((r) => driver.once('exit', r));
    driver.kill('SIGTERM');
    await exited;
  }
  // The driver does not always end the program it started, and the web
  // engine's processes of an ended program still write into the home folder
  // for a moment: all of them are gone before the folder is.
  if (home) {
    await endProcessesWithHome(home);
    rmSync(home, { recursive: true, force: true });
  }
});

test('the window serves its page at its own scheme with the window title', async () => {
  assert.equal(await call('GET', `/session/${session}/url`), 'mossgrove://localhost/index.html');
  assert.equal(await call('GET', `/session/${session}/title`), 'MossGrove');
});

test('commands answer, and unknown or refused ones reject with their texts', async () => {
  assert.deepEqual(await invoke('get_jobs', {}), { ok: [] });
  assert.deepEqual(await invoke('no_such_command', {}), { error: 'Command no_such_command not found', type: 'string' });
  // The name is unescaped once, as in the test host: "a%41" stays itself.
  assert.deepEqual(await invoke('a%41', {}), { error: 'Command a%41 not found', type: 'string' });
  assert.deepEqual(await invoke('plugin:window|set_focus', {}), {
    error: 'Command plugin:window|set_focus not allowed by ACL',
    type: 'string',
  });
  assert.deepEqual(await invoke('plugin:app|version', {}), { ok: buildVersion });
});

test('an event emitted by the core reaches a listener in the page', async () => {
  const source = join(home, 'source');
  const destination = join(home, 'destination');
  mkdirSync(source);
  mkdirSync(destination);
  writeFileSync(join(source, 'a.txt'), 'hello');
  const job = await invoke('create_job', { name: 'Window', sourcePath: source, destinationPath: destination });
  assert.ok(job.ok, JSON.stringify(job));
  await run(
    `const done = arguments[0];
     window.__completed = [];
     window.__MOSSGROVE__.event.listen('backup-complete', (e) => window.__completed.push(e)).then(() => done(true));`,
  );
  const started = await invoke('start_backup', { jobId: job.ok.id, backupType: 'manual' });
  assert.ok(!started.error, JSON.stringify(started));
  const events = await waitFor('the backup-complete event', async () => {
    const got = await call('POST', `/session/${session}/execute/sync`, { script: 'return window.__completed', args: [] });
    return got.length > 0 && got;
  });
  assert.equal(events.length, 1);
  assert.equal(events[0].event, 'backup-complete');
  assert.equal(events[0].payload.jobId, job.ok.id);
  assert.equal(typeof events[0].id, 'number');
});

test('the page starts up to Ready in the window and lists a job stored before it loaded', async () => {
  const created = await invoke('create_job', { name: 'Stored first', sourcePath: home, destinationPath: null });
  assert.ok(created.ok, JSON.stringify(created));
  await call('POST', `/session/${session}/refresh`, {});
  let state = null;
  await waitFor('the page to be Ready with the stored job', async () => {
    state = await call('POST', `/session/${session}/execute/sync`, {
      script: `const s = document.getElementById('status');
               return { status: s && s.textContent,
                        jobs: Array.from(document.querySelectorAll('.job-row-title')).map((e) => e.textContent),
                        title: (document.querySelector('.detail-title') || {}).textContent || null };`,
      args: [],
    }).catch(() => null);
    return state && state.status === 'Ready' && state.jobs.includes('Stored first');
  }).catch(() => {});
  assert.equal(state.status, 'Ready');
  assert.ok(state.jobs.includes('Stored first'), JSON.stringify(state));
  // The first job is selected and shown in the detail panel.
  assert.equal(state.title, state.jobs[0]);
});

// Waits for the page-side list `name` (filled by a listener) to hold an entry.
async function firstOf(name) {
  for (let i = 0; i < 600; i++) {
    const list = await call('POST', `/session/${session}/execute/sync`, { script: `return window.${name} || []`, args: [] });
    if (list.length) return list[0];
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('nothing arrived in ' + name);
}

// A file named in Latin-1 ("caf\xe9.txt") that cannot be restored because a
// folder with content stands in its place: the error names it by its raw
// bytes. The window wrote events strictly inside a toolkit callback and
// aborted on them.
test('an event naming a file by bytes that are not UTF-8 reaches the page, and the window lives on', async () => {
  const root = join(home, 'latin1');
  const source = join(root, 'source');
  const destination = join(root, 'destination');
  const target = join(root, 'target');
  const latin1 = (dir) => Buffer.concat([Buffer.from(dir + '/caf'), Buffer.from([0xe9]), Buffer.from('.txt')]);
  mkdirSync(source, { recursive: true });
  mkdirSync(destination);
  writeFileSync(latin1(source), 'caf\u00e9');
  mkdirSync(latin1(target), { recursive: true });
  writeFileSync(Buffer.concat([latin1(target), Buffer.from('/inside.txt')]), 'in the way');
  const job = await invoke('create_job', { name: 'Latin-1', sourcePath: source, destinationPath: destination });
  assert.ok(job.ok, JSON.stringify(job));
  const backup = await invoke('start_backup', { jobId: job.ok.id, backupType: 'manual' });
  assert.ok(!backup.error, JSON.stringify(backup));

  await run(
    `const done = arguments[0];
     window.__restored = [];
     window.__MOSSGROVE__.event.listen('restore-complete', (e) => window.__restored.push(e.payload)).then(() => done(true));`,
  );
  const restore = await invoke('start_restore', { jobId: job.ok.id, restoreTo: target, conflictResolution: 'overwrite_all' });
  assert.ok(!restore.error, JSON.stringify(restore));
  const done = await firstOf('__restored');
  assert.equal(done.errorsCount, 1);
  assert.match(done.errorMessages[0], /caf\uFFFD\.txt/);
  assert.deepEqual(await invoke('plugin:app|name', {}), { ok: 'MossGrove' });
});

// A million nested arrays overflowed the main thread's stack.
test('deeply nested arguments of framework commands are refused, and the window lives on', async () => {
  for (const [cmd, key, body] of [
    ['plugin:event|emit', 'payload', (deep) => '{"event":"x","payload":' + deep + '}'],
    ['plugin:notification|notify', 'options', (deep) => '{"options":{"title":"t","body":' + deep + '}}'],
  ]) {
    const answer = await run(
      `const [cmd, body, done] = arguments;
       const deep = '['.repeat(1000000) + ']'.repeat(1000000);
       fetch('ipc://localhost/' + encodeURIComponent(cmd), { method: 'POST', body: body.replace('DEEP', deep) })
         .then(async (r) => done({ status: r.status, text: await r.text() }), (e) => done({ error: String(e) }));`,
      [cmd, body('DEEP')],
    );
    assert.equal(answer.status, 400, JSON.stringify(answer));
    assert.equal(JSON.parse(answer.text), 'invalid args `' + key + '` for command `' + cmd + '`: nested deeper than 64 levels');
  }
  assert.deepEqual(await invoke('plugin:app|name', {}), { ok: 'MossGrove' });
});

test('a build without an update address answers that it has none and still shows its version', async () => {
  assert.deepEqual(await invoke('check_for_update', {}), {
    ok: { available: false, configured: false, currentVersion: buildVersion },
  });
  assert.deepEqual(await invoke('plugin:app|version', {}), { ok: buildVersion });
});

// WebDriver's key for an element in its answers.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// Clicks, as the user would, the element the script returns.
async function clickOn(script) {
  const element = await call('POST', `/session/${session}/execute/sync`, { script, args: [] });
  assert.ok(element && element[ELEMENT], `nothing to click: ${script}`);
  await call('POST', `/session/${session}/element/${element[ELEMENT]}/click`, {});
}

const sync = (script) => call('POST', `/session/${session}/execute/sync`, { script, args: [] });
const editorOpen = () => sync(`return !document.getElementById('modal-overlay').classList.contains('hidden')`);

// WebKitGTK keeps the scroll position of a box taken out of the layout: the
// editor reopened where it was last left, its Name and Source out of sight.
test('the job editor opens at its top, for a new job and an edited one, however far it was scrolled', async () => {
  const created = await invoke('create_job', { name: 'Scrolled', sourcePath: home, destinationPath: null });
  assert.ok(created.ok, JSON.stringify(created));
  await call('POST', `/session/${session}/refresh`, {});
  const row = `Array.from(document.querySelectorAll('.job-row'))
                 .find((r) => r.querySelector('.job-row-title').textContent === 'Scrolled')`;
  await waitFor('the page to list the job', () =>
    sync(`return document.getElementById('status').textContent === 'Ready' && !!${row}`).catch(() => false));
  await clickOn(`return ${row}`);
  await waitFor('the job in the detail panel', () =>
    sync(`return (document.querySelector('.detail-title') || {}).textContent === 'Scrolled'`));

  const opens = {
    add: `return document.getElementById('btn-add-job')`,
    edit: `return document.querySelector('.detail-actions button[data-action="edit"]')`,
  };
  // Where the form stands, and whether Name and Source lie inside both the
  // dialog's box and the window.
  const where = () => sync(
    `const box = document.querySelector('#modal-overlay .modal');
     const frame = box.getBoundingClientRect();
     const seen = (id) => {
       const r = document.getElementById(id).getBoundingClientRect();
       return r.height > 0 && r.top >= frame.top && r.bottom <= frame.bottom && r.top >= 0 && r.bottom <= innerHeight;
     };
     return { scrollTop: box.scrollTop, overflow: box.scrollHeight - box.clientHeight,
              name: seen('job-name'), source: seen('job-source'), nameValue: document.getElementById('job-name').value,
              title: document.getElementById('modal-title').textContent };`);

  // Each opening follows one that was left scrolled to the bottom: new after
  // new, edit after new, edit after edit, new after edit.
  for (const [i, how] of ['add', 'add', 'edit', 'edit', 'add'].entries()) {
    await clickOn(opens[how]);
    await waitFor('the editor to open', editorOpen);
    const at = await where();
    const label = `opening ${i + 1} (${how}): ${JSON.stringify(at)}`;
    assert.equal(at.title, how === 'add' ? 'Add Backup Job' : 'Edit Backup Job', label);
    assert.equal(at.nameValue, how === 'add' ? '' : 'Scrolled', label);
    assert.equal(at.scrollTop, 0, label);
    assert.ok(at.name && at.source, label);

    // Down to its end: the form is longer than its box, so Name leaves sight.
    assert.ok(at.overflow > 0, label);
    await sync(`const box = document.querySelector('#modal-overlay .modal'); box.scrollTop = box.scrollHeight; return 1`);
    const scrolled = await where();
    assert.ok(scrolled.scrollTop > 0 && !scrolled.name, JSON.stringify(scrolled));
    // Nothing changed: Cancel closes at once.
    await clickOn(`return document.getElementById('btn-modal-cancel')`);
    await waitFor('the editor to close', async () => !(await editorOpen()));
  }
});

// Presses keys as the user would: WebKitGTK gets them as key events of the
// window. Shift+Tab arrives in the page with the key "Unidentified" and the
// code "Tab".
async function pressKeys(...keys) {
  const down = keys.map((value) => ({ type: 'keyDown', value }));
  const up = keys.slice().reverse().map((value) => ({ type: 'keyUp', value }));
  await call('POST', `/session/${session}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
  await call('DELETE', `/session/${session}/actions`);
}
const TAB = '\uE004';
const SHIFT = '\uE008';

test('Tab and Shift+Tab go round the open dialog and never reach the page behind it', async () => {
  await clickOn(`return document.getElementById('btn-add-job')`);
  await waitFor('the editor to open', editorOpen);
  await sync(`window.keysSeen = [];
              document.addEventListener('keydown', (e) => window.keysSeen.push([e.key, e.code, e.shiftKey]), true);
              document.getElementById('job-name').focus(); return 1`);
  const focus = () => sync(`const a = document.activeElement;
    const box = document.querySelector('#modal-overlay .modal');
    const list = Array.from(box.querySelectorAll('button, input, select, textarea'))
      .filter((el) => !el.disabled && el.getClientRects().length > 0);
    return { inside: box.contains(a), id: a.id || a.tagName, last: list[list.length - 1].id };`);

  // Back from the first control: round to the dialog's last one, and on.
  const steps = [];
  for (let i = 0; i < 4; ++i) {
    await pressKeys(SHIFT, TAB);
    steps.push(await focus());
  }
  const seen = await sync('return window.keysSeen');
  assert.ok(seen.some(([key, code, shift]) => code === 'Tab' && shift), JSON.stringify(seen));
  assert.ok(steps.every((s) => s.inside), JSON.stringify({ steps, seen }));
  assert.equal(steps[0].id, steps[0].last, JSON.stringify({ steps, seen }));
  // And forward again past the last one, to the first.
  for (let i = 0; i < 4; ++i) await pressKeys(TAB);
  assert.equal((await focus()).id, 'job-name');
  assert.ok((await focus()).inside);

  await clickOn(`return document.getElementById('btn-modal-cancel')`);
  await waitFor('the editor to close', async () => !(await editorOpen()));
});

// The keyboard's place is drawn in the real window: the buttons and
// checkboxes that Tab reaches in a dialog wear a ring (an outline, or the
// slider's outline for a switch), in the page's accent colour.
test('a button and a checkbox reached by Tab show a focus ring', async () => {
  await clickOn(`return document.getElementById('btn-add-job')`);
  await waitFor('the editor to open', editorOpen);
  await sync(`document.getElementById('job-name').focus(); return 1`);
  const ring = () => sync(`const a = document.activeElement;
    const drawn = (el) => { const s = getComputedStyle(el);
      return (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== 'none'; };
    const slider = a.nextElementSibling && a.nextElementSibling.classList.contains('toggle-slider')
      ? a.nextElementSibling : null;
    return { kind: a.tagName === 'INPUT' ? a.type : a.tagName, id: a.id || a.className,
             ring: drawn(a) || (slider ? drawn(slider) : false) };`);
  const reached = [];
  for (let i = 0; i < 40; ++i) {
    await pressKeys(TAB);
    reached.push(await ring());
  }
  const buttons = reached.filter((r) => r.kind === 'BUTTON');
  const boxes = reached.filter((r) => r.kind === 'checkbox');
  assert.ok(buttons.length > 0 && boxes.length > 0, JSON.stringify(reached));
  assert.deepEqual(buttons.concat(boxes).filter((r) => !r.ring), [], JSON.stringify(reached));

  await clickOn(`return document.getElementById('btn-modal-cancel')`);
  await waitFor('the editor to close', async () => !(await editorOpen()));
});
