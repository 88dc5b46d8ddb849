// A controller's peer connection in a standard stack, for the session tests: libwebrtc (the
// browsers' own stack, through @roamhq/wrtc) opens the session's three channels and a
// receive-only video transceiver, offers them in DIR/offer.sdp, takes the answer from
// DIR/answer.sdp and relays remote-control: each text it receives there is told on stdout as
// {"text": T}, and each line {"text": T} written to the FIFO DIR/send goes out on it. The states
// of the connection are told as {"state": S}.
// Like a controller built to the protocol, it takes nothing on remote-control before the
// host's answer to its PROVE but that answer (CHALLENGE or REJECT): at any other message it
// tells {"refused": TYPE} and closes the connection, as such a controller ends its start.
//   node standard_controller.mjs ANCHOR_DIR DIR
// ANCHOR_DIR holds node_modules/@roamhq/wrtc (bench/webrtc-anchor after npm ci).
import { createReadStream } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { answerThroughFiles, offerThroughFiles } from '../testing/file_signaling.mjs';

const [anchorDir, dir] = process.argv.slice(2);
const require = createRequire(join(anchorDir, 'package.json'));
const wrtc = require('@roamhq/wrtc');

const tell = (o) => process.stdout.write(`${JSON.stringify(o)}\n`);

const pc = new wrtc.RTCPeerConnection({ iceServers: [] });
pc.onconnectionstatechange = () => tell({ state: pc.connectionState });
const control = pc.createDataChannel('remote-control', { ordered: true });
pc.createDataChannel('remote-clipboard', { ordered: true });
pc.createDataChannel('remote-file', { ordered: true });
pc.addTransceiver('video', { direction: 'recvonly' });

let answered = false;  // the host has answered the PROVE
control.onmessage = ({ data }) => {
  if (typeof data !== 'string') return;
  if (!answered) {
    let type = '';
    try {
      type = JSON.parse(data).type;
    } catch {
      type = 'unreadable';
    }
    if (type !== 'CHALLENGE' && type !== 'REJECT') {
      tell({ refused: type });
      pc.close();
      return;
    }
    answered = true;
  }
  tell({ text: data });
};
control.onopen = () => tell({ open: 'remote-control' });
control.onclose = () => tell({ closed: 'remote-control' });

await offerThroughFiles(pc, dir);
createInterface({ input: createReadStream(join(dir, 'send')) }).on('line', (line) => {
  if (control.readyState === 'open') control.send(JSON.parse(line).text);
});
await answerThroughFiles(pc, dir);
tell({ answered: true });
setInterval(() => {}, 1000);
