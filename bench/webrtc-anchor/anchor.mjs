// The same-run anchor of the data channel benches: one libwebrtc peer connection (the browsers'
// own stack, through @roamhq/wrtc) per process, two processes meeting through files in DIR, each
// in the network namespace the bench starts it in, measured the way transport_bench and
// file_transfer_bench measure ours. Each process prints one JSON line on stdout with its share of
// the figures; what went wrong goes into its "error" and the exit status is 1.
//   node anchor.mjs transport --role offer|answer --dir DIR --address A [--round-trips N] [--seconds S]
//       [--rate MiB/s]
//     the offerer times N 200-byte round trips on remote-control, then sends 65,536-byte messages
//     on a second channel for S seconds with back-pressure, and a 200-byte text stamped with its
//     send time on remote-control every 50 ms; the answerer echoes the round trips, reports the
//     rate over the second half of the S seconds and how long each stamped text took to arrive;
//     each reports its process's CPU over the S seconds, the answerer the MiB that arrived in them;
//     with --rate the offerer sends no faster than that
//   node anchor.mjs bare --role offer|answer --dir DIR --address A [--messages N]
//     N 65,536-byte messages from the offerer to the answerer, then N back; each receiver
//     reports its direction's rate
// Only host candidates over UDP on address A leave each process (127.0.0.1 in a namespace that
// holds only lo, the namespace's own address on a link), so that the traffic meets the bench's
// loss rule and delay; the pair in use is reported. Both processes read the same monotonic
// clock (process.hrtime), so a time stamped by one is read by the other.
import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const require = createRequire(import.meta.url);
const wrtc = require('@roamhq/wrtc');
const { version } = require('@roamhq/wrtc/package.json');

const kMessageBytes = 65536;
const kHighWater = 4 * 1024 * 1024; // sends wait above this much buffered data …
const kLowWater = 1024 * 1024; // … until no more than this is left
const kTextBytes = 200;
const kTextEveryMs = 50;

const args = process.argv.slice(2);
const mode = args[0];
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at > 0 && at + 1 < args.length ? args[at + 1] : fallback;
};
const role = option('--role', '');
const dir = option('--dir', '');
const address = option('--address', '127.0.0.1');

const out = {
  anchor: 'libwebrtc',
  package: `@roamhq/wrtc ${version}`,
  node: process.version,
  mode,
  role,
};
const finish = (status) => {
  process.stdout.write(`${JSON.stringify(out)}\n`);
  process.exit(status);
};
const fail = (message) => {
  out.error = String(message);
  finish(1);
};

const nowMs = () => Number(process.hrtime.bigint()) / 1e6;
// The last time anything moved: a message sent or received. A connection on which nothing moves
// for kStallMs while a figure is taken has stalled, and the run fails saying where it stood.
const kStallMs = 60000;
let lastMoved = nowMs();
const moved = () => {
  lastMoved = nowMs();
};
let stalled = new Promise(() => {}); // set once connected
const within = (ms, what, promise) =>
  Promise.race([
    promise,
    stalled,
    new Promise((_, reject) =>
      setTimeout(() => reject(new Error(`${what}: no result within ${ms / 1000} s`)), ms).unref(),
    ),
  ]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A 200-byte text like an input frame, carrying a number (a time stamp or a tag) in its payload.
const text = (tag) => {
  const head = `{"type":"INPUT","grantVersion":1,"payload":"${tag}:`;
  return `${head}${'x'.repeat(kTextBytes - head.length - 2)}"}`;
};
const tagOf = (t) => {
  const m = /"payload":"([^:"]*):/.exec(t);
  return m ? m[1] : '';
};

const escaped = address.replace(/\./g, '\\.');
const ours = (candidate) =>
  new RegExp(`^(a=)?candidate:\\S+ \\d+ udp \\S+ ${escaped} \\d+ typ host`, 'i').test(candidate);

async function waitForFile(path) {
  while (!existsSync(path)) await sleep(20);
  return readFileSync(path, 'utf8');
}
function publish(name, sdp) {
  const lines = sdp.split('\r\n').filter((l) => !l.startsWith('a=candidate:') || ours(l));
  writeFileSync(join(dir, `${name}.tmp`), lines.join('\r\n'));
  renameSync(join(dir, `${name}.tmp`), join(dir, `${name}.sdp`));
}
function gathered(pc) {
  return new Promise((resolve) => {
    pc.onicecandidate = ({ candidate }) => {
      if (!candidate) resolve();
    };
  });
}

