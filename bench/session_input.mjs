// Input of a live session, as a user gives it: pointer moves on the controller's X display over
// the session view (XTest, as a mouse would) until the host's pointer moves (XQueryPointer on
// the host's display), through the whole path. Prints the median and p99 of the latency, then of
// each hop, from the trace points both velmars write (VELMAR_TRACE_POINTS, CLOCK_MONOTONIC, the
// probe's clock too) and the page's own times of each move:
//   X and the web view to the bridge: the move given on the controller's display until the
//     bridge has the page's send_remote_input (of it, in the page: the event to its animation
//     frame, that frame to the send);
//   bridge -> dispatcher (GTK thread to the runtime), dispatcher -> orchestrator (the session
//   table and the orchestrator's queue), orchestrator -> control loop (its queue), control loop
//   -> data channel send, the channel to the host (SCTP, DTLS, ICE on loopback), the host's
//   receive -> its control loop, the control loop -> injected (checks, XTest), injected -> the
//   host's pointer seen moved (the X server, the probe's 0.2 ms poll).
// Two real velmars through a local rendezvous server, the host's on an X display of its own.
// Usage (under scripts/with-desktop.sh, DISPLAY set): VELMAR=build/velmar node bench/session_input.mjs [moves]
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { loadavg, medianAndP99, quantile } from './figures.mjs';
import { run_in, withConnectedPair } from '../web/e2e/velmar-driver.mjs';

const run = promisify(execFile);
const moves = Number(process.argv[2] ?? 200);
if (!process.env.VELMAR || !process.env.DISPLAY) throw new Error('VELMAR and DISPLAY must be set');
const probe = path.join(path.dirname(process.env.VELMAR), 'input_latency_probe');
const figures = (v) => (v.length === 0 ? 'no samples' : `${medianAndP99(v, 2)} (${v.length})`);

// "name:detail ns" lines of one velmar, by name, each list in time order.
const tracePoints = (file) => {
  const by = new Map();
  let text = '';
  try { text = readFileSync(file, 'utf8'); } catch { return by; }
  for (const line of text.split('\n')) {
    const [name, ns] = line.split(' ');
    if (!ns) continue;
    if (!by.has(name)) by.set(name, []);
    by.get(name).push(Number(BigInt(ns) / 1000n) / 1000);  // ms
  }
  for (const v of by.values()) v.sort((a, b) => a - b);
  return by;
};
const firstFrom = (v = [], t) => v.find((x) => x >= t);
const lastUpTo = (v = [], t) => v.findLast((x) => x <= t);

