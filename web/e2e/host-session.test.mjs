// Two real velmars through a local rendezvous server, driven as their users drive them: the host
// card's one-time password for one session after the other, the files page's upload by clicks,
// 协作 switched off before a request is accepted and on again, and a host with two monitors (display switch,
// clipboard sync, the footer's accessible names). Needs DISPLAY and
// a session bus with the fake desktop (scripts/with-desktop.sh); VELMAR names the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import {
  waitFor,
  run_in,
  withPair,
  withAgreedSides,
  readHostCard,
  started,
  accessibleName,
  windowShowing,
  sessionWindow,
  closeSessionWindow,
  connectFromHome,
  webProcessesOf,
} from './velmar-driver.mjs';

const run = promisify(execFile);
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const clipboardScript = new URL('./x-clipboard.py', import.meta.url).pathname;
const hostClipboard = async (display) =>
  (
    await run('/usr/bin/python3', [clipboardScript, 'get'], {
      env: { ...process.env, DISPLAY: display },
      timeout: 10000,
    })
  ).stdout;

// Both velmars agreed to, and what a test does with them: typing, clicking, connecting, the
// session window, disconnecting.
async function withAgreedPair(body, { hostDisplaySetup } = {}) {
  assert.ok(process.env.VELMAR, 'VELMAR must name the program');
  assert.ok(process.env.DISPLAY, 'the controller needs DISPLAY');
  await withPair(async (pair) => {
    if (hostDisplaySetup) await hostDisplaySetup(pair.hostDisplay);
    await withAgreedSides(pair, async ({ wd, hostWd, h, c, velmars }) => {
      const find = async (drv, sid, css) =>
        (await drv('POST', `/session/${sid}/element`, { using: 'css selector', value: css }))[ELEMENT];
      const click = async (drv, sid, css) =>
        drv('POST', `/session/${sid}/element/${await find(drv, sid, css)}/click`, {});
      const mainHandle = await wd('GET', `/session/${c.sid}/window`);
      const hostMain = await hostWd('GET', `/session/${h.sid}/window`);
      const connect = async (code, password) => {
        await wd('POST', `/session/${c.sid}/window`, { handle: mainHandle });
        await connectFromHome(wd, c, code, password, pair.host);
      };
      const disconnect = async (handle) => {
        await closeSessionWindow(wd, c, handle);
        await wd('POST', `/session/${c.sid}/window`, { handle: mainHandle });
      };
      const hostSnapshot = async () => {
        await hostWd('POST', `/session/${h.sid}/window`, { handle: hostMain });
        return run_in(h.js, `return await invoke('get_remote_session_snapshot', { sessionId: null });`);
      };
      const hostIdle = async () => {
        const s = await hostSnapshot();
        return !s || ['closed', 'failed', 'idle'].includes(s.phase);
      };
      const controllerVelmar = async () => (await velmars())[0];
      await body({
        ...pair,
        h,
        c,
        wd,
        hostWd,
        find,
        click,
        connect,
        sessionWindow: () => sessionWindow(wd, c),
        disconnect,
        windowShowing,
        hostSnapshot,
        hostIdle,
        mainHandle,
        hostMain,
        controllerVelmar,
      });
    });
  });
}

