// The same-run anchor of the data channel benches: two libwebrtc peer connections in this one
// process (the browsers' own stack, through @roamhq/wrtc), measured the way transport_bench and
// file_transfer_bench measure ours. Prints one JSON line on stdout; what went wrong goes into
// its "error" and the exit status is 1.
//   node anchor.mjs transport [--round-trips N] [--messages N]   200-byte round trips, then N 65,536-byte messages one way
//   node anchor.mjs bare [--messages N]                          N 65,536-byte messages each way, one direction after the other
// Run it inside a network namespace that holds only lo: libwebrtc then gathers 127.0.0.1 alone.
// Candidates handed from one peer to the other are held to UDP on 127.0.0.1 all the same, so
// that traffic stays on loopback and meets a UDP loss rule; the pair in use is reported.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const wrtc = require('@roamhq/wrtc');
const { version } = require('@roamhq/wrtc/package.json');

const kMessageBytes = 65536;
const kHighWater = 4 * 1024 * 1024; // sends wait above this much buffered data …
const kLowWater = 1024 * 1024; // … until no more than this is left
const kRoundTripText = `{"type":"INPUT","grantVersion":1,"payload":"${'x'.repeat(200 - 47)}"}`;

const args = process.argv.slice(2);
const mode = args[0];
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at > 0 && at + 1 < args.length ? Number(args[at + 1]) : fallback;
};

const out = { anchor: 'libwebrtc', package: `@roamhq/wrtc ${version}`, node: process.version, mode };
const finish = (status) => {
  process.stdout.write(`${JSON.stringify(out)}\n`);
  process.exit(status);
};
const fail = (message) => {
  out.error = String(message);
  finish(1);
};

const within = (ms, what, promise) =>
  Promise.race([
    promise,
    new Promise((_, reject) => setTimeout(() => reject(new Error(`${what}: no result within ${ms / 1000} s`)), ms).unref()),
  ]);

// Only host candidates over UDP on 127.0.0.1 cross to the other peer.
const loopbackUdp = (c) => /^candidate:\S+ \d+ udp \S+ 127\.0\.0\.1 \d+ typ host/i.test(c.candidate);

function pair() {
  const a = new wrtc.RTCPeerConnection({ iceServers: [] });
  const b = new wrtc.RTCPeerConnection({ iceServers: [] });
  for (const [from, to] of [
    [a, b],
    [b, a],
  ]) {
    from.onicecandidate = ({ candidate }) => {
      if (!candidate || !candidate.candidate) return;
      if (loopbackUdp(candidate)) to.addIceCandidate(candidate).catch(() => {});
    };
  }
  return { a, b };
}

// Both ends of an ordered reliable channel, open.
async function channel(a, b, label) {
  const local = a.createDataChannel(label, { ordered: true });
  local.binaryType = 'arraybuffer';
  const remote = new Promise((resolve) => {
    const seen = (e) => {
      if (e.channel.label !== label) return;
      b.removeEventListener('datachannel', seen);
      e.channel.binaryType = 'arraybuffer';
      resolve(e.channel);
    };
    b.addEventListener('datachannel', seen);
  });
  await new Promise((resolve, reject) => {
    local.onopen = resolve;
    local.onerror = (e) => reject(new Error(`channel ${label}: ${e.error?.message ?? 'error'}`));
  });
  return { local, remote: await remote };
}

// A description as the other peer gets it: candidates already in it held to the same rule.
function held({ type, sdp }) {
  const lines = sdp.split('\r\n').filter((l) => {
    return !l.startsWith('a=candidate:') || loopbackUdp({ candidate: l.slice(2) });
  });
  return { type, sdp: lines.join('\r\n') };
}

async function connect(a, b) {
  const labels = ['remote-control', 'bulk'];
  const opened = labels.map((l) => channel(a, b, l));
  await a.setLocalDescription(await a.createOffer());
  await b.setRemoteDescription(held(a.localDescription));
  await b.setLocalDescription(await b.createAnswer());
  await a.setRemoteDescription(held(b.localDescription));
  const [control, bulk] = await Promise.all(opened);
  return { control, bulk };
}

