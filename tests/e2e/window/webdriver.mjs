// What the window tests and the start benchmark share to drive the real
// window: a free loopback port for WebKitWebDriver, its JSON wire calls,
// polling, and finding the program the driver started.
import { readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:net';

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Polls `probe` until it gives a truthy value; the deadlines are generous
// because the program may run under the sanitizers on a busy machine.
export async function waitFor(what, probe, deadlineMs = 120000, everyMs = 100) {
  const end = Date.now() + deadlineMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

// A caller of the driver listening at `base`: call(method, path, body) gives
// the answer's `value` or throws with the driver's error.
export function driverCall(base) {
  return async function call(method, path, body, timeoutMs = 60000) {
    const res = await fetch(base + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json)}`);
    return json.value;
  };
}

// The page-side script that runs one command through the bridge and answers
// { ok } or { error, type } to WebDriver's callback.
export const INVOKE_SCRIPT = `const [cmd, args, done] = arguments;
  window.__MOSSGROVE__.core.invoke(cmd, args).then(
    (ok) => done({ ok }),
    (error) => done({ error, type: typeof error }));`;

// The processes below `pid` (the program the driver started among them).
export function descendants(pid) {
  const out = [];
  const walk = (p) => {
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${p}/task`);
    } catch {
      return;
    }
    for (const t of tasks) {
      let children = '';
      try {
        children = readFileSync(`/proc/${p}/task/${t}/children`, 'utf8');
      } catch {
        continue;
      }
      for (const c of children.split(' ').filter(Boolean).map(Number)) {
        out.push(c);
        walk(c);
      }
    }
  };
  walk(pid);
  return out;
}

// The program a process runs ('' once it is gone).
export function commandOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0];
  } catch {
    return '';
  }
}

// The processes whose environment has HOME set to `home`: a test gives the
// driver a home folder of its own, and the program and the web engine's
// processes it starts inherit it. A process that has ended (a zombie) shows
// no environment and is not counted.
export function processesWithHome(home) {
  const wanted = `HOME=${home}`;
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    let environ;
    try {
      environ = readFileSync(`/proc/${entry}/environ`, 'latin1');
    } catch {
      continue; // gone meanwhile
    }
    if (environ.split('\0').includes(wanted)) found.push(Number(entry));
  }
  return found;
}

// Ends every process living in `home` and waits until none is left, so that
// none writes into the folder after it is removed (the web engine's processes
// of a killed program outlive it for a moment, and a new one may be starting).
export async function endProcessesWithHome(home, deadlineMs = 60000) {
  await waitFor(`the processes living in ${home} to end`, () => {
    const left = processesWithHome(home);
    for (const pid of left) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // ended meanwhile
      }
    }
    return left.length === 0;
  }, deadlineMs, 50);
}