test(
  'two velmars: the card shows a fresh code after each session; files upload by clicks; 协作 off keeps a later session view only until 协作 on',
  { timeout: 240000 },
  async () => {
    await withAgreedPair(async (t) => {
      const { h, c, wd, hostWd, host, controller } = t;
      const upload = `upload-${process.pid}.txt`;
      await writeFile(path.join(controller.dir, upload), 'uploaded by a click');

      // Session one with the code the card shows; its user goes to the files page at once, while
      // the session is still being set up.
      const card = await readHostCard(h.js);
      await t.connect(card.code, card.otp);
      await wd('POST', `/session/${c.sid}/window`, { handle: t.mainHandle });
      await run_in(
        c.js,
        `(await waitEl('.remote-nav-item', '文件中心')).click(); await waitEl('[data-view="files"]'); return 1;`,
      );
      let handle = await t.sessionWindow();

      // The files page: the local pane opens its default folder (the home folder here, which has
      // no Downloads), the remote pane lists the host's drives once it can and its typed folder
      // through 进入, and 上传 sends the selected file.
      await wd('POST', `/session/${c.sid}/window`, { handle: t.mainHandle });
      await run_in(
        c.js,
        `await waitText('.remote-files-options code', (x) => x === ${JSON.stringify(controller.dir)}); return 1;`,
      );
      await run_in(
        c.js,
        `await waitEl('[data-pane="local"] .remote-files-name', ${JSON.stringify(upload)}); return 1;`,
      );
      await run_in(c.js, `await waitText('[data-pane="remote"] .remote-files-path', (x) => x === '/'); return 1;`);
      // The field holds "/": one Backspace, then the folder, typed as a person types.
      const field = await t.find(wd, c.sid, 'input[aria-label="远程目录路径"]');
      await wd('POST', `/session/${c.sid}/element/${field}/value`, { text: `\uE003${host.dir}` });
      const enter = await run_in(
        c.js,
        `
      const b = [...document.querySelectorAll('[data-pane="remote"] .remote-files-toolbar button')].find((x) => x.textContent.includes('进入'));
      b.setAttribute('data-e2e', 'remote-enter');
      return !b.disabled;`,
      );
      assert.equal(enter, true);
      await t.click(wd, c.sid, '[data-e2e="remote-enter"]');
      await run_in(
        c.js,
        `await waitText('[data-pane="remote"] .remote-files-path', (x) => x === ${JSON.stringify(host.dir)}); return 1;`,
      );
      await run_in(
        c.js,
        `
      const row = (await waitEl('[data-pane="local"] .remote-files-name', ${JSON.stringify(upload)})).closest('.remote-files-entry');
      row.setAttribute('data-e2e', 'upload-row');
      return 1;`,
      );
      await t.click(wd, c.sid, '[data-e2e="upload-row"]');
      await run_in(
        c.js,
        `
      const b = (await waitEl('.remote-files-actions button', '上传'));
      b.setAttribute('data-e2e', 'upload-button');
      for (const end = Date.now() + 5000; b.disabled && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
      if (b.disabled) throw new Error('上传 stays disabled');
      return 1;`,
      );
      await t.click(wd, c.sid, '[data-e2e="upload-button"]');
      const task = await run_in(
        c.js,
        `
      const row = await waitEl('.remote-files-task', ${JSON.stringify(upload)});
      await waitText('.remote-files-task[data-status]:not([data-status="pending"])', () => true);
      return row.getAttribute('data-status') + ' ' + row.textContent;`,
      );
      assert.match(task, /^completed /);
      assert.equal(await readFile(path.join(host.dir, upload), 'utf8'), 'uploaded by a click');
      await run_in(
        c.js,
        `(await waitEl('.remote-nav-item', '远程控制')).click(); await waitEl('#remote-code'); return 1;`,
      );

      await t.disconnect(handle);
      await waitFor(t.hostIdle, "the host's first session to end", 400);

      // Session two: the card now shows the next code by itself, and that code lets the session in.
      await hostWd('POST', `/session/${h.sid}/window`, { handle: t.hostMain });
      const second = await run_in(
        h.js,
        `
      return (await waitText('[data-testid="one-time-password"]', (x) => /^\\d{6}$/.test(x.trim()) && x.trim() !== ${JSON.stringify(card.otp)})).trim();`,
      );
      assert.notEqual(second, card.otp);
      await t.connect(card.code, second);
      handle = await t.sessionWindow();
      await t.disconnect(handle);
      await waitFor(t.hostIdle, "the host's second session to end", 400);

      // 协作 off before a request is accepted: the session that follows gets no control.
      await t.connect(card.code, '');
      await t.windowShowing(hostWd, h, '.host-accept');
      await run_in(
        h.js,
        `
      (await waitEl('.host-toggle', '协作')).click();
      await waitEl('.ant-message, .ant-message-notice', '已切换为仅观看模式');
      (await waitEl('.host-accept', '接受')).click();
      return 1;`,
      );
      // The session stays, view only: the picture goes on and the controller's footer says so.
      handle = await t.sessionWindow();
      const mode = () => accessibleName(wd, c.sid, '.remote-session-footer .remote-session-mode');
      await waitFor(async () => (await mode()) === '权限: 仅观看', 'the controller to show view only', 400);
      await t.windowShowing(hostWd, h, '.host-toggle');
      const viewing = await waitFor(
        async () => {
          const s = await t.hostSnapshot();
          return s && s.role === 'host' && s.phase === 'connected' && s.controlAllowed === false ? s : null;
        },
        'the accepted session to be view only',
        400,
      );
      assert.equal(viewing.mode, 'view');
      // The core holds the switch: the accepted session's first DECISION (version 2) already kept
      // it to viewing; control was never granted, not even for a moment before a restriction.
      assert.equal(viewing.grantVersion, 2);
      // 协作 on gives control back to the same session.
      await t.windowShowing(hostWd, h, '.host-toggle');
      await run_in(
        h.js,
        `
      (await waitEl('.host-toggle', '协作')).click();
      await waitEl('.ant-message, .ant-message-notice', '已恢复键鼠协作模式');
      return 1;`,
      );
      await wd('POST', `/session/${c.sid}/window`, { handle });
      await waitFor(async () => (await mode()) === '权限: 允许控制', 'the controller to have control again', 400);
      const again = await t.hostSnapshot();
      assert.equal(again.sessionId, viewing.sessionId);
      assert.equal(again.controlAllowed, true);
      await t.disconnect(handle);
      await waitFor(t.hostIdle, "the host's third session to end", 400);
    });
  },
);

