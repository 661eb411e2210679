// One start of the real window, timed: WebKitWebDriver starts the program
// (with --automation, so the driver can reach its page) over a data folder
// made beforehand, and the page's own start-up marks tell when each step was
// done. Prints one JSON line of milestones, in milliseconds after the
// program's process was created. Run by start_bench.sh, inside a session bus
// and a virtual display of its own.
//   node start_bench.mjs BINARY HOME JOBS
// HOME holds the data folder under config/MossGrove.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { commandOf, descendants, driverCall, freePort, waitFor } from '../tests/e2e/window/webdriver.mjs';

const [binary, home, jobsText] = process.argv.slice(2);
const expectedJobs = Number(jobsText);

// When `pid` was created, in milliseconds since the epoch. The kernel counts
// in clock ticks of 10 ms since boot; the boot's own time is taken from the
// uptime (10 ms steps) rather than /proc/stat's btime (whole seconds).
function processStartMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(fields[19]);
  const booted = Date.now() - Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]) * 1000;
  return booted + ticks * 10;
}

const port = await freePort();
const base = `http://127.0.0.1:${port}`;

const call = driverCall(base);

const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
  env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config') },
  stdio: ['ignore', 'ignore', 'inherit'],
});
let session;
let programPid;
try {
  await waitFor('the driver to listen', () => call('GET', '/status', undefined, 5000).then(() => true, () => false));
  const requested = Date.now();
  const created = await fetch(`${base}/session`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
    }),
    signal: AbortSignal.timeout(120000),
  }).then((r) => r.json());
  const sessionAt = Date.now();
  session = created.value && created.value.sessionId;
  if (!session) throw new Error('no session: ' + JSON.stringify(created));
  programPid = descendants(driver.pid).find((p) => commandOf(p) === binary);
  if (!programPid) throw new Error('the program did not start under the driver');
  const started = processStartMs(programPid);

  let lastNote = Date.now();
  const state = await waitFor('the job list on the screen', async () => {
    const s = await call('POST', `/session/${session}/execute/sync`, {
      script: `const marks = {};
               for (const m of performance.getEntriesByType('mark'))
                 if (m.name.startsWith('mossgrove:') && !(m.name.slice(10) in marks)) marks[m.name.slice(10)] = m.startTime;
               const nav = performance.getEntriesByType('navigation')[0] || null;
               return { marks, origin: performance.timeOrigin,
                        nav: nav && { responseEnd: nav.responseEnd, domInteractive: nav.domInteractive,
                                      domContentLoaded: nav.domContentLoadedEventStart, loaded: nav.loadEventEnd },
                        rows: document.querySelectorAll('.job-row').length,
                        status: (document.getElementById('status') || {}).textContent };`,
      args: [],
    }).catch(() => null);
    if (s && Date.now() - lastNote > 10000) {
      lastNote = Date.now();
      console.error(`still waiting: ${JSON.stringify({ ...s, origin: undefined })}`);
    }
    return s && ['job-list-painted', 'job-list-complete', 'history-painted'].every((m) => s.marks[m] !== undefined) && s;
  }, 600000);
  if (state.rows !== expectedJobs) throw new Error(`the list shows ${state.rows} jobs, not ${expectedJobs}`);
  // Milestones after the process was created.
  const at = (pageMs) => Math.round(state.origin + pageMs - started);
  const out = {
    load: Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]),
    sessionRequested: requested - started,
    navigationStart: at(0),
  };
  if (state.nav) {
    out.pageReceived = at(state.nav.responseEnd);
    out.domContentLoaded = at(state.nav.domContentLoaded);
  }
  for (const [name, t] of Object.entries(state.marks)) out[name] = at(t);
  out.sessionReady = sessionAt - started;
  // Then, with the window settled, each command of the first load once more,
  // timed in the page from the call to the parsed answer (not part of the
  // start's milestones above).
  await call('POST', `/session/${session}/timeouts`, { script: 120000 });
  const commands = await call('POST', `/session/${session}/execute/async`, {
    script: `const [list, done] = arguments;
             (async () => {
               const out = {};
               for (const [key, cmd, args] of list) {
                 const t0 = performance.now();
                 try {
                   await window.__MOSSGROVE__.core.invoke(cmd, args);
                 } catch (err) {
                   done({ failed: key + ': ' + String(err && err.message || err) });
                   return;
                 }
                 out[key] = Math.round(performance.now() - t0);
               }
               done(out);
             })();`,
    args: [[
      ['cmd get_jobs', 'get_jobs', {}],
      ['cmd get_backup_history (all)', 'get_backup_history', { jobId: null, limit: null }],
      ['cmd get_backup_history (one job)', 'get_backup_history', { jobId: 'none', limit: 50 }],
      ['cmd get_health_summary', 'get_health_summary', {}],
    ]],
  });
  // A command that failed has no time to show: the round stops with its error.
  if (!commands || commands.failed) throw new Error('a command failed: ' + (commands ? commands.failed : 'no answer'));
  Object.assign(out, commands);
  console.log(JSON.stringify(out));
} finally {
  if (session) await call('DELETE', `/session/${session}`, undefined, 10000).catch(() => {});
  const left = descendants(driver.pid);
  if (driver.exitCode === null) {
    const exited = new Promise((r) => driver.once('exit', r));
    driver.kill('SIGTERM');
    await exited;
  }
  for (const pid of [programPid, ...left]) {
    if (pid && commandOf(pid) === binary) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }
}