// The two channels, open: remote-control and the bulk one.
async function connect(pc) {
  const labels = ['remote-control', 'bulk'];
  let opened;
  const done = gathered(pc);
  if (role === 'offer') {
    opened = labels.map(
      (label) =>
        new Promise((resolve, reject) => {
          const ch = pc.createDataChannel(label, { ordered: true });
          ch.binaryType = 'arraybuffer';
          listen(ch);
          ch.onopen = () => resolve(ch);
          ch.onerror = (e) => reject(new Error(`channel ${label}: ${e.error?.message ?? 'error'}`));
        }),
    );
    await pc.setLocalDescription(await pc.createOffer());
    await Promise.race([done, sleep(10000)]);
    publish('offer', pc.localDescription.sdp);
    await pc.setRemoteDescription({
      type: 'answer',
      sdp: await waitForFile(join(dir, 'answer.sdp')),
    });
  } else {
    const arrived = new Map();
    opened = labels.map(
      (label) =>
        new Promise((resolve) => {
          arrived.set(label, resolve);
        }),
    );
    pc.ondatachannel = ({ channel }) => {
      channel.binaryType = 'arraybuffer';
      const resolve = arrived.get(channel.label);
      if (!resolve) return;
      listen(channel);
      if (channel.readyState === 'open') resolve(channel);
      else channel.onopen = () => resolve(channel);
    };
    await pc.setRemoteDescription({
      type: 'offer',
      sdp: await waitForFile(join(dir, 'offer.sdp')),
    });
    await pc.setLocalDescription(await pc.createAnswer());
    await Promise.race([done, sleep(10000)]);
    publish('answer', pc.localDescription.sdp);
  }
  const [control, bulk] = await Promise.all(opened);
  return { control, bulk, next: control.next, arrived: bulk.arrived };
}

// Each channel's messages are taken from the moment it exists, so that none comes before its
// reader: the texts of remote-control one at a time, the bulk channel's binary arrivals counted.
function listen(ch) {
  if (ch.label === 'remote-control') ch.next = inbox(ch);
  else ch.arrived = arrivals(ch);
}

// The candidate pair in use, as "udp a:p -> b:q".
async function selectedPair(pc) {
  const stats = await pc.getStats();
  let pairId;
  stats.forEach((s) => {
    if (s.type === 'transport' && s.selectedCandidatePairId) pairId = s.selectedCandidatePairId;
  });
  if (!pairId)
    stats.forEach((s) => s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded' && (pairId = s.id));
  const p = pairId && stats.get(pairId);
  if (!p) return 'none';
  const l = stats.get(p.localCandidateId) ?? {};
  const r = stats.get(p.remoteCandidateId) ?? {};
  return `${l.protocol} ${l.address ?? l.ip}:${l.port} -> ${r.address ?? r.ip}:${r.port}`;
}

const percentile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.round(q * (sorted.length - 1)))];

// Texts of one channel, one at a time.
function inbox(ch) {
  const queue = [];
  const waiting = [];
  ch.onmessage = ({ data }) => {
    if (typeof data !== 'string') return;
    moved();
    const w = waiting.shift();
    if (w) w(data);
    else queue.push(data);
  };
  return () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiting.push(r)));
}

// The binding has neither bufferedAmountLowThreshold nor the bufferedamountlow event, only
// bufferedAmount: the low mark is found by looking every millisecond.
const drained = (ch) =>
  new Promise((resolve) => {
    const look = () => (ch.bufferedAmount <= kLowWater || ch.readyState !== 'open' ? resolve() : setTimeout(look, 1));
    look();
  });
const block = new Uint8Array(kMessageBytes).fill(0x5a);
async function sendWithBackPressure(ch) {
  if (ch.bufferedAmount > kHighWater) await drained(ch);
  ch.send(block);
  moved();
}

// Counts binary arrivals on `ch`: their times (ms) and the bytes so far.
function arrivals(ch) {
  const times = [];
  const bytes = [];
  let total = 0;
  let want = Infinity;
  let reached;
  const all = new Promise((r) => {
    reached = r;
  });
  ch.onmessage = ({ data }) => {
    if (typeof data === 'string') return;
    moved();
    total += data.byteLength;
    times.push(nowMs());
    bytes.push(total);
    if (total >= want) reached();
  };
  return {
    times,
    bytes,
    total: () => total,
    until: (n) => {
      want = n;
      if (total >= want) reached();
      return all;
    },
  };
}

// Bytes that arrived between two moments, and as MiB/s.
function bytesBetween(a, from, to) {
  let before = 0;
  let upto = 0;
  for (let i = 0; i < a.times.length; i += 1) {
    if (a.times[i] < from) before = a.bytes[i];
    if (a.times[i] <= to) upto = a.bytes[i];
  }
  return upto - before;
}
const rateBetween = (a, from, to) => bytesBetween(a, from, to) / (1024 * 1024) / ((to - from) / 1000);

// User and system CPU of this process (every thread of the stack) since `from`, in ms.
const cpuMs = (from) => {
  const d = process.cpuUsage(from);
  return +((d.user + d.system) / 1000).toFixed(1);
};