// A session window that goes without its page's stop still ends its session: once closed while
// its page does not take over the close (as in the window's first second), once when its web
// process dies. The core stops the session bound to the window; the host returns to idle.
test(
  'two velmars: a session window closed before its page intercepts, or whose page died, ends its session',
  { timeout: 240000 },
  async () => {
    await withAgreedPair(async (t) => {
      const { h, c, wd, hostWd } = t;
      const card = await readHostCard(h.js);
      const controllerSessions = () =>
        run_in(c.js, `return (await invoke('get_remote_session_snapshot', { sessionId: null })) ?? null;`);

      // Closed while its page does not intercept the close.
      await t.connect(card.code, card.otp);
      let handle = await t.sessionWindow();
      await waitFor(async () => !(await t.hostIdle()), 'the host to be in the session', 400);
      await wd('POST', `/session/${c.sid}/window`, { handle });
      await run_in(c.js, `await invoke('plugin:window|intercept_close', { value: false }); return 1;`);
      await wd('DELETE', `/session/${c.sid}/window`).catch(() => undefined);
      await waitFor(
        async () => !(await wd('GET', `/session/${c.sid}/window/handles`)).includes(handle),
        'the window to go',
        400,
      );
      await wd('POST', `/session/${c.sid}/window`, { handle: t.mainHandle });
      await waitFor(t.hostIdle, 'the host to return to idle after the window closed', 400);
      await waitFor(
        async () => {
          const s = await controllerSessions();
          return !s || ['closed', 'failed', 'idle'].includes(s.phase);
        },
        "the controller's session to end",
        400,
      );

      // The session window's web process dies: the youngest web process of the controller's velmar.
      await hostWd('POST', `/session/${h.sid}/window`, { handle: t.hostMain });
      const next = await run_in(
        h.js,
        `
      return (await waitText('[data-testid="one-time-password"]', (x) => /^\\d{6}$/.test(x.trim()) && x.trim() !== ${JSON.stringify(card.otp)})).trim();`,
      );
      await t.connect(card.code, next);
      handle = await t.sessionWindow();
      await waitFor(async () => !(await t.hostIdle()), 'the host to be in the second session', 400);
      const velmar = await t.controllerVelmar();
      const pages = await webProcessesOf(velmar);
      assert.ok(pages.length >= 2, `web processes: ${JSON.stringify(pages)}`);
      // The driver drops its session with the page; from here on the host is what is watched.
      process.kill(pages[pages.length - 1].pid, 'SIGKILL');
      await waitFor(t.hostIdle, 'the host to return to idle after the page died', 400);
      // The controller's velmar lives on without that window; it is ended here, the driver has no
      // session left to quit it through.
      assert.doesNotThrow(() => process.kill(velmar, 0));
      process.kill(velmar, 'SIGTERM');
    });
  },
);

