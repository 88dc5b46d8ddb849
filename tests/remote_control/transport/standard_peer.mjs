// A standard peer for the transport's tests: a libwebrtc peer connection (the browsers' own
// stack, through @roamhq/wrtc) that opens a channel under LABEL, offers it in DIR/offer.sdp,
// takes the answer from DIR/answer.sdp and echoes every message back as it came (text as text,
// binary as binary).
// Each message it receives is also told on stdout as one JSON line {"label","kind","bytes"}.
// ACTIONS, when given, is a JSON list of what it does once its channel is open and DIR/go
// exists, in order, after which it tells {"done":true}:
//   {"text": T}                            sends the text T on its channel;
//   {"negotiated": ID, "count": N, "messages": M}
//                                          opens N channels negotiated out of band (no announcing
//                                          message) on the streams ID, ID+1, ..., sends M texts on
//                                          each, then closes each (M = 0: only the close);
//   {"close": true}                        closes the peer connection (pc.close()).
//   node standard_peer.mjs ANCHOR_DIR DIR LABEL [ACTIONS]
// ANCHOR_DIR holds node_modules/@roamhq/wrtc (bench/webrtc-anchor after npm ci).
import { createRequire } from 'node:module';
import { join } from 'node:path';

import { answerThroughFiles, offerThroughFiles, waitForFile } from '../../testing/file_signaling.mjs';

const [anchorDir, dir, label, actions] = process.argv.slice(2);
const require = createRequire(join(anchorDir, 'package.json'));
const wrtc = require('@roamhq/wrtc');

const tell = (o) => process.stdout.write(`${JSON.stringify(o)}\n`);

const pc = new wrtc.RTCPeerConnection({ iceServers: [] });
const channel = pc.createDataChannel(label, { ordered: true });
channel.binaryType = 'arraybuffer';
channel.onopen = async () => {
  tell({ open: label });
  if (!actions) return;
  await waitForFile(join(dir, 'go'));
  for (const a of JSON.parse(actions)) {
    if ('text' in a) channel.send(a.text);
    if ('negotiated' in a) {
      for (let i = 0; i < a.count; i++) {
        const extra = pc.createDataChannel(`negotiated-${i}`, { negotiated: true, id: a.negotiated + i });
        await new Promise((resolve) => {
          extra.onopen = resolve;
          if (extra.readyState === 'open') resolve();
        });
        for (let m = 0; m < a.messages; m++) extra.send(`unannounced ${i}.${m}`);
        extra.close();
      }
    }
    if (a.close) pc.close();
  }
  tell({ done: true });
};
channel.onmessage = ({ data }) => {
  const text = typeof data === 'string';
  tell({ label: channel.label, kind: text ? 'text' : 'binary', bytes: text ? Buffer.byteLength(data) : data.byteLength });
  channel.send(data);
};
pc.onconnectionstatechange = () => tell({ state: pc.connectionState });

await offerThroughFiles(pc, dir);
await answerThroughFiles(pc, dir);
tell({ answered: true });
setInterval(() => {}, 1000);
