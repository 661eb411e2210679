// The page is served with the policy header, whose script hashes match the
// served files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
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

test('every page file carries the policy with the script hashes recomputed here', async () => {
  const mainJs = await (await fetch(`${host.origin}/main.js`)).text();
  const mainHash = hash(mainJs.replace(/\r/g, ''));
  const indexRes = await fetch(`${host.origin}/index.html`);
  const html = await indexRes.text();
  const pageHashes = inlineScripts(html).map(hash);
  const expected = (hashes) => BASE_POLICY.replace("script-src 'self'", ["script-src 'self'", ...hashes].join(' '));

  assert.equal(indexRes.headers.get('content-security-policy'), expected([mainHash, ...pageHashes]));
  assert.match(indexRes.headers.get('content-type'), /^text\/html/);
  for (const key of ['/main.js', '/styles.css']) {
    const res = await fetch(host.origin + key);
    assert.equal(res.status, 200, key);
    assert.equal(res.headers.get('content-security-policy'), expected([mainHash]), key);
  }
  assert.equal((await fetch(`${host.origin}/missing.js`)).status, 404);
});
