// A connect that waits for the person at the host, and what the controller's person does
// meanwhile, with real velmars through a local rendezvous server: cancel it in its window or
// close that window, end another session, connect again, quit. Needs DISPLAY and a session bus
// with the fake desktop (scripts/with-desktop.sh); VELMAR names the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { promisify } from 'node:util';
import {
  appLog,
  cardsUp,
  closeSessionWindow,
  connectFromHome,
  readHostCard,
  run_in,
  searchWindows,
  sessionWindow,
  waitFor,
  withAgreedSides,
  windowShowing,
  withPair,
  withThreeVelmars,
} from './velmar-driver.mjs';

const run = promisify(execFile);
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const closeScript = new URL('./x-close.py', import.meta.url).pathname;
const WAITING = '已发送远程协助请求，等待对方接收';
const CANCELLED = '远程连接请求已取消';

const click = async (wd, side, css) => {
  const el = (await wd('POST', `/session/${side.sid}/element`, { using: 'css selector', value: css }))[ELEMENT];
  await wd('POST', `/session/${side.sid}/element/${el}/click`, {});
};
// Whether any window of the side shows a session.
const showsSession = async (wd, side) => {
  for (const handle of await wd('GET', `/session/${side.sid}/window/handles`)) {
    await wd('POST', `/session/${side.sid}/window`, { handle });
    if (await run_in(side.js, `return !!document.querySelector('[data-view="session-window"]');`)) return true;
  }
  return false;
};
const toasts = (c) =>
  run_in(c.js, `return [...document.querySelectorAll('.ant-message-notice')].map((n) => n.textContent);`);
// Waits for pred, giving the milliseconds it took from `since`.
const msUntil = async (since, pred, what) => {
  await waitFor(pred, what, 400);
  return Date.now() - since;
};
const hostIdle = async (wd, side, mainHandle) => {
  await wd('POST', `/session/${side.sid}/window`, { handle: mainHandle });
  const s = await run_in(side.js, `return await invoke('get_remote_session_snapshot', { sessionId: null });`);
  return !s || ['closed', 'failed', 'idle'].includes(s.phase);
};

// Two velmars, the controller's request for approval waiting at the host, its card up.
const withWaitingRequest = (body) =>
  withPair(
    async (pair) => {
      await withAgreedSides(pair, async (sides) => {
        const { wd, hostWd, h, c } = sides;
        const card = await readHostCard(h.js);
        const mainHandle = await wd('GET', `/session/${c.sid}/window`);
        const hostMain = await hostWd('GET', `/session/${h.sid}/window`);
        await connectFromHome(wd, c, card.code, '', pair.host);
        await waitFor(async () => (await cardsUp(hostWd, h)) === 1, "the host's card", 600);
        await body({ ...pair, ...sides, mainHandle, hostMain });
      });
    },
    { still: true },
  );

test(
  'three velmars: ending session 1 while host 2 has its card up is not queued; the card cancelled; a new connect at once',
  { timeout: 300000 },
  async () => {
    assert.ok(process.env.VELMAR, 'VELMAR must name the program');
    await withThreeVelmars(async ({ pair, wd, hostWd, h, c, third }) => {
      const { home: second, wd: h2Wd, side: h2 } = third;
      const card1 = await readHostCard(h.js);
      const card2 = await readHostCard(h2.js);
      const mainHandle = await wd('GET', `/session/${c.sid}/window`);
      const h1Main = await hostWd('GET', `/session/${h.sid}/window`);
      const h2Main = await h2Wd('GET', `/session/${h2.sid}/window`);

      // Session 1, with host 1's one-time password; then a request to host 2, its card up.
      await connectFromHome(wd, c, card1.code, card1.otp, pair.host);
      const first = await sessionWindow(wd, c, 600);
      await wd('POST', `/session/${c.sid}/window`, { handle: mainHandle });
      await connectFromHome(wd, c, card2.code, '', second);
      await waitFor(async () => (await cardsUp(h2Wd, h2)) === 1, "host 2's card", 600);

      // 确认断开 of session 1: its window closes and host 1 ends at once, the card still up.
      const disconnected = Date.now();
      await closeSessionWindow(wd, c, first);
      const windowMs = Date.now() - disconnected;
      const hostMs = await msUntil(disconnected, () => hostIdle(hostWd, h, h1Main), "host 1's session to end");
      assert.equal(await cardsUp(h2Wd, h2), 1, "host 2's card went with session 1");
      console.log(`确认断开: window closed after ${windowMs} ms, host 1 idle after ${hostMs} ms`);

      // 取消连接 in the pending window: the window goes, host 2's card goes, the home page
      // says it was cancelled instead of waiting.
      const pending = await windowShowing(wd, c, '.remote-session-pending-shell');
      const cancelled = Date.now();
      await click(wd, c, '.remote-session-cancel');
      const pendingMs = await msUntil(
        cancelled,
        async () => !(await wd('GET', `/session/${c.sid}/window/handles`)).includes(pending),
        'the pending window to close',
      );
      const cardMs = await msUntil(cancelled, async () => (await cardsUp(h2Wd, h2)) === 0, "host 2's card to go");
      console.log(`取消连接: window closed after ${pendingMs} ms, host 2's card gone after ${cardMs} ms`);
      await wd('POST', `/session/${c.sid}/window`, { handle: mainHandle });
      await waitFor(async () => (await toasts(c)).some((t) => t.includes(CANCELLED)), 'the cancelled text');
      // The waiting toast fades out beside the new one (it leaves no sooner than 600 ms after
      // it opened): it goes, rather than being gone already.
      await waitFor(async () => !(await toasts(c)).some((t) => t.includes(WAITING)), 'the waiting text to go');
      assert.ok(await hostIdle(h2Wd, h2, h2Main), 'host 2 runs a session');

      // A new connect right after is not queued behind anything: host 1's picture.
      const again = await readHostCard(h.js);
      await wd('POST', `/session/${c.sid}/window`, { handle: mainHandle });
      await connectFromHome(wd, c, again.code, again.otp, pair.host);
      await closeSessionWindow(wd, c, await sessionWindow(wd, c, 600));
    });
  },
);