test(
  'two velmars, a host with two monitors: the session lists both and a switch changes the picture; the footer reads out',
  { timeout: 180000 },
  async () => {
    // Two monitors on the host's 1920×1080 screen: A 1280×1080 on its output, B 640×480 beside it.
    const hostDisplaySetup = async (display) => {
      const env = { ...process.env, DISPLAY: display };
      const { stdout } = await run('xrandr', ['--query'], { env });
      const output = stdout.match(/^(\S+) connected/m)?.[1];
      assert.ok(output, stdout);
      await run('xrandr', ['--setmonitor', 'A', '1280/340x1080/290+0+0', output], { env });
      await run('xrandr', ['--setmonitor', 'B', '640/170x480/130+1280+0', 'none'], { env });
    };
    await withAgreedPair(
      async (t) => {
        const { c, h } = t;
        const card = await readHostCard(h.js);
        await t.connect(card.code, card.otp);
        const handle = await t.sessionWindow();
        const size = () =>
          run_in(c.js, `const cv = await waitEl('.remote-session-canvas.visible'); return cv.width + 'x' + cv.height;`);
        const before = await size();
        // The footer as assistive technology names it.
        const named = async (css) => accessibleName(t.wd, c.sid, `.remote-session-footer ${css}`);
        assert.equal(await named('.remote-session-mode'), '权限: 允许控制');
        assert.equal(await named('.remote-session-resolution'), `分辨率: ${before.replace('x', ' × ')}`);
        assert.match(await named('[aria-label^="连接路径"]'), /^(连接路径: (P2P 直连|中继连接)|连接路径 --)$/);
        assert.match(await named('[aria-label^="延迟"]'), /^延迟 (\d+ ms|--)$/);
        assert.match(await named('[aria-label^="帧率"]'), /^帧率: (\d+ FPS|-- FPS)$/);
        const listed = await run_in(
          c.js,
          `
      const tool = await waitEl('button[aria-label="选择显示器"]');
      if (getComputedStyle(tool).display === 'none') throw new Error('the display selector is hidden at ' + innerWidth + ' px');
      for (const end = Date.now() + 10000; tool.disabled && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
      tool.click();
      (await waitEl('.remote-session-display-popover .ant-select-selector, .remote-session-display-popover .ant-select')).dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
      await waitEl('.ant-select-item-option');
      return [...document.querySelectorAll('.ant-select-item-option')].map((o) => o.textContent);`,
        );
        assert.equal(listed.length, 2, JSON.stringify(listed));
        const after = await run_in(
          c.js,
          `
      const options = [...document.querySelectorAll('.ant-select-item-option')];
      const other = options.find((o) => !o.classList.contains('ant-select-item-option-selected')) ?? options[1];
      other.click();
      (await waitEl('.remote-session-display-popover button', '切换')).click();
      const cv = await waitEl('.remote-session-canvas.visible');
      const first = cv.width + 'x' + cv.height;
      for (const end = Date.now() + 20000; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
        const now = cv.width + 'x' + cv.height;
        if (now !== ${JSON.stringify(before)}) return now;
      }
      return first;`,
        );
        assert.notEqual(after, before, `the picture stays ${before}`);
        assert.deepEqual(new Set([before, after]), new Set(['1280x1080', '640x480']));

        // Clipboard sync: a text copied on the controller arrives on the host.
        const text = `剪贴板-${process.pid}`;
        const owner = started(
          '/usr/bin/python3',
          [clipboardScript, 'set', text],
          process.env,
          /READY/,
          'the clipboard owner',
        );
        try {
          await owner.line;
          await run_in(
            c.js,
            `
        const b = await waitEl('button[aria-label="同步本机剪贴板"]');
        if (getComputedStyle(b).display === 'none') throw new Error('clipboard sync is hidden');
        for (const end = Date.now() + 10000; b.disabled && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
        b.click();
        return 1;`,
          );
          await waitFor(async () => (await hostClipboard(t.hostDisplay)) === text, 'the text on the host', 300);
        } finally {
          await owner.stop();
        }
        await t.disconnect(handle);
      },
      { hostDisplaySetup },
    );
  },
);
