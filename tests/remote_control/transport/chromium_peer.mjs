// The same standard peer as standard_peer.mjs in Debian's Chromium (through playwright-core):
// a page's RTCPeerConnection opens a channel under LABEL, offers it in DIR/offer.sdp, takes the
// answer from DIR/answer.sdp and echoes every message back as it came. Each message it receives
// is told on stdout as one JSON line {"label","kind","bytes"}. ACTIONS, when given, is a JSON list
// of what it does once its channel is open and DIR/go exists, in order, after which it tells
// {"done":true}: {"text": T} sends the text T on its channel, {"close": true} closes the peer
// connection (pc.close()).
//   node chromium_peer.mjs WEB_DIR DIR LABEL [ACTIONS]
// WEB_DIR holds node_modules/playwright-core (web/ after npm ci).
import { createRequire } from 'node:module';
import { join } from 'node:path';

import { waitForFile, writeOffer } from '../../testing/file_signaling.mjs';

const [webDir, dir, label, actions] = process.argv.slice(2);
const require = createRequire(join(webDir, 'package.json'));
const { chromium } = require('playwright-core');

const tell = (o) => process.stdout.write(`${JSON.stringify(o)}\n`);

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--no-first-run',
    // Host candidates on 127.0.0.1, under their address rather than an mDNS name.
    '--allow-loopback-in-peer-connection',
    '--disable-features=WebRtcHideLocalIpsWithMdns',
  ],
});
const page = await browser.newPage();
await page.exposeFunction('tell', tell);
await page.exposeFunction('putOffer', (sdp) => writeOffer(dir, sdp));
await page.exposeFunction('takeAnswer', () => waitForFile(join(dir, 'answer.sdp')));
await page.exposeFunction('waitForGo', () => waitForFile(join(dir, 'go')));
await page.evaluate(async ([label, actions]) => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  const channel = pc.createDataChannel(label, { ordered: true });
  channel.binaryType = 'arraybuffer';
  channel.onopen = async () => {
    window.tell({ open: label });
    if (!actions) return;
    await window.waitForGo();
    for (const a of JSON.parse(actions)) {
      if ('text' in a) channel.send(a.text);
      if (a.close) pc.close();
    }
    window.tell({ done: true });
  };
  channel.onmessage = ({ data }) => {
    const text = typeof data === 'string';
    window.tell({ label: channel.label, kind: text ? 'text' : 'binary', bytes: text ? new TextEncoder().encode(data).length : data.byteLength });
    channel.send(data);
  };
  const gathered = new Promise((resolve) => {
    pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
  });
  await pc.setLocalDescription(await pc.createOffer());
  await Promise.race([gathered, new Promise((r) => setTimeout(r, 5000))]);
  await window.putOffer(pc.localDescription.sdp);
  await pc.setRemoteDescription({ type: 'answer', sdp: await window.takeAnswer() });
  window.peer = pc;
}, [label, actions ?? '']);
tell({ answered: true });
setInterval(() => {}, 1000);
