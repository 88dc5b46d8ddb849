// Input of a live session, as a user gives it: pointer moves on the controller's X display over
// the session view (XTest, as a mouse would) until the host's pointer moves (XQueryPointer on
// the host's display), through the whole path (page, bridge, dispatcher, orchestrator queue,
// control channel, host control loop, XTest). Prints the median and p99 of the latency.
// Two real velmars through a local rendezvous server, the host's on an X display of its own.
// Usage (under scripts/with-desktop.sh, DISPLAY set): VELMAR=build/velmar node bench/session_input.mjs [moves]
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { withDriver, run_in, withPair, readHostCard, acceptAgreement, windowShowing, connectFromHome } from '../web/e2e/velmar-driver.mjs';

const run = promisify(execFile);
const moves = Number(process.argv[2] ?? 200);
if (!process.env.VELMAR || !process.env.DISPLAY) throw new Error('VELMAR and DISPLAY must be set');
const probe = path.join(path.dirname(process.env.VELMAR), 'input_latency_probe');
const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const at = (v, q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];

await withPair(async ({ host, controller, hostDisplay }) => {
  await withDriver(host.env, async ({ session: hostSession }) => {
    await withDriver(controller.env, async ({ wd, session: controllerSession }) => {
      const h = await hostSession();
      const c = await controllerSession();
      for (const side of [h, c]) await acceptAgreement(side);
      const card = await readHostCard(h.js);
      await connectFromHome(wd, c, card.code, card.otp);
      await windowShowing(wd, c, '.remote-session-canvas.visible', 600);
      // Where the picture is on the controller's screen: the window's frame and the canvas in it.
      const frame = await wd('GET', `/session/${c.sid}/window/rect`);
      const box = await run_in(c.js, `const b = document.querySelector('.remote-session-canvas.visible').getBoundingClientRect();
        return { x: b.left, y: b.top, w: b.width, h: b.height };`);
      const point = (fx, fy) => [Math.round(frame.x + box.x + box.w * fx), Math.round(frame.y + box.y + box.h * fy)];
      const [x0, y0] = point(0.3, 0.3);
      const [x1, y1] = point(0.7, 0.7);
      const load0 = loadavg();
      const { stdout } = await run(probe, [process.env.DISPLAY, String(x0), String(y0), String(x1), String(y1), hostDisplay, String(moves)],
        { timeout: (moves + 10) * 2000 });
      const lines = stdout.trim().split('\n').filter((l) => l !== 'done');
      const ms = lines.filter((l) => l !== 'miss').map(Number).sort((a, b) => a - b);
      const missed = lines.length - ms.length;
      console.log(`session input bench: ${moves} pointer moves on the controller's display over the session view ` +
        `(${x0},${y0} <-> ${x1},${y1}) until the host's pointer moved; load average ${load0} -> ${loadavg()}`);
      if (ms.length === 0) throw new Error('the host pointer never moved');
      console.log(`  latency: median ${at(ms, 0.5).toFixed(1)} ms, p99 ${at(ms, 0.99).toFixed(1)} ms, best ${ms[0].toFixed(1)} ms, ` +
        `worst ${ms[ms.length - 1].toFixed(1)} ms; ${missed} of ${lines.length} moves never arrived within 1 s ` +
        `(targets: median <= 30 ms, p99 <= 80 ms)`);
    });
  });
});
