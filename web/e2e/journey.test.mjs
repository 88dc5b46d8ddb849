// Two real velmars through a local rendezvous server: the host's on an X display of its own that
// shows a moving picture, the controller's on DISPLAY, both driven by WebKitWebDriver. Needs
// DISPLAY and a session bus with the fake desktop (scripts/with-desktop.sh); VELMAR names the
// program, pellock sits beside it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  waitFor,
  run_in,
  withPair,
  withAgreedSides,
  readHostCard,
  windowShowing,
  closeSessionWindow,
  connectFromHome,
} from './velmar-driver.mjs';

const run = promisify(execFile);
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

test('two velmars: connect, live picture, pointer, approval, files, disconnect', { timeout: 200000 }, async () => {
  const velmar = process.env.VELMAR;
  assert.ok(velmar, 'VELMAR must name the program');
  assert.ok(process.env.DISPLAY, 'the controller needs DISPLAY');
  await withPair(async (pair) => {
    const { hostDisplay, host } = pair;
    const marker = `journey-marker-${process.pid}.txt`;
    await writeFile(path.join(host.dir, marker), 'marker');
    const pointer = async () => {
      const { stdout } = await run('xdotool', ['getmouselocation', '--shell'], {
        env: { ...process.env, DISPLAY: hostDisplay },
      });
      return { x: Number(stdout.match(/X=(\d+)/)[1]), y: Number(stdout.match(/Y=(\d+)/)[1]) };
    };

    await withAgreedSides(pair, async ({ wd, hostWd, h, c }) => {
      const hostCard = await readHostCard(h.js);

      // Typed as a person types: the fields are React's.
      const find = async (drv, sid, css) =>
        (await drv('POST', `/session/${sid}/element`, { using: 'css selector', value: css }))[ELEMENT];
      const type = async (sid, css, text) => {
        const el = await find(wd, sid, css);
        await wd('POST', `/session/${sid}/element/${el}/clear`, {});
        if (text) await wd('POST', `/session/${sid}/element/${el}/value`, { text });
      };
      const connect = (password) => connectFromHome(wd, c, hostCard.code, password, host);
      const mainHandle = await wd('GET', `/session/${c.sid}/window`);
      const sessionWindow = () => windowShowing(wd, c, '[data-view="session-window"]');
      const disconnect = async (handle) => {
        await closeSessionWindow(wd, c, handle);
        await wd('POST', `/session/${c.sid}/window`, { handle: mainHandle });
      };
      const hostIdle = () =>
        run_in(
          h.js,
          `const s = await invoke('get_remote_session_snapshot', { sessionId: null });
        return !s || s.phase === 'closed' || s.phase === 'failed';`,
        );

      // With the one-time password: the live picture and the pointer.
      await connect(hostCard.otp);
      let handle = await sessionWindow();
      const picture = await run_in(
        c.js,
        `
        // On failure: what the core has and what the frame address answers.
        try { await waitEl('.remote-session-canvas.visible'); } catch (e) {
          const s = await invoke('get_remote_session_snapshot', { sessionId: null });
          const r = await fetch('/frame/' + s?.sessionId, { headers: { 'X-After-Sequence': '0' } });
          throw new Error(JSON.stringify({ snapshot: s, frameStatus: r.status }));
        }
        const canvas = await waitEl('.remote-session-canvas.visible');
        const sample = () => canvas.toDataURL('image/png');
        const first = sample();
        for (const end = Date.now() + 10000; Date.now() < end;) {
          await new Promise((r) => setTimeout(r, 300));
          if (sample() !== first) return { changed: true, width: canvas.width, height: canvas.height };
        }
        return { changed: false, width: canvas.width, height: canvas.height };`,
      );
      assert.deepEqual(picture, { changed: true, width: 1920, height: 1080 });

      // The page takes the pointer once the host has said which display it shows and control is
      // allowed; on a busy machine that can follow the first picture.
      await waitFor(
        () =>
          run_in(
            c.js,
            `const s = await invoke('get_remote_session_snapshot', { sessionId: null });
          return typeof s?.currentDisplayId === 'number' && s.controlAllowed === true;`,
          ),
        'the session to take input',
      );
      const canvas = await find(wd, c.sid, '.remote-session-canvas.visible');
      const rect = await wd('GET', `/session/${c.sid}/element/${canvas}/rect`);
      const [dx, dy] = [-Math.round(rect.width / 4), -Math.round(rect.height / 4)];
      await wd('POST', `/session/${c.sid}/actions`, {
        actions: [
          {
            type: 'pointer',
            id: 'mouse',
            parameters: { pointerType: 'mouse' },
            actions: [
              { type: 'pointerMove', origin: { [ELEMENT]: canvas }, x: dx, y: dy, duration: 0 },
              { type: 'pointerDown', button: 0 },
              { type: 'pointerUp', button: 0 },
            ],
          },
        ],
      });
      // The picture fills the canvas box (1920×1080 into its own aspect).
      const want = { x: ((rect.width / 2 + dx) / rect.width) * 1920, y: ((rect.height / 2 + dy) / rect.height) * 1080 };
      const slack = (1920 / rect.width) * 2 + 2;
      const moved = await waitFor(
        async () => {
          const p = await pointer();
          return Math.abs(p.x - want.x) <= slack && Math.abs(p.y - want.y) <= slack ? p : null;
        },
        `the host pointer near ${JSON.stringify(want)}`,
        200,
      ).catch(async (e) => {
        throw new Error(`${e.message}, at ${JSON.stringify(await pointer())}`);
      });
      assert.ok(moved);

      // The files page lists the host's folder.
      await wd('POST', `/session/${c.sid}/window`, { handle: mainHandle });
      await run_in(
        c.js,
        `(await waitEl('.remote-nav-item', '文件中心')).click(); await waitEl('[data-view="files"]'); return 1;`,
      );
      await type(c.sid, 'input[aria-label="远程目录路径"]', `${host.dir}\uE007`);
      await run_in(
        c.js,
        `await waitEl('[data-pane="remote"] .remote-files-name', ${JSON.stringify(marker)}); return 1;`,
      );
      await run_in(
        c.js,
        `(await waitEl('.remote-nav-item', '远程控制')).click(); await waitEl('#remote-code'); return 1;`,
      );

      await wd('POST', `/session/${c.sid}/window`, { handle });
      await disconnect(handle);
      await waitFor(hostIdle, "the host's session to end", 400);

      // Without a password the host is asked: its person reads the card a while (past the time in
      // which a quiet connection counts as a lost peer) and lets the request in with a click; the
      // controller says it waits the whole time, its window open.
      await connect('');
      const approvalWindow = await windowShowing(hostWd, h, '.host-accept');
      const waiting = () =>
        run_in(
          c.js,
          `return [...document.querySelectorAll('.ant-message-notice')]
        .some((n) => n.textContent.includes('已发送远程协助请求，等待对方接收'));`,
        );
      for (const end = Date.now() + 15000; Date.now() < end; await sleep(1000)) {
        assert.equal(await waiting(), true, 'the controller says it waits');
        assert.equal(
          await run_in(h.js, `return document.querySelectorAll('.host-request-card').length;`),
          1,
          'the card stays up',
        );
      }
      const accept = await find(hostWd, h.sid, '.host-accept');
      await hostWd('POST', `/session/${h.sid}/element/${accept}/click`, {});
      handle = await sessionWindow();
      await run_in(c.js, `await waitEl('.remote-session-canvas.visible'); return 1;`);
      await run_in(h.js, `await waitEl('.host-disconnect'); return 1;`);

      // Disconnecting closes the window and empties the host's panel.
      await disconnect(handle);
      await run_in(
        h.js,
        `
        for (const end = Date.now() + 15000; Date.now() < end; await new Promise((r) => setTimeout(r, 100)))
          if (!document.querySelector('.host-user-row, .host-session-item, .host-request-card')) return 1;
        throw new Error('the host panel still shows a session');`,
      );
      assert.ok(approvalWindow);
    });
  });
});
