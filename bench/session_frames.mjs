// Frames of a live session in the session window: per stored frame the session view's own
// fetch through the frame address, JPEG decode and draw (median, p99) and how many of the
// store's frames it drew, beside the transport of the same frames as Base64 through the bridge,
// and the CPU of the processes that ran meanwhile. Two real velmars through a
// local rendezvous server, the host's on an X display of its own at 1920×1080.
// Usage (under scripts/with-desktop.sh, DISPLAY set): VELMAR=build/velmar node bench/session_frames.mjs [seconds]
import { readFileSync, readdirSync } from 'node:fs';
import { loadavg, medianAndP99 } from './figures.mjs';
import { inPage, withConnectedPair } from '../web/e2e/velmar-driver.mjs';

const seconds = Number(process.argv[2] ?? 10);
const velmar = process.env.VELMAR;
if (!velmar || !process.env.DISPLAY) throw new Error('VELMAR and DISPLAY must be set');

// The product's own picture path in the session window: the session view records when each
// drawn frame was fetched, decoded, drawn and next shown; the bench clears that record, lets the
// view run for the given time and reads it.
const ownPath = inPage(`
  const t = window.__corvaneFrameTimings;
  if (!t) throw new Error('the session window keeps no frame timings');
  t.take();
  await new Promise((r) => setTimeout(r, ${seconds * 1000}));
  return t.take();`);

// The same frames as Base64 through the bridge: transport only (the call and the text to
// bytes), while the view keeps drawing through the frame address.
const base64Transport = inPage(`
  const s = await invoke('get_remote_session_snapshot', { sessionId: null });
  const fromBase64 = (t) => { const raw = atob(t); const out = new Uint8Array(raw.length); for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i); return out; };
  const rows = [];
  let after = 0, first = null, last = null;
  const end = performance.now() + ${seconds * 1000};
  while (performance.now() < end) {
    const t0 = performance.now();
    const r = await invoke('take_remote_video_frame', { sessionId: s.sessionId, afterSequence: after });
    const bytes = typeof r === 'string' ? fromBase64(r) : new Uint8Array(0);
    const t1 = performance.now();
    if (bytes.byteLength < 24) { await new Promise((r) => setTimeout(r, 5)); continue; }
    const sequence = Number(new DataView(bytes.buffer, bytes.byteLength - 24, 24).getBigUint64(4, true));
    rows.push({ fetch: t1 - t0, bytes: bytes.byteLength });
    if (first === null) first = sequence;
    last = sequence;
    after = sequence;
  }
  return { rows, stored: last === null ? 0 : last - first + 1 };`);

const stat = (values) => medianAndP99(values, 1, 'no frames');

// CPU seconds of this machine's processes that belong to either velmar (by their HOME), and of
// the X servers and the pattern, so that the figures say what ran beside the page.
function cpuTimes(homes) {
  const out = new Map();
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const ticks = Number(f[11]) + Number(f[12]);
      const env = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      const side = Object.entries(homes).find(([, dir]) => env.includes(`HOME=${dir}`))?.[0];
      const name = side ? `${side} ${comm}` : ['Xvfb', 'pellock'].includes(comm) ? comm : null;
      if (name) out.set(`${name} ${pid}`, ticks);
    } catch { /* gone or not ours */ }
  }
  return out;
}
const cpuReport = (before, after, ms) => {
  const per = new Map();
  for (const [key, ticks] of after) {
    const name = key.slice(0, key.lastIndexOf(' '));
    per.set(name, (per.get(name) ?? 0) + ticks - (before.get(key) ?? 0));
  }
  return [...per].filter(([, t]) => t > 0).sort((a, b) => b[1] - a[1])
    .map(([n, t]) => `${n} ${((t * 10) / ms * 100).toFixed(0)}%`).join(', ');
};

await withConnectedPair(async ({ host, controller, wd, c }) => {
  // The scripts below run for the whole measured time.
  await wd('POST', `/session/${c.sid}/timeouts`, { script: (seconds + 120) * 1000 });
  const homes = { host: host.dir, controller: controller.dir };
  const ms = seconds * 1000;
  const cpu0 = cpuTimes(homes);
  const load0 = loadavg();
  const own = await c.js(ownPath);
  const cpu1 = cpuTimes(homes);
  if (!own?.ok) throw new Error(JSON.stringify(own).slice(0, 500));
  const rows = own.ok;
  const stored = rows.length === 0 ? 0 : rows[rows.length - 1].sequence - rows[0].sequence + 1;
  console.log(`frame address, the session view's own path: ${rows.length} of ${stored} stored frames drawn in ${seconds} s ` +
    `(${(rows.length / seconds).toFixed(1)} fps, store 5 fps); load average ${load0} -> ${loadavg()}`);
  const stages = {
    fetch: (r) => r.fetched - r.fetchStart,
    wait: (r) => r.drawStart - r.fetched,
    decode: (r) => r.decoded - r.fetched,
    draw: (r) => r.shown - r.decoded,
    'draw call': (r) => r.drawn - r.decoded,
    total: (r) => r.shown - r.fetchStart,
  };
  for (const [k, f] of Object.entries(stages)) console.log(`  ${k.padEnd(9)} ${stat(rows.map(f))}`);
  console.log('  (decode counts from the bytes, so it holds the wait for the animation frame of the draw step; ' +
    'draw runs until the end of the first rendering update after the canvas call)');
  console.log(`  cpu: ${cpuReport(cpu0, cpu1, ms)}`);
  const b64 = await c.js(base64Transport);
  if (!b64?.ok) throw new Error(JSON.stringify(b64).slice(0, 500));
  console.log(`Base64 through the bridge (transport only, beside the view): ${b64.ok.rows.length} of ${b64.ok.stored} stored frames ` +
    `in ${seconds} s; load average ${loadavg()}`);
  console.log(`  fetch     ${stat(b64.ok.rows.map((x) => x.fetch))}`);
});
