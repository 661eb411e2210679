// The page's bridge in a real browser against the real core.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { request } from 'node:http';
import { join } from 'node:path';
import { openPage } from './host.mjs';
import { buildVersion } from './build_version.mjs';

let ctx;
before(async () => {
  ctx = await openPage();
});
after(async () => {
  await ctx?.close();
});

// Runs `invoke` in the page and reports how its promise settled.
function settle(cmd, args) {
  return ctx.page.evaluate(
    async ([cmd, args]) => {
      try {
        return { ok: await window.__MOSSGROVE__.core.invoke(cmd, args) };
      } catch (e) {
        return { error: e, type: typeof e };
      }
    },
    [cmd, args],
  );
}

test('commands resolve with their JSON answer and reject with the error text as a string', async () => {
  const cases = [
    ['get_jobs', {}, { ok: [] }],
    ['get_startup_warnings', {}, { ok: { configRecovery: 'ok' } }],
    ['no_such_command', {}, { error: 'Command no_such_command not found', type: 'string' }],
    ['plugin:window|set_focus', {}, { error: 'Command plugin:window|set_focus not allowed by ACL', type: 'string' }],
    ['plugin:window|close', {}, { error: 'Command plugin:window|close not allowed by ACL', type: 'string' }],
    ['plugin:updater|check', {}, { error: 'Command plugin:updater|check not allowed by ACL', type: 'string' }],
    ['plugin:app|version', {}, { ok: buildVersion }],
    ['plugin:window|title', {}, { ok: 'MossGrove' }],
  ];
  for (const [cmd, args, expected] of cases) {
    assert.deepEqual(await settle(cmd, args), expected, cmd);
  }
  // A command's own error text comes through unchanged.
  const missing = await settle('estimate_backup', { jobId: 'no-such-job' });
  assert.deepEqual(missing, { error: 'Job not found', type: 'string' });
});

test('call rejects with the error text and its kind, which the page acts on', async () => {
  const call = (cmd, args) => ctx.page.evaluate(
    ([cmd, args]) => window.__MOSSGROVE__.core.call(cmd, args).then((ok) => ({ ok }), (e) => ({ error: e })),
    [cmd, args]);
  assert.deepEqual(await call('estimate_backup', { jobId: 'no-such-job' }),
    { error: { text: 'Job not found', kind: 'no_such_job' } });
  assert.deepEqual(await call('create_job', { name: 'Same', sourcePath: '/data/same', destinationPath: '/data/same/' }),
    { error: { text: 'Source and destination cannot be the same folder', kind: 'same_folder' } });
  assert.deepEqual(await call('no_such_command', {}),
    { error: { text: 'Command no_such_command not found', kind: 'other' } });
  assert.deepEqual(await call('get_jobs', {}), { ok: [] });
});

test('a job created through the bridge is stored in the data folder', async () => {
  const created = await settle('create_job', { name: 'Docs', sourcePath: '/data/docs', destinationPath: '/backup/docs' });
  assert.equal(created.ok.name, 'Docs');
  const jobs = await settle('get_jobs', {});
  assert.deepEqual(jobs.ok.map((j) => j.id), [created.ok.id]);
  const config = JSON.parse(readFileSync(join(ctx.host.dataDir, 'config.json'), 'utf8'));
  assert.equal(config.jobs[0].id, created.ok.id);
});

test('listeners get {event, payload, id} for their own event until they unlisten', async () => {
  await ctx.page.evaluate(async () => {
    window.__got = [];
    window.__stop = await window.__MOSSGROVE__.event.listen('trigger-backup', (e) => window.__got.push(e));
    await window.__MOSSGROVE__.event.listen('tray-backup-all', (e) => window.__got.push(e));
    await window.__MOSSGROVE__.event.listen('backup-progress', (e) => window.__got.push(e));
  });
  await ctx.host.emit('trigger-backup', 'job-1');
  await ctx.host.emit('tray-backup-all', null);
  await ctx.host.emit('backup-progress', { jobId: 'job-1', percentage: 50 });
  await ctx.host.emit('drive-connected', { drive: '/media/x' });
  await ctx.page.waitForFunction(() => window.__got.length >= 3);
  const got = await ctx.page.evaluate(() => window.__got);
  assert.deepEqual(
    got.map(({ event, payload }) => ({ event, payload })),
    [
      { event: 'trigger-backup', payload: 'job-1' },
      { event: 'tray-backup-all', payload: null },
      { event: 'backup-progress', payload: { jobId: 'job-1', percentage: 50 } },
    ],
  );
  assert.ok(got.every((e) => typeof e.id === 'number'));

  await ctx.page.evaluate(async () => {
    await window.__stop();
    window.__got = [];
  });
  await ctx.host.emit('trigger-backup', 'job-2');
  await ctx.host.emit('tray-backup-all', null);
  await ctx.page.waitForFunction(() => window.__got.length >= 1);
  assert.deepEqual(
    (await ctx.page.evaluate(() => window.__got)).map((e) => e.event),
    ['tray-backup-all'],
  );
});

