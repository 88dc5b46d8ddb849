// The built page from a loopback static server in Debian's Chromium (playwright-core), with a
// fake bridge in place of the shell.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFile, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const dist = process.env.VELMAR_WEB_DIST ?? new URL('../dist/', import.meta.url).pathname;
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
let server, browser, base, profile;

before(async () => {
  server = http.createServer(async (req, res) => {
    const p = path.normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '');
    try {
      const body = await readFile(path.join(dist, p || 'index.html'));
      res.writeHead(200, { 'content-type': types[path.extname(p || '.html')] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
  profile = await mkdtemp(path.join(tmpdir(), 'velmar-pw-'));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
});

after(async () => {
  await browser?.close();
  server?.close();
  if (profile) await rm(profile, { recursive: true, force: true });
});

test('main page: ready after its listeners, close dialog on the core event, quit through the command', async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.addInitScript({ path: new URL('./fake-bridge.js', import.meta.url).pathname });
  await page.goto(`${base}/index.html`);
  await page.getByTestId('main-frame').waitFor();
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === '(ready)'));
  assert.ok(await page.evaluate(() => window.__fake.calls.some((c) => c.cmd === 'is_autostart_launch')));

  // The updater is off in this build: the automatic check settles on "latest" without asking the shell.
  await page.getByRole('button', { name: '已是最新版本' }).waitFor();
  assert.ok(!(await page.evaluate(() => window.__fake.calls.some((c) => c.cmd.startsWith('plugin:updater')))));

  await page.evaluate(() => window.__fake.emit('app://close-requested', null));
  await page.getByTestId('close-dialog').waitFor();
  await page.getByRole('button', { name: '退出应用' }).click();
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'quit_application'));
  assert.deepEqual(errors, []);
  await page.close();
});
