// The page is served with the policy header, whose script hashes match the
// served files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { startHost } from './host.mjs';

const BASE_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost; img-src 'self' data:";

let host;
before(async () => {
  host = await startHost();
});
after(async () => {
  await host?.stop();
});

const hash = (text) => `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;

function inlineScripts(html) {
  const out = [];
  const re = /<script([^>]*)>([\s\S]*?)<\/script>/gi;
  for (const m of html.matchAll(re)) if (!/\ssrc\s*=/i.test(m[1])) out.push(m[2]);
  return out;
}

// Every module of the page, in name order, as the build packs them.
const modules = readdirSync(fileURLToPath(new URL('../../ui/', import.meta.url)))
  .filter((name) => name.endsWith('.js')).sort().map((name) => '/' + name);

test('every page file carries the policy with the script hashes recomputed here', async () => {
  assert.ok(modules.includes('/main.js') && modules.length > 1);
  const scriptHashes = [];
  for (const key of modules) {
    const res = await fetch(host.origin + key);
    assert.equal(res.status, 200, key);
    assert.match(res.headers.get('content-type'), /^text\/javascript/, key);
    scriptHashes.push(hash((await res.text()).replace(/\r/g, '')));
  }
  const indexRes = await fetch(`${host.origin}/index.html`);
  const html = await indexRes.text();
  const pageHashes = inlineScripts(html).map(hash);
  const expected = (hashes) => BASE_POLICY.replace("script-src 'self'", ["script-src 'self'", ...hashes].join(' '));

  assert.equal(indexRes.headers.get('content-security-policy'), expected([...scriptHashes, ...pageHashes]));
  assert.match(indexRes.headers.get('content-type'), /^text\/html/);
  for (const key of [...modules, '/styles.css']) {
    const res = await fetch(host.origin + key);
    assert.equal(res.status, 200, key);
    assert.equal(res.headers.get('content-security-policy'), expected(scriptHashes), key);
  }
  // Only the page's scripts are served, not the file that makes ui/ modules for Node.
  assert.equal((await fetch(`${host.origin}/package.json`)).status, 404);
  assert.equal((await fetch(`${host.origin}/missing.js`)).status, 404);
});