async function transportOffer({ control, bulk, next }) {
  const count = Number(option('--round-trips', 2000));
  const seconds = Number(option('--seconds', 16));
  const rate = Number(option('--rate', 0)) * 1024 * 1024; // bytes a second; 0: as fast as it goes
  const times = [];
  for (let i = 0; i < 50 + count; i += 1) {
    const t0 = nowMs();
    control.send(text('rt'));
    await next();
    if (i >= 50) times.push(nowMs() - t0); // the first 50 warm the path
  }
  times.sort((x, y) => x - y);
  out.round_trip_samples = times.length;
  out.round_trip_p50_ms = +percentile(times, 0.5).toFixed(3);
  out.round_trip_p99_ms = +percentile(times, 0.99).toFixed(3);
  const start = nowMs();
  const cpu0 = process.cpuUsage();
  control.send(text(`start${start.toFixed(3)}`));
  const stamps = setInterval(() => control.send(text(nowMs().toFixed(3))), kTextEveryMs);
  let sent = 0;
  while (nowMs() - start < seconds * 1000) {
    await sendWithBackPressure(bulk);
    sent += 1;
    const ahead = rate > 0 ? start + ((sent * kMessageBytes) / rate) * 1000 - nowMs() : 0;
    if (ahead > 0) await sleep(ahead);
    else if (sent % 16 === 0) await sleep(0); // let the stamp timer run
  }
  clearInterval(stamps);
  out.transfer_cpu_ms = cpuMs(cpu0);
  out.messages_sent = sent;
  control.send(text('end'));
  while (tagOf(await next()) !== 'bye');
}

async function transportAnswer({ control, arrived, next }) {
  const seconds = Number(option('--seconds', 16));
  const a = arrived;
  const late = [];
  let start;
  let cpu0;
  for (;;) {
    const data = await next();
    const tag = tagOf(data);
    if (tag === 'rt') control.send(data);
    else if (tag.startsWith('start')) {
      start = Number(tag.slice(5));
      cpu0 = process.cpuUsage();
    } else if (tag === 'end') break;
    else if (tag) late.push(nowMs() - Number(tag));
  }
  if (start === undefined) throw new Error('the start of the bulk was not told');
  out.transfer_cpu_ms = cpuMs(cpu0);
  out.transfer_mib = +(bytesBetween(a, start, start + seconds * 1000) / (1024 * 1024)).toFixed(3);
  out.throughput_mib_s = +rateBetween(a, start + (seconds * 1000) / 2, start + seconds * 1000).toFixed(3);
  late.sort((x, y) => x - y);
  out.text_samples = late.length;
  if (late.length) {
    out.text_p50_ms = +percentile(late, 0.5).toFixed(3);
    out.text_p99_ms = +percentile(late, 0.99).toFixed(3);
  }
  control.send(text('bye'));
  await sleep(200);
}

// One direction of the bare mode: N messages from `from`, told by a stamped text on control.
async function bareSend(control, next, bulk, messages) {
  control.send(text(nowMs().toFixed(3)));
  for (let i = 0; i < messages; i += 1) await sendWithBackPressure(bulk);
  while (tagOf(await next()) !== 'done');
}
async function bareReceive(control, next, a, messages) {
  const start = Number(tagOf(await next()));
  await a.until(messages * kMessageBytes);
  const secs = (a.times[a.times.length - 1] - start) / 1000;
  control.send(text('done'));
  return (messages * kMessageBytes) / (1024 * 1024) / secs;
}

async function main() {
  if ((mode !== 'transport' && mode !== 'bare') || (role !== 'offer' && role !== 'answer') || !dir)
    throw new Error('usage: node anchor.mjs transport|bare --role offer|answer --dir DIR --address A [options]');
  const pc = new wrtc.RTCPeerConnection({ iceServers: [] });
  try {
    const t0 = nowMs();
    const channels = await within(60000, 'connect', connect(pc));
    stalled = new Promise((_, reject) => {
      setInterval(() => {
        if (nowMs() - lastMoved < kStallMs) return;
        const { control, bulk } = channels;
        reject(
          new Error(
            `nothing moved for ${kStallMs / 1000} s: connection ${pc.connectionState}, ` +
              `bulk ${bulk.readyState} with ${bulk.bufferedAmount} bytes buffered, ` +
              `control ${control.readyState} with ${control.bufferedAmount}`,
          ),
        );
      }, 1000).unref();
    });
    stalled.catch(() => {});
    out.connect_ms = +(nowMs() - t0).toFixed(1);
    out.selected_pair = await selectedPair(pc);
    if (!new RegExp(`^udp ${escaped}:\\d+ -> \\S+:\\d+$`).test(out.selected_pair))
      throw new Error(`the pair in use is not UDP from ${address}: ${out.selected_pair}`);
    const timeout = 3600000;
    if (mode === 'transport') {
      await within(timeout, 'transport', role === 'offer' ? transportOffer(channels) : transportAnswer(channels));
    } else {
      const messages = Number(option('--messages', 4096));
      out.messages = messages;
      const { control, bulk, next, arrived } = channels;
      if (role === 'offer') {
        await within(timeout, 'forward', bareSend(control, next, bulk, messages));
        out.backward_mib_s = +(
          await within(timeout, 'backward', bareReceive(control, next, arrived, messages))
        ).toFixed(3);
      } else {
        out.forward_mib_s = +(await within(timeout, 'forward', bareReceive(control, next, arrived, messages))).toFixed(
          3,
        );
        await within(timeout, 'backward', bareSend(control, next, bulk, messages));
      }
      await sleep(200);
    }
  } finally {
    pc.close();
  }
}

main().then(
  () => finish(0),
  (e) => fail(e?.message ?? e),
);
