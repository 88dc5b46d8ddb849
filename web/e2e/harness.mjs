// The built page from a loopback static server in Debian's Chromium (playwright-core), with the
// fake bridge in place of the shell. Pages share one context; each starts from the storage it asks for.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, afterEach, before } from 'node:test';
import { chromium } from 'playwright-core';
import { velmarVersion as readVelmarVersion } from '../velmar-version.mjs';

const dist = process.env.VELMAR_WEB_DIST ?? new URL('../dist/', import.meta.url).pathname;
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
const fakeBridge = new URL('./fake-bridge.js', import.meta.url).pathname;
// The fake core says velmar's own version, from its one home.
const velmarVersion = readVelmarVersion();

export async function startHarness() {
  const server = http.createServer(async (req, res) => {
    let p = path.normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '');
    if (!path.extname(p)) p = 'index.html'; // the page's own routes
    try {
      const body = await readFile(path.join(dist, p));
      res.writeHead(200, { 'content-type': types[path.extname(p)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  // One context for all pages: the script's compiled code is cached across them. Pages of one
  // test may share storage (like the windows of one app); each open starts from `storage`.
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1330, height: 830 } });
  let pages = [];
  let own = [];

  // setup: the fake's script; storage: localStorage items before the page loads; watch: a
  // function run at the document's start, before the page's own script.
  async function open({ path: route = '/index.html', setup = {}, storage = {}, clock = false, watch = null } = {}) {
    // The clock belongs to a context: a page with a stopped clock gets a context of its own.
    let ctx = context;
    if (clock) {
      ctx = await browser.newContext({ viewport: { width: 1330, height: 830 } });
      own.push(ctx);
    }
    const page = await ctx.newPage();
    pages.push(page);
    await page.emulateMedia({ colorScheme: 'light' });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    await page.addInitScript(
      ({ setup, storage, version }) => {
        window.__fakeSetup = setup;
        window.__velmarVersion = version;
        if (!sessionStorage.getItem('velmar-storage-set')) {
          localStorage.clear();
          sessionStorage.setItem('velmar-storage-set', '1');
        } else return;
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      },
      { setup, storage, version: velmarVersion },
    );
    await page.addInitScript({ path: fakeBridge });
    if (watch) await page.addInitScript(watch);
    // A stopped clock: page timers run only when a test moves it. The installed clock runs until
    // paused, so the pause lies well ahead of it (a loaded machine takes its time in between).
    if (clock) {
      await page.clock.install({ time: 1_700_000_000_000 });
      await page.clock.pauseAt(1_700_000_600_000);
    }
    await page.goto(base + route);
    page.errors = errors;
    return page;
  }

  // The pages of a finished test go away, so they cannot touch the next test's storage.
  async function closePages() {
    for (const p of pages) await p.close().catch(() => undefined);
    for (const c of own) await c.close().catch(() => undefined);
    pages = [];
    own = [];
  }

  async function close() {
    await context.close().catch(() => undefined);
    await browser.close();
    server.close();
  }
  return { open, close, closePages, base };
}

// A test file's harness: started before its first test, its pages closed after each test, and
// closed after the last. The object answers for the harness once it has started.
export function useHarness() {
  let h;
  before(async () => {
    h = await startHarness();
  });
  afterEach(async () => {
    await h?.closePages();
  });
  after(async () => {
    await h?.close();
  });
  return {
    open: (options) => h.open(options),
    closePages: () => h.closePages(),
    get base() {
      return h.base;
    },
  };
}

export const calls = (page, cmd) => page.evaluate((c) => window.__fake.named(c), cmd);
export const waitCall = (page, cmd, pred = '() => true') =>
  page.waitForFunction(([c, p]) => window.__fake.named(c).some(eval(p)), [cmd, pred]);
// Resolves once no dialog of the page is moving. A dialog zooms in from a point: while it does,
// a click aimed at one of its buttons can land where the button is not yet, and on a busy
// machine the zoom lasts long enough to take that click.
export const dialogsStill = (page) =>
  page.waitForFunction(() =>
    [...document.querySelectorAll('.ant-modal, .ant-modal-mask')].every(
      (el) =>
        !/-(appear|enter|leave)(-|\s|$)/.test(el.className) &&
        el.getAnimations().every((a) => a.playState !== 'running'),
    ),
  );
export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);

// A frame record as the core's frame source answers it: the payload, then the CVF1 trailer.
export function frameRecord(payload, sequence, width, height, rowStride) {
  const out = Buffer.alloc(payload.length + 24);
  Buffer.from(payload).copy(out, 0);
  const t = payload.length;
  out.write('CVF1', t, 'ascii');
  out.writeBigUInt64LE(BigInt(sequence), t + 4);
  out.writeUInt32LE(width, t + 12);
  out.writeUInt32LE(height, t + 16);
  out.writeUInt32LE(rowStride, t + 20);
  return out;
}
