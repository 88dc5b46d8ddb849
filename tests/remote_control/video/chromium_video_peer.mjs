// A controller in Debian's Chromium (through playwright-core) that receives the host's video:
// a page's RTCPeerConnection offers one receive-only video transceiver in DIR/offer.sdp, takes
// the answer from DIR/answer.sdp, and from its first decoded frame on (or a minute on, without
// one) watches the receiver's own statistics for SECONDS. Then it tells them on stdout as one
// JSON line {"stats": {...}} and ends.
//   node chromium_video_peer.mjs WEB_DIR DIR SECONDS OFFER
// OFFER "single" narrows the offer to one H.264 codec (packetization mode 1, Constrained
// Baseline 42e01f) with its feedback and no retransmission stream, as a peer written from the
// protocol offers it; "browser" keeps Chromium's own offer (its codecs and their RTX streams).
// WEB_DIR holds node_modules/playwright-core (web/ after npm ci).
import { createRequire } from 'node:module';
import { join } from 'node:path';

import { waitForFile, writeOffer } from '../../testing/file_signaling.mjs';

const [webDir, dir, seconds, offerKind] = process.argv.slice(2);
const require = createRequire(join(webDir, 'package.json'));
const { chromium } = require('playwright-core');

const tell = (o) => process.stdout.write(`${JSON.stringify(o)}\n`);

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--no-first-run',
    '--autoplay-policy=no-user-gesture-required',
    '--allow-loopback-in-peer-connection',
    '--disable-features=WebRtcHideLocalIpsWithMdns',
  ],
});
const page = await browser.newPage();
page.on('pageerror', (e) => tell({ pageError: String(e) }));
await page.exposeFunction('tell', tell);
await page.exposeFunction('putOffer', (sdp) => writeOffer(dir, sdp));
await page.exposeFunction('takeAnswer', () => waitForFile(join(dir, 'answer.sdp')));
await page.setContent('<video id="v" autoplay muted playsinline></video>');

const stats = await page.evaluate(
  async ({ seconds, single }) => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    const transceiver = pc.addTransceiver('video', { direction: 'recvonly' });
    if (single) {
      const h264 = RTCRtpReceiver.getCapabilities('video').codecs.find(
        (c) =>
          c.mimeType === 'video/H264' &&
          /packetization-mode=1/.test(c.sdpFmtpLine ?? '') &&
          /profile-level-id=42e01f/.test(c.sdpFmtpLine ?? ''),
      );
      if (!h264) throw new Error('this Chromium receives no H.264 Constrained Baseline');
      transceiver.setCodecPreferences([h264]);
    }
    const video = document.getElementById('v');
    pc.ontrack = ({ streams, track }) => {
      video.srcObject = streams[0] ?? new MediaStream([track]);
      video.play().catch(() => {});
    };
    const gathered = new Promise((resolve) => {
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
    });
    await pc.setLocalDescription(await pc.createOffer());
    await Promise.race([gathered, new Promise((r) => setTimeout(r, 5000))]);
    await window.putOffer(pc.localDescription.sdp);
    await pc.setRemoteDescription({ type: 'answer', sdp: await window.takeAnswer() });

    const inbound = async () => {
      for (const s of (await pc.getStats()).values()) if (s.type === 'inbound-rtp' && s.kind === 'video') return s;
      return null;
    };
    const pick = (s) => ({
      packetsReceived: s?.packetsReceived ?? 0,
      packetsLost: s?.packetsLost ?? 0,
      nackCount: s?.nackCount ?? 0,
      pliCount: s?.pliCount ?? 0,
      firCount: s?.firCount ?? 0,
      framesDecoded: s?.framesDecoded ?? 0,
      framesDropped: s?.framesDropped ?? 0,
      keyFramesDecoded: s?.keyFramesDecoded ?? 0,
      freezeCount: s?.freezeCount ?? 0,
      totalFreezesDuration: s?.totalFreezesDuration ?? 0,
      retransmittedPacketsReceived: s?.retransmittedPacketsReceived ?? 0,
    });
    // The watch starts at the first decoded frame, or after a minute without one.
    let first = null;
    const asked = performance.now();
    while (!first) {
      const s = await inbound();
      if ((s && s.framesDecoded > 0) || performance.now() - asked > 60000) first = s ?? {};
      else await new Promise((r) => setTimeout(r, 20));
    }
    // The receiver counts a freeze when the picture moves again, with its duration: a poll that
    // sees one more freeze learns that freeze's length from the receiver's own clock (two in one
    // poll share their sum). The gap between decoded frames is the page's own reading.
    const begin = pick(first);
    const start = performance.now();
    let last = begin;
    let lastDecodedAt = start;
    let longestGapMs = 0;
    let longestFreezeS = 0;
    while (performance.now() - start < seconds * 1000) {
      await new Promise((r) => setTimeout(r, 25));
      const now = pick(await inbound());
      const at = performance.now();
      if (now.framesDecoded > last.framesDecoded) {
        longestGapMs = Math.max(longestGapMs, at - lastDecodedAt);
        lastDecodedAt = at;
      }
      if (now.freezeCount > last.freezeCount)
        longestFreezeS = Math.max(longestFreezeS, now.totalFreezesDuration - last.totalFreezesDuration);
      last = now;
    }
    longestGapMs = Math.max(longestGapMs, performance.now() - lastDecodedAt);
    const delta = {};
    for (const k of Object.keys(begin)) delta[k] = last[k] - begin[k];
    const codecs = [...(await pc.getStats()).values()].filter((s) => s.type === 'codec').map((s) => s.mimeType);
    return { ...delta, longestGapMs, longestFreezeS, seconds: (performance.now() - start) / 1000, codecs };
  },
  { seconds: Number(seconds), single: offerKind === 'single' },
);
tell({ stats });
await browser.close();
