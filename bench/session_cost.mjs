// The cost of a session: CPU share and resident memory of every process of each side (both
// velmars and their web processes) over a still host picture and over a moving one, beside
// ffmpeg's x11grab + libx264 at the ladder's top rate on the same moving picture, with the load
// average. Two real velmars through a local rendezvous server, the host's on an X display of
// its own at 1920×1080 (password path, as the two-velmar end-to-end tests connect).
// Usage (under scripts/with-desktop.sh, DISPLAY set):
//   VELMAR=build/velmar node bench/session_cost.mjs [seconds per phase, 60]
//   VELMAR=build/velmar node bench/session_cost.mjs --still [seconds, 60] [rounds, 1]   the still picture
//     alone, measured `rounds` times in a row (for two builds compared side by side)
//   VELMAR=build/velmar node bench/session_cost.mjs --slope [minutes, 60]   each process's own memory
//     (RssAnon + RssShmem) every 30 s over a moving picture, and its slope after the first 3
//     minutes and over the last half
import { readFileSync, readdirSync } from 'node:fs';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { loadavg } from './figures.mjs';
import { withConnectedPair, run_in, started, exited } from '../web/e2e/velmar-driver.mjs';

const slope = process.argv[2] === '--slope';
const stillOnly = process.argv[2] === '--still';
const seconds = slope ? 0 : Number((stillOnly ? process.argv[3] : process.argv[2]) ?? 60);
const rounds = stillOnly ? Number(process.argv[4] ?? 1) : 1;
const minutes = slope ? Number(process.argv[3] ?? 60) : 0;
const SLOPE_BASE_S = 180;  // the session's start (buffers, caches, the first key frames) is not growth
const velmar = process.env.VELMAR;
if (!velmar || !process.env.DISPLAY) throw new Error('VELMAR and DISPLAY must be set');
const pellock = path.join(path.dirname(velmar), 'pellock');
const TICK = 100;  // clock ticks per second of /proc/<pid>/stat on Linux
const STILL_SETTLE_MS = 5000;

// The processes of one side: those whose HOME is the side's own folder (the velmar, its web and
// network processes, the driver).
function processesOf(home) {
  const out = [];
  for (const p of readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      const env = readFileSync(`/proc/${p}/environ`, 'latin1').split('\0');
      if (env.includes(`HOME=${home}`)) out.push(Number(p));
    } catch { /* gone or not ours */ }
  }
  return out;
}

function stat(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, 'latin1');
    const comm = s.slice(s.indexOf('(') + 1, s.lastIndexOf(')'));
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
    const status = readFileSync(`/proc/${pid}/status`, 'latin1');
    const kb = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)?.[1] ?? 0);
    // What the process holds of its own (heap, mappings, shared-memory buffers): the libraries'
    // pages in VmRSS come and go with the machine's page cache, and are not the session's.
    return { comm, cpu: (Number(f[11]) + Number(f[12])) / TICK, rss: kb('VmRSS'), own: kb('RssAnon') + kb('RssShmem') };
  } catch {
    return null;
  }
}

// A web process is named by what it serves: its command line holds no label, so the main
// window's, the approval window's and the session window's are told apart by order of start.
const label = (s) => (s.comm.startsWith('WebKitWebProces') ? 'web process' : s.comm.startsWith('WebKitNetworkPr') ? 'network process' : s.comm);

// CPU share of one core and resident memory of each process of both sides over `ms`.
async function measure(sides, ms) {
  const pids = Object.fromEntries(Object.entries(sides).map(([k, home]) => [k, processesOf(home)]));
  const before = {};
  for (const list of Object.values(pids)) for (const p of list) before[p] = stat(p);
  const l0 = loadavg();
  const t0 = performance.now();
  await sleep(ms);
  const dt = (performance.now() - t0) / 1000;
  const rows = [];
  for (const [side, list] of Object.entries(pids)) {
    for (const p of list) {
      const a = before[p], b = stat(p);
      if (!a || !b || b.comm === 'WebKitWebDriver') continue;
      rows.push({ side, pid: p, what: label(b), share: ((b.cpu - a.cpu) / dt) * 100, rss: b.rss });
    }
  }
  return { rows, dt, load: `${l0} -> ${loadavg()}` };
}