// The candidate pair in use, as "udp 127.0.0.1:p -> 127.0.0.1:q".
async function selectedPair(pc) {
  const stats = await pc.getStats();
  let pairId;
  stats.forEach((s) => {
    if (s.type === 'transport' && s.selectedCandidatePairId) pairId = s.selectedCandidatePairId;
  });
  if (!pairId) stats.forEach((s) => s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded' && (pairId = s.id));
  const p = pairId && stats.get(pairId);
  if (!p) return 'none';
  const l = stats.get(p.localCandidateId) ?? {};
  const r = stats.get(p.remoteCandidateId) ?? {};
  return `${l.protocol} ${l.address ?? l.ip}:${l.port} -> ${r.address ?? r.ip}:${r.port}`;
}

const percentile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.round(q * (sorted.length - 1)))];

// Each 200-byte text echoed back by the other end; milliseconds per round trip.
async function roundTrips(ch, count) {
  const echo = ch.remote;
  echo.onmessage = (e) => echo.send(e.data);
  const times = [];
  for (let i = 0; i < count; i += 1) {
    const t0 = performance.now();
    await new Promise((resolve) => {
      ch.local.onmessage = resolve;
      ch.local.send(kRoundTripText);
    });
    times.push(performance.now() - t0);
  }
  return times;
}

// The binding has neither bufferedAmountLowThreshold nor the bufferedamountlow event, only
// bufferedAmount: the low mark is found by looking every millisecond.
const drained = (ch) =>
  new Promise((resolve) => {
    const look = () => (ch.bufferedAmount <= kLowWater || ch.readyState !== 'open' ? resolve() : setTimeout(look, 1));
    look();
  });

// MiB/s of `messages` 65,536-byte messages from one end to the other, counted on arrival.
async function bulkRate(from, to, messages) {
  const expected = messages * kMessageBytes;
  let got = 0;
  const arrived = new Promise((resolve) => {
    to.onmessage = (e) => {
      got += e.data.byteLength;
      if (got >= expected) resolve();
    };
  });
  const block = new Uint8Array(kMessageBytes).fill(0x5a);
  const t0 = performance.now();
  for (let i = 0; i < messages; i += 1) {
    if (from.bufferedAmount > kHighWater) await drained(from);
    from.send(block);
  }
  await arrived;
  const secs = (performance.now() - t0) / 1000;
  if (got !== expected) throw new Error(`bulk messages lost: ${got} of ${expected} bytes`);
  return expected / (1024 * 1024) / secs;
}

async function main() {
  if (mode !== 'transport' && mode !== 'bare') throw new Error('usage: node anchor.mjs transport|bare [--messages N] [--round-trips N]');
  const { a, b } = pair();
  try {
    const t0 = performance.now();
    const { control, bulk } = await within(30000, 'connect', connect(a, b));
    out.connect_ms = +(performance.now() - t0).toFixed(1);
    out.selected_pair = await selectedPair(a);
    if (!/^udp 127\.0\.0\.1:\d+ -> 127\.0\.0\.1:\d+$/.test(out.selected_pair))
      throw new Error(`the pair in use is not UDP on 127.0.0.1: ${out.selected_pair}`);
    const timeout = 900000;
    if (mode === 'transport') {
      const count = option('--round-trips', 2000);
      await within(timeout, 'round trips', roundTrips(control, 50)); // warm the path
      const rtt = (await within(timeout, 'round trips', roundTrips(control, count))).sort((x, y) => x - y);
      out.round_trip_samples = rtt.length;
      out.round_trip_p50_ms = +percentile(rtt, 0.5).toFixed(3);
      out.round_trip_p99_ms = +percentile(rtt, 0.99).toFixed(3);
      const messages = option('--messages', 1024);
      out.messages = messages;
      out.throughput_mib_s = +(await within(timeout, 'bulk', bulkRate(bulk.local, bulk.remote, messages))).toFixed(2);
    } else {
      const messages = option('--messages', 4096);
      out.messages = messages;
      out.forward_mib_s = +(await within(timeout, 'bulk', bulkRate(bulk.local, bulk.remote, messages))).toFixed(2);
      out.backward_mib_s = +(await within(timeout, 'bulk', bulkRate(bulk.remote, bulk.local, messages))).toFixed(2);
    }
  } finally {
    a.close();
    b.close();
  }
}

main().then(
  () => finish(0),
  (e) => fail(e?.message ?? e),
);
