// Two real velmars through a local rendezvous server (as in journey.test.mjs), each on an X
// display of its own without a window manager, driven by WebKitWebDriver, with the windows
// closed and clicked from outside as a user does (a window manager's close message, xdotool).
// Needs DISPLAY and a session bus with the fake desktop (scripts/with-desktop.sh); VELMAR names
// the program, pellock and wm_close sit beside it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import {
  connectFromHome,
  readHostCard,
  run_in,
  screenshot,
  searchWindows,
  sessionWindow,
  startXvfb,
  waitFor,
  windowShowing,
  withAgreedSides,
  withPair,
} from './velmar-driver.mjs';

const run = promisify(execFile);
const wmClose = () => path.join(path.dirname(process.env.VELMAR), 'wm_close');
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Both sides agreed and the controller's connect made, with the card's one-time password or with
// none (the host is asked); body gets the drivers, sessions and helpers. The controller gets a
// display of its own, so that its windows can be found by title.
async function withSession({ hostScreen, password }, body) {
  const controllerX = startXvfb();
  try {
    const controllerDisplay = `:${(await controllerX.line)[1]}`;
    await withPair(
      async (pair) => {
        const { hostDisplay, host, controller } = pair;
        controller.env.DISPLAY = controllerDisplay;
        await withAgreedSides(pair, async ({ h, c, wd, hostWd }) => {
          const card = await readHostCard(h.js);
          const mainHandle = await wd('GET', `/session/${c.sid}/window`);
          await connectFromHome(wd, c, card.code, password === 'otp' ? card.otp : '', host);
          const xHost = (...args) =>
            run('xdotool', args, { env: { ...process.env, DISPLAY: hostDisplay } }).then((r) => r.stdout.trim());
          await body({
            hostDisplay,
            controllerDisplay,
            hostScreen,
            h,
            c,
            wd,
            hostWd,
            mainHandle,
            xHost,
          });
        });
      },
      { hostScreen },
    );
  } finally {
    await controllerX.stop();
  }
}

// For a person to look at (VELMAR_SCREENSHOTS names a folder); never compared.
const screenshotAt = (display, W, H, what) => screenshot(display, `${what}-${W}x${H}`, `${W}x${H}`);

// The window is its panel: as wide, and as high as the panel's content (the height fitting
// follows the scroll height, which leaves out the panel's 1 px borders).
const fits = (g) =>
  g.size.width === g.panel.width && g.size.height <= g.panel.height && g.size.height >= g.panel.height - 2;

// The approval window's frame, its panel and the monitor's work area, with the centre of the
// element css on the screen when css is given.
const approvalGeometry = (h, css) =>
  run_in(
    h.js,
    `
  const pos = await invoke('plugin:window|outer_position');
  const size = await invoke('plugin:window|outer_size');
  const monitor = await invoke('plugin:window|current_monitor');
  const panel = document.querySelector('.host-dock-widget')?.getBoundingClientRect();
  const b = ${css ? `(await waitEl(${JSON.stringify(css)})).getBoundingClientRect()` : 'null'};
  return { pos, size, workArea: monitor && monitor.workArea, scale: monitor && monitor.scaleFactor,
    panel: panel && { width: Math.round(panel.width), height: Math.round(panel.height) },
    button: b && { x: Math.round(pos.x + b.left + b.width / 2), y: Math.round(pos.y + b.top + b.height / 2) } };`,
  );