function print(title, m) {
  console.log(`${title} (${m.dt.toFixed(1)} s, load ${m.load})`);
  const totals = {};
  for (const r of m.rows) {
    totals[r.side] = (totals[r.side] ?? 0) + r.share;
    console.log(`  ${r.side.padEnd(10)} ${String(r.pid).padStart(7)} ${r.what.padEnd(16)} ${r.share.toFixed(1).padStart(6)} % of a core  rss ${(r.rss / 1024).toFixed(0)} MB`);
  }
  const all = Object.values(totals).reduce((a, b) => a + b, 0);
  console.log(`  totals: ${Object.entries(totals).map(([k, v]) => `${k} ${v.toFixed(1)} %`).join(', ')}, whole session ${all.toFixed(1)} %`);
}

// ffmpeg on the same display at the settings of the host bench's anchor (the ladder's top
// rate, 30 fps, 8 Mbit/s, libx264 superfast zerolatency baseline, up to four threads).
async function ffmpegAnchor(display, ms) {
  const threads = String(Math.min(4, (await import('node:os')).cpus().length));
  const child = spawn('ffmpeg', ['-hide_banner', '-nostdin', '-loglevel', 'error', '-f', 'x11grab', '-draw_mouse', '0', '-framerate', '30',
    '-video_size', '1920x1080', '-i', display, '-c:v', 'libx264', '-preset', 'superfast', '-tune', 'zerolatency', '-profile:v', 'baseline',
    '-bf', '0', '-g', '30', '-pix_fmt', 'nv12', '-b:v', '8000k', '-maxrate', '8000k', '-bufsize', '8000k', '-threads', threads, '-f', 'null', '-'],
  { stdio: 'ignore' });
  const gone = exited(child);
  await sleep(2000);  // past its start
  const a = stat(child.pid);
  const l0 = loadavg();
  const t0 = performance.now();
  await sleep(ms);
  const b = stat(child.pid);
  const dt = (performance.now() - t0) / 1000;
  child.kill('SIGTERM');
  await gone;
  if (!a || !b) return null;
  return { share: ((b.cpu - a.cpu) / dt) * 100, dt, load: `${l0} -> ${loadavg()}` };
}

const footer = async (js) => run_in(js, `const s = await invoke('get_remote_session_snapshot', { sessionId: null });
  return s ? { fps: s.fps, presented: s.videoMetrics && s.videoMetrics.presentedFrames } : null;`);

// A busy machine can hold a step of the set-up (a WebDriver answer past fetch's header wait, the
// connect, the first picture) past its limit: the set-up is made again from nothing, up to
// SETUP_TRIES times, before the bench gives up. A failure once the session is measured ends it.
const SETUP_TRIES = 4;
for (let attempt = 1; ; attempt++) {
  let measuring = false;
  try {
    await withConnectedPair(async (pair) => {
      measuring = true;
      await measureSession(pair);
    }, { still: true });
    break;
  } catch (e) {
    if (measuring || attempt === SETUP_TRIES) throw e;
    console.log(`set-up ${attempt} of ${SETUP_TRIES} failed (load ${loadavg()}): ${e?.name ?? ''} ${e?.message ?? e}; again`);
    await sleep(5000);
  }
}

