// The app's own path from the connect click on the controller's home page to the first host
// picture drawn in the session window, per phase: the session window's document started, its
// page loaded, the window bound to its session, the first frame asked for (the session view up
// and its frame path started), fetched, and drawn (shown).
// Two real velmars through a local rendezvous server, the host's on an X display of its own;
// a few connects one after the other, each stopped before the next. Times are the pages' own
// clocks (performance.timeOrigin + performance.now(), one machine), so WebDriver's polling
// does not count.
// Usage (under scripts/with-desktop.sh, DISPLAY set): VELMAR=build/velmar node bench/session_connect.mjs [connects]
import { loadavg, median } from './figures.mjs';
import { run_in, waitFor, withPair, withAgreedSides, readHostCard, windowShowing, closeSessionWindow, connectFromHome } from '../web/e2e/velmar-driver.mjs';

const connects = Number(process.argv[2] ?? 3);
if (!process.env.VELMAR || !process.env.DISPLAY) throw new Error('VELMAR and DISPLAY must be set');

// In the session window, once its first frame is drawn: the steps as epoch milliseconds.
const windowSteps = `
  const t = window.__corvaneFrameTimings;
  if (!t) throw new Error('the session window keeps no timings');
  let first = null;
  for (const end = Date.now() + 20000; !first && Date.now() < end;) {
    first = t.take()[0] ?? null;
    if (!first) await new Promise((r) => setTimeout(r, 20));
  }
  if (!first) throw new Error('no frame drawn within 20 s');
  const at = (ms) => performance.timeOrigin + ms;
  const nav = performance.getEntriesByType('navigation')[0];
  return { opened: at(0), loaded: at(nav ? nav.domContentLoadedEventEnd : 0), bound: t.marks.bound === undefined ? null : at(t.marks.bound),
    fetched: at(first.fetched), shown: at(first.shown), fetchStart: at(first.fetchStart) };`;

await withPair(async (pair) => {
  await withAgreedSides(pair, async ({ wd, hostWd, h, c }) => {
    const mainHandle = await wd('GET', `/session/${c.sid}/window`);
    const hostMain = await hostWd('GET', `/session/${h.sid}/window`);
    const phases = { 'session window opened': [], 'page loaded': [], 'bound to the session': [], 'first frame asked for': [],
      'first frame fetched': [], 'first frame drawn': [] };
    const totals = [];
    const card = await readHostCard(h.js);
    let otp = card.otp;
    console.log(`session connect bench: ${connects} connects, connect click -> first picture drawn; load average ${loadavg()}`);
    for (let i = 0; i < connects; i++) {
      await wd('POST', `/session/${c.sid}/window`, { handle: mainHandle });
      const clicked = await connectFromHome(wd, c, card.code, otp, pair.host);
      const handle = await windowShowing(wd, c, '[data-view="session-window"]', 600);
      const s = await run_in(c.js, windowSteps);
      const steps = [s.opened, s.loaded, s.bound ?? s.fetchStart, s.fetchStart, s.fetched, s.shown];
      let before = clicked;
      const names = Object.keys(phases);
      const line = steps.map((t, k) => {
        phases[names[k]].push(t - before);
        const text = `${names[k]} +${(t - before).toFixed(0)}`;
        before = t;
        return text;
      });
      totals.push(s.shown - clicked);
      console.log(`  connect ${i + 1}: ${(s.shown - clicked).toFixed(0)} ms (${line.join(', ')} ms)`);
      // Stopped as a user stops it; the host then shows its next one-time password.
      await closeSessionWindow(wd, c, handle);
      await hostWd('POST', `/session/${h.sid}/window`, { handle: hostMain });
      await waitFor(async () => {
        const snap = await run_in(h.js, `return await invoke('get_remote_session_snapshot', { sessionId: null });`);
        return !snap || ['closed', 'failed', 'idle'].includes(snap.phase);
      }, "the host's session to end", 400);
      const previous = otp;
      otp = await run_in(h.js, `return (await waitText('[data-testid="one-time-password"]',
        (x) => /^\\d{6}$/.test(x.trim()) && x.trim() !== ${JSON.stringify(previous)})).trim();`);
    }
    console.log(`median ${median(totals).toFixed(0)} ms (target <= 2000 ms: ${median(totals) <= 2000 ? 'met' : 'missed'}); ` +
      `median per phase, each from the step before it (the click first):`);
    for (const [k, v] of Object.entries(phases)) console.log(`  ${k.padEnd(24)} ${median(v).toFixed(0)} ms`);
    console.log(`load average ${loadavg()}`);
  });
});