test(
  'two velmars: the pending window closed as a window manager closes it ends the request; a late 接受 starts nothing',
  { timeout: 240000 },
  async () => {
    assert.ok(process.env.VELMAR, 'VELMAR must name the program');
    await withWaitingRequest(async ({ wd, hostWd, h, c, mainHandle, hostMain, velmars }) => {
      const [request] = await run_in(h.js, `return await invoke('get_connection_approval_requests');`);
      const pending = await windowShowing(wd, c, '.remote-session-pending-shell');

      // The close a window manager sends for its close button or Alt+F4.
      // Only this controller's: test files beside this one show pending windows on the display too.
      const [pid] = await velmars();
      const xids = await searchWindows([
        '--all',
        '--onlyvisible',
        '--pid',
        String(pid),
        '--name',
        'Corvane - 正在连接',
      ]);
      // The pattern is a regular expression: the name is compared whole.
      const named = async (xid) =>
        (await run('xdotool', ['getwindowname', xid])).stdout.trim() === 'Corvane - 正在连接';
      const [xid] = (await Promise.all(xids.map(async (x) => ((await named(x)) ? x : null)))).filter(Boolean);
      assert.ok(xid, 'the pending window on the display');
      const closed = Date.now();
      await run('/usr/bin/python3', [closeScript, xid]);
      const windowMs = await msUntil(
        closed,
        async () => !(await wd('GET', `/session/${c.sid}/window/handles`)).includes(pending),
        'the pending window to close',
      );
      const cardMs = await msUntil(closed, async () => (await cardsUp(hostWd, h)) === 0, "the host's card to go");
      console.log(`window close: window closed after ${windowMs} ms, the host's card gone after ${cardMs} ms`);
      await wd('POST', `/session/${c.sid}/window`, { handle: mainHandle });
      await waitFor(async () => (await toasts(c)).some((t) => t.includes(CANCELLED)), 'the cancelled text');

      // 接受 for the request that ended: refused, and nothing starts on either side.
      await cardsUp(hostWd, h);
      const late = await run_in(
        h.js,
        `try { await invoke('respond_connection_approval', { sessionId: ${JSON.stringify(request.sessionId)}, approved: true });
              return 'accepted'; } catch (e) { return e.message ?? String(e); }`,
      );
      assert.notEqual(late, 'accepted');
      assert.ok(await hostIdle(hostWd, h, hostMain), 'the host runs a session');
      assert.equal(await showsSession(wd, c), false, 'the controller shows a session');
    });
  },
);

test(
  'two velmars: quitting the controller while its request waits tells the host at once',
  { timeout: 240000 },
  async () => {
    assert.ok(process.env.VELMAR, 'VELMAR must name the program');
    await withWaitingRequest(async ({ wd, hostWd, h, c, host }) => {
      await windowShowing(wd, c, '[data-testid="device-code"]');
      // 关闭, then 退出程序 in the dialog it asks.
      await click(wd, c, 'button[aria-label="关闭"]');
      // The answer may not make it back before the process is gone.
      await run_in(c.js, `(await waitEl('.remote-close-dialog button', '退出程序')).click(); return 1;`).catch(
        () => undefined,
      );
      const quit = Date.now();
      const cardMs = await msUntil(quit, async () => (await cardsUp(hostWd, h)) === 0, "the host's card to go");
      console.log(`quit: the host's card gone after ${cardMs} ms`);
      // Told by the controller's CLOSE, not by the silence limit.
      const log = await readFile(appLog(host.dir), 'utf8');
      assert.match(log, /远端信令发送 CLOSE: reason=client_handle_dropped/);
    });
  },
);