test('dialogs: open gives the chosen folder or null, confirm a promise, alert a message box', async () => {
  await ctx.host.queueDialogAnswer('/home/user/Documents');
  await ctx.host.queueDialogAnswer(null);
  await ctx.host.queueDialogAnswer(true);
  const answers = await ctx.page.evaluate(async () => {
    const d = window.__MOSSGROVE__.dialog;
    const first = await d.open({ directory: true, title: 'Select folder to backup' });
    const second = await d.open({ directory: true, title: 'Select backup destination' });
    const pending = window.confirm('Delete this job?');
    const isPromise = pending instanceof Promise;
    const confirmed = await pending;
    const unanswered = await window.confirm('Again?');
    const alertResult = window.alert('Could not open folder dialog: boom');
    return { first, second, isPromise, confirmed, unanswered, alertResult: alertResult === undefined };
  });
  assert.deepEqual(answers, {
    first: '/home/user/Documents',
    second: null,
    isPromise: true,
    confirmed: true,
    unanswered: false,
    alertResult: true,
  });
  // alert returns before the box is recorded; wait for it.
  let messages = [];
  for (const end = Date.now() + 60000; Date.now() < end; ) {
    messages = await ctx.host.messages();
    if (messages.includes('Could not open folder dialog: boom')) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.ok(messages.includes('Could not open folder dialog: boom'), JSON.stringify(messages));
});

test('start at login writes and removes the autostart entry', async () => {
  const entry = join(ctx.host.configHome, 'autostart', 'mossgrove.desktop');
  const states = await ctx.page.evaluate(async () => {
    const a = window.__MOSSGROVE__.autostart;
    const before = await a.isEnabled();
    await a.enable();
    return { before, after: await a.isEnabled() };
  });
  assert.deepEqual(states, { before: false, after: true });
  const text = readFileSync(entry, 'utf8');
  assert.match(text, /^Exec=".*mossgrove-serve" --minimized$/m);
  await ctx.page.evaluate(() => window.__MOSSGROVE__.autostart.disable());
  assert.equal(existsSync(entry), false);
  assert.equal(await ctx.page.evaluate(() => window.__MOSSGROVE__.autostart.isEnabled()), false);
});

test('web notifications read as denied and setFocus is refused without harm', async () => {
  const r = await ctx.page.evaluate(async () => ({
    permission: Notification.permission,
    requested: await Notification.requestPermission(),
    granted: await window.__MOSSGROVE__.notification.isPermissionGranted(),
    focus: await window.__MOSSGROVE__.window.getCurrent().setFocus().then(() => 'resolved', (e) => e),
  }));
  assert.deepEqual(r, {
    permission: 'denied',
    requested: 'denied',
    granted: false,
    focus: 'Command plugin:window|set_focus not allowed by ACL',
  });
  assert.deepEqual(ctx.errors, []);
});

// A raw request on the command channel from the page's origin: [status, body].
function ipcPost(path, body) {
  return new Promise((resolve, reject) => {
    const req = request(
      {
        host: '127.0.0.1',
        port: ctx.host.port,
        method: 'POST',
        path,
        headers: { Host: 'ipc.localhost', Origin: ctx.host.origin },
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => (text += chunk));
        res.on('end', () => resolve([res.statusCode, text]));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

test('command names are unescaped once, and broken names and bodies get an error text', async () => {
  // The page escapes "%" itself: the name stays "a%41".
  assert.deepEqual(await settle('a%41', {}), { error: 'Command a%41 not found', type: 'string' });
  assert.deepEqual(await ipcPost('/plugin%3Aapp%7Cversion?x=1', ''), [200, JSON.stringify(buildVersion)]);
  assert.deepEqual(await ipcPost('/get_jobs%zz', '{}'), [400, '"Command get_jobs%zz not found"']);
  const [status, text] = await ipcPost('/get_jobs', '{');
  assert.equal(status, 400);
  assert.match(JSON.parse(text), /^Invalid arguments: \[json\.exception\.parse_error\.101\] parse error at line 1/);
  // A byte that is not UTF-8, quoted by the JSON reader's error, still gives a JSON answer.
  const [badStatus, badText] = await ipcPost('/get_jobs', Buffer.from([0x22, 0xff]));
  assert.equal(badStatus, 400);
  assert.match(JSON.parse(badText), /^Invalid arguments: .*\uFFFD/);
});

test('the command channel refuses requests from any other origin', async () => {
  const status = await new Promise((resolve, reject) => {
    const req = request(
      {
        host: '127.0.0.1',
        port: ctx.host.port,
        method: 'POST',
        path: '/get_jobs',
        headers: { Host: 'ipc.localhost', Origin: 'http://evil.example' },
      },
      (res) => {
        res.resume();
        resolve(res.statusCode);
      },
    );
    req.on('error', reject);
    req.end('{}');
  });
  assert.equal(status, 403);
});

// A million nested arrays overflowed the stack of the thread handling a
// framework command and took the host down; they are refused as arguments.
test('deeply nested arguments of framework commands are refused and the host lives on', async () => {
  const deep = '['.repeat(1000000) + ']'.repeat(1000000);
  const cases = [
    ['/plugin%3Aevent%7Cemit', '{"event":"x","payload":' + deep + '}', 'payload', 'plugin:event|emit'],
    ['/plugin%3Anotification%7Cnotify', '{"options":{"title":"t","body":' + deep + '}}', 'options', 'plugin:notification|notify'],
    ['/plugin%3Adialog%7Copen', '{"options":' + deep + '}', 'options', 'plugin:dialog|open'],
  ];
  for (const [path, body, key, command] of cases) {
    const [status, text] = await ipcPost(path, body);
    assert.equal(status, 400, path);
    assert.equal(JSON.parse(text), 'invalid args `' + key + '` for command `' + command + '`: nested deeper than 64 levels');
  }
  assert.deepEqual(await settle('plugin:app|name', {}), { ok: 'MossGrove' });
});