// Placed and fitted: the window is its panel and rests at the work area's lower right corner.
// It gets there in steps (shown at 350 × 520, then its size, then its position), so a frame read
// between two steps has the new size at the old place; a click aimed by that frame misses.
const atRest = (g) => {
  if (!g.panel || !g.workArea || !fits(g)) return false;
  const m = Math.round(16 * (g.scale || 1));
  const { position: wp, size: ws } = g.workArea;
  return g.pos.x + g.size.width === wp.x + ws.width - m && g.pos.y + g.size.height === wp.y + ws.height - m;
};
const waitAtRest = (h, css, what) => {
  let last = null;
  return waitFor(
    async () => {
      last = await approvalGeometry(h, css);
      return atRest(last) ? last : null;
    },
    what,
    200,
  ).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(last)}`);
  });
};

const hostSnapshot = (h) =>
  run_in(h.js, `const s = await invoke('get_remote_session_snapshot', { sessionId: null }); return s && s.phase;`);

test(
  'closing main through the window manager leaves a session window and its session alone',
  { timeout: 200000 },
  async () => {
    await withSession({ password: 'otp' }, async ({ c, h, wd, mainHandle, controllerDisplay }) => {
      const sessionHandle = await sessionWindow(wd, c);
      await waitFor(async () => (await hostSnapshot(h)) === 'connected', 'the host session', 400);
      await wd('POST', `/session/${c.sid}/window`, { handle: mainHandle });

      const main = await searchWindows(['--onlyvisible', '--name', '^Corvane$'], controllerDisplay);
      assert.equal(main.length, 1, `visible windows titled Corvane: ${main}`);
      await run(wmClose(), [main[0]], { env: { ...process.env, DISPLAY: controllerDisplay } });
      await run_in(c.js, `await waitEl('[data-testid="close-dialog"]'); return 1;`);
      await pause(2000);
      assert.ok(
        (await wd('GET', `/session/${c.sid}/window/handles`)).includes(sessionHandle),
        'the session window was closed',
      );
      assert.equal(await hostSnapshot(h), 'connected');
      await wd('POST', `/session/${c.sid}/window`, { handle: sessionHandle });
      assert.equal(await run_in(c.js, `return !!document.querySelector('.remote-session-canvas.visible');`), true);

      // The session window's own close still stops its session and closes it.
      const sessionX = await searchWindows(['--onlyvisible', '--name', '^Corvane - '], controllerDisplay);
      assert.equal(sessionX.length, 1);
      await run(wmClose(), [sessionX[0]], { env: { ...process.env, DISPLAY: controllerDisplay } });
      await waitFor(
        async () => !(await wd('GET', `/session/${c.sid}/window/handles`)).includes(sessionHandle),
        'the session window to close',
        400,
      );
      await waitFor(
        async () => ['closed', 'failed', null].includes(await hostSnapshot(h)),
        "the host's session to end",
        400,
      );
    });
  },
);

for (const hostScreen of ['1920x1080x24', '1280x720x24']) {
  test(
    `at ${hostScreen} the approval window sits inside the screen, covers only its panel, and 接受 takes a real click`,
    {
      timeout: 200000,
    },
    async () => {
      const [W, H] = hostScreen.split('x').map(Number);
      await withSession({ hostScreen, password: '' }, async ({ h, c, hostWd, wd, xHost, hostDisplay }) => {
        await windowShowing(hostWd, h, '.host-accept');
        // Once placed and fitted: the window's frame, the panel and the button on the screen.
        const geometry = await waitAtRest(h, '.host-accept', 'the window to fit its panel at its corner');
        const { pos, size, button } = geometry;
        assert.ok(
          pos.x >= 0 && pos.y >= 0 && pos.x + size.width <= W && pos.y + size.height <= H,
          JSON.stringify(geometry),
        );
        assert.ok(button.x > 0 && button.x < W && button.y > 0 && button.y < H, JSON.stringify(geometry));
        await screenshotAt(hostDisplay, W, H, 'approval');

        await xHost('mousemove', String(button.x), String(button.y));
        await xHost('click', '1');
        // The click answered the request (had it missed, the host would refuse after 60 s).
        await waitFor(
          () => run_in(h.js, `return !document.querySelector('.host-accept');`),
          `the click at ${button.x},${button.y} to answer the request`,
          200,
        );
        await sessionWindow(wd, c);
        await waitFor(async () => (await hostSnapshot(h)) === 'connected', 'the host session', 400);

        // The host dock with the session: still nothing but its panel, inside the screen.
        const dock = await waitAtRest(h, '.host-disconnect', 'the dock to fit its panel at its corner');
        assert.ok(
          dock.pos.x >= 0 && dock.pos.y >= 0 && dock.pos.x + dock.size.width <= W && dock.pos.y + dock.size.height <= H,
          JSON.stringify(dock),
        );
        await screenshotAt(hostDisplay, W, H, 'dock');
      });
    },
  );
}

test('a drag on the approval window header with the real pointer moves the window', { timeout: 200000 }, async () => {
  await withSession({ password: '' }, async ({ h, hostWd, xHost, hostDisplay }) => {
    await windowShowing(hostWd, h, '.host-accept');
    const before = await waitAtRest(h, '.host-dock-header .host-grip', 'the window to fit its panel at its corner');
    await screenshot(hostDisplay, 1920, 1080, 'approval-before-drag');
    // The pointer rests on the header first (its hint shows), then presses.
    await xHost('mousemove', String(before.button.x), String(before.button.y));
    await pause(600);
    await screenshot(hostDisplay, 1920, 1080, 'approval-hover-header');
    await xHost('mousedown', '1');
    // At a hand's pace, released as soon as it arrives: 240 px left and 180 px up.
    await pause(100);
    for (let i = 1; i <= 6; i++)
      await xHost('mousemove', String(before.button.x - 40 * i), String(before.button.y - 30 * i));
    await xHost('mouseup', '1');
    const after = await waitFor(
      async () => {
        const g = await approvalGeometry(h);
        return g.pos.x !== before.pos.x || g.pos.y !== before.pos.y ? g : null;
      },
      'the window to move',
      100,
    ).catch(() => null);
    await screenshot(hostDisplay, 1920, 1080, 'approval-after-drag');
    assert.ok(after, `the window stayed at ${JSON.stringify(before.pos)}`);
    await pause(500);
    const settled = await approvalGeometry(h);
    assert.ok(
      Math.abs(settled.pos.x - (before.pos.x - 240)) <= 2 && Math.abs(settled.pos.y - (before.pos.y - 180)) <= 2,
      `moved from ${JSON.stringify(before.pos)} to ${JSON.stringify(settled.pos)}`,
    );
  });
});