async function measureSession({ hostDisplay, host, controller, h, c }) {
  const sides = { host: host.dir, controller: controller.dir };
  console.log(`connected; load ${loadavg()}; ${slope ? `memory every 30 s for ${minutes} min` : `${seconds} s per phase`}`);
  if (slope) {
    // A moving picture for the whole run: the memory of its own (RssAnon + RssShmem) of every
    // process every 30 s, printed as it comes (a run cut short still shows its figures).
    const pattern = started(pellock, ['--role', 'pattern'], { ...process.env, DISPLAY: hostDisplay }, /READY/, 'the pattern');
    await pattern.line;
    const series = {};
    const names = {};
    const mb = (kb) => (kb / 1024).toFixed(1);
    const perHour = (a, b) => ((b[1] - a[1]) / 1024) / ((b[0] - a[0]) / 3600 || 1);
    try {
      for (let t = 0; t <= minutes * 60; t += 30) {
        const row = [];
        for (const [side, home] of Object.entries(sides))
          for (const p of processesOf(home)) {
            const s = stat(p);
            if (!s || s.comm === 'WebKitWebDriver') continue;
            names[p] = `${side} ${p} ${label(s)}`;
            (series[p] ??= []).push([t, s.own]);
            row.push(`${side[0]}${p} ${mb(s.own)}`);
          }
        console.log(`  t=${String(t).padStart(5)} s  ${row.join('  ')}`);
        if (t < minutes * 60) await sleep(30_000);
      }
    } finally {
      await pattern.stop();
    }
    console.log(`own memory (RssAnon + RssShmem) over ${minutes} min of a moving picture (load ${loadavg()}):`);
    for (const [p, points] of Object.entries(series)) {
      const base = points.find(([t]) => t >= SLOPE_BASE_S) ?? points[0];
      const last = points[points.length - 1];
      const half = points.find(([t]) => t >= last[0] / 2) ?? base;
      console.log(`  ${names[p].padEnd(34)} at 3 min ${mb(base[1])} MB, at the end ${mb(last[1])} MB: ` +
        `${((last[1] - base[1]) / 1024).toFixed(1)} MB (${perHour(base, last).toFixed(1)} MB/h after 3 min, ` +
        `${perHour(half, last).toFixed(1)} MB/h over the last half)`);
    }
    // What the session used is given back when it ends: the same processes a minute after.
    await run_in(c.js, `await invoke('stop_remote_session'); return 1;`).catch((e) => console.log(`the stop failed: ${e.message}`));
    await sleep(60_000);
    console.log('a minute after the session ended:');
    for (const [p, points] of Object.entries(series)) {
      const s = stat(Number(p));
      const base = points.find(([t]) => t >= SLOPE_BASE_S) ?? points[0];
      console.log(`  ${names[p].padEnd(34)} ${s ? `${(s.own / 1024).toFixed(0)} MB (${((s.own - base[1]) / 1024).toFixed(1)} MB against 3 min)` : 'ended'}`);
    }
    return;
  }
  await sleep(STILL_SETTLE_MS);
  for (let r = 1; r <= rounds; r++) {
    print(`still host picture, after ${STILL_SETTLE_MS / 1000} s of stillness${rounds > 1 ? ` (round ${r})` : ''}`,
      await measure(sides, seconds * 1000));
    console.log(`  host frames sent a second: ${(await footer(h.js))?.fps}; controller footer: ${JSON.stringify(await footer(c.js))}`);
  }
  if (stillOnly) return;
  const pattern = started(pellock, ['--role', 'pattern'], { ...process.env, DISPLAY: hostDisplay }, /READY/, 'the pattern');
  try {
    await pattern.line;
    await sleep(5000);
    print('moving 1920x1080 picture', await measure(sides, seconds * 1000));
    console.log(`  host frames sent a second: ${(await footer(h.js))?.fps}; controller footer: ${JSON.stringify(await footer(c.js))}`);
    const anchor = await ffmpegAnchor(hostDisplay, seconds * 1000);
    if (anchor) console.log(`ffmpeg x11grab + libx264 on the same picture (${anchor.dt.toFixed(1)} s, load ${anchor.load}, the session still running): ` +
      `${anchor.share.toFixed(1)} % of a core`);
    else console.log('ffmpeg could not run');
  } finally {
    await pattern.stop();
  }
}
