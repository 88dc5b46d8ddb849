// A host's peer connection in a standard stack, for the session tests: libwebrtc (the browsers'
// own stack, through @roamhq/wrtc) takes the offer from DIR/offer.sdp and answers in
// DIR/answer.sdp with no media of its own, so that nothing crosses the connection but what
// the channels carry. It takes the session's three channels as the controller opens them and
// relays remote-control: each text it receives there is told on stdout as {"text": T}, and each
// line {"text": T} written to the FIFO DIR/send goes out on it. Each channel is told open as
// {"open": LABEL}, closed as {"closed": LABEL}, and the connection's states as {"state": S}.
// Like a host built to the protocol, it sends nothing of its own while its person decides.
//   node standard_host.mjs ANCHOR_DIR DIR
// ANCHOR_DIR holds node_modules/@roamhq/wrtc (bench/webrtc-anchor after npm ci).
import { createReadStream } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { answerOfferThroughFiles } from '../testing/file_signaling.mjs';

const [anchorDir, dir] = process.argv.slice(2);
const require = createRequire(join(anchorDir, 'package.json'));
const wrtc = require('@roamhq/wrtc');

const tell = (o) => process.stdout.write(`${JSON.stringify(o)}\n`);

const pc = new wrtc.RTCPeerConnection({ iceServers: [] });
pc.onconnectionstatechange = () => tell({ state: pc.connectionState });
let control = null;
pc.ondatachannel = ({ channel }) => {
  const label = channel.label;
  if (label === 'remote-control') {
    control = channel;
    channel.onmessage = ({ data }) => {
      if (typeof data === 'string') tell({ text: data });
    };
  }
  channel.onclose = () => tell({ closed: label });
  if (channel.readyState === 'open') tell({ open: label });
  else channel.onopen = () => tell({ open: label });
};

createInterface({ input: createReadStream(join(dir, 'send')) }).on('line', (line) => {
  if (control && control.readyState === 'open') control.send(JSON.parse(line).text);
});
// This libwebrtc has no H.264 encoder and refuses an offer that only a sender of H.264 could
// take: it reads the video section with VP8 in H.264's place, and its answer names H.264 again.
// The section stays inactive either way, as the host adds no track.
const h264 = /^a=rtpmap:(\d+) H264\/90000$/m;
let formats = '';
const readOffer = (sdp) => {
  const pt = sdp.match(h264)?.[1];
  if (!pt) return sdp;
  formats = sdp.match(new RegExp(`^a=fmtp:${pt} .*$`, 'm'))?.[0] ?? '';
  return sdp.replace(h264, `a=rtpmap:${pt} VP8/90000`).replace(`${formats}\r\n`, '');
};
const writeAnswer = (sdp) =>
  sdp.replace(/^a=rtpmap:(\d+) VP8\/90000$/m, (line, pt) => `a=rtpmap:${pt} H264/90000${formats ? `\r\n${formats}` : ''}`);
await answerOfferThroughFiles(pc, dir, readOffer, writeAnswer);
tell({ answered: true });
setInterval(() => {}, 1000);