await withConnectedPair(async ({ host, controller, hostDisplay, wd, c }) => {
  const traces = { host: host.env.VELMAR_TRACE_POINTS, controller: controller.env.VELMAR_TRACE_POINTS };  // set by withPair
  // Where the picture is on the controller's screen: the window's frame and the canvas in it.
  const frame = await wd('GET', `/session/${c.sid}/window/rect`);
  const box = await run_in(c.js, `const b = document.querySelector('.remote-session-canvas.visible').getBoundingClientRect();
    window.__corvaneFrameTimings.takeInputs();
    return { x: b.left, y: b.top, w: b.width, h: b.height };`);
  const point = (fx, fy) => [Math.round(frame.x + box.x + box.w * fx), Math.round(frame.y + box.y + box.h * fy)];
  const [x0, y0] = point(0.3, 0.3);
  const [x1, y1] = point(0.7, 0.7);
  const load0 = loadavg();
  const { stdout } = await run(probe, [process.env.DISPLAY, String(x0), String(y0), String(x1), String(y1), hostDisplay, String(moves)],
    { timeout: (moves + 10) * 2000 });
  const taken = await run_in(c.js, `return { origin: performance.timeOrigin, rows: window.__corvaneFrameTimings.takeInputs(),
    drawn: window.__corvaneFrameTimings.take() };`);
  // The page's times on the trace points' clock: its epoch times less the epoch's lead over
  // CLOCK_MONOTONIC (whole milliseconds, as the page's clock gives them).
  const lead = Date.now() - Number(process.hrtime.bigint() / 1000000n);
  const page = taken.rows.map((r) => Object.fromEntries(Object.entries(r).map(([k, v]) => [k, taken.origin + v - lead])));
  // How often the window's animation frames come while the picture plays: a move waits for the next one.
  const frames = await run_in(c.js, `const t = []; const until = performance.now() + 2000;
    await new Promise((ok) => (function tick(now) { t.push(now); if (now < until) requestAnimationFrame(tick); else ok(); })(performance.now()));
    return t.slice(1).map((x, k) => x - t[k]);`);
  const given = stdout.trim().split('\n').filter((l) => l !== 'done').map((l) => {
    const [ns, latency] = l.split(' ');
    return { t0: Number(BigInt(ns) / 1000n) / 1000, latency: latency === 'miss' ? null : Number(latency) };
  });
  const arrived = given.filter((g) => g.latency !== null);
  const ms = arrived.map((g) => g.latency);
  console.log(`session input bench: ${moves} pointer moves on the controller's display over the session view ` +
    `(${x0},${y0} <-> ${x1},${y1}) until the host's pointer moved; load average ${load0} -> ${loadavg()}`);
  if (ms.length === 0) throw new Error('the host pointer never moved');
  const sorted = [...ms].sort((a, b) => a - b);
  console.log(`  latency: median ${quantile(sorted, 0.5).toFixed(1)} ms, p99 ${quantile(sorted, 0.99).toFixed(1)} ms, best ${sorted[0].toFixed(1)} ms, ` +
    `worst ${sorted[sorted.length - 1].toFixed(1)} ms; ${given.length - arrived.length} of ${given.length} moves never arrived within 1 s ` +
    `(targets: median <= 30 ms, p99 <= 80 ms)`);

  // Each move's points: the first of each hop after the one before it, within the move.
  const C = tracePoints(traces.controller);
  const H = tracePoints(traces.host);
  const hops = ['X and the web view to the bridge', 'bridge -> dispatcher', 'dispatcher -> orchestrator', 'orchestrator -> control loop',
    'control loop -> data channel send', 'data channel to the host', "host's receive -> its control loop",
    'control loop -> injected (XTest)', "injected -> the host's pointer seen moved"];
  const per = hops.map(() => []);
  const toEvent = [], toBridge = [];
  let traced = 0;
  for (const g of arrived) {
    const end = g.t0 + g.latency;
    const row = page.find((r) => r.event >= g.t0 - 2 && r.event <= end);
    const bridge = firstFrom(C.get('bridge:send_remote_input'), g.t0);
    if (row && bridge !== undefined && bridge <= end) {
      toEvent.push(row.event - g.t0);
      toBridge.push(bridge - row.sent);
    }
    const t = [g.t0];
    t.push(firstFrom(C.get('bridge:send_remote_input'), g.t0));
    t.push(firstFrom(C.get('dispatch:send_remote_input'), t[1]));
    t.push(firstFrom(C.get('orchestrator:input'), t[2]));
    t.push(firstFrom(C.get('controller_loop:input'), t[3]));
    t.push(firstFrom(C.get('dc_send:text'), t[4]));
    const hostLoop = firstFrom(H.get('host_loop:input'), t[5]);
    t.push(lastUpTo(H.get('dc_received:text'), hostLoop));
    t.push(hostLoop);
    t.push(firstFrom(H.get('injected:input'), hostLoop));
    t.push(end);
    if (t.some((x) => x === undefined || x > end + 0.5) || t.some((x, k) => k > 0 && x < t[k - 1])) continue;
    traced++;
    for (let k = 0; k < hops.length; k++) per[k].push(t[k + 1] - t[k]);
  }
  console.log(`  per hop, ${traced} of ${arrived.length} moves traced end to end (trace points, one clock):`);
  hops.forEach((name, k) => console.log(`    ${name}: ${figures(per[k])}`));
  console.log(`  in the page (its own clock, ${page.length} moves): event -> its animation frame ${figures(page.map((r) => r.frame - r.event))}; ` +
    `frame -> send ${figures(page.map((r) => r.sent - r.frame))}; send -> the core's answer ${figures(page.map((r) => r.answered - r.sent))}`);
  console.log(`  across the two clocks (+-1 ms): the move given -> the page's pointer event ${figures(toEvent)}; ` +
    `the page's send -> the bridge ${figures(toBridge)}`);
  console.log(`  the session window's animation frames, 2 s while the picture plays: interval ${figures(frames)}; ` +
    `per picture drawn meanwhile (${taken.drawn[0]?.renderer ?? 'none'}): draw step ${figures(taken.drawn.map((f) => f.drawn - f.drawStart))}, ` +
    `its decode ${figures(taken.drawn.map((f) => f.decoded - f.drawStart))}`);
});
