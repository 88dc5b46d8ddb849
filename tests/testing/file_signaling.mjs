// Offer and answer of a libwebrtc peer in the tests, exchanged through files in DIR: the peer
// offers in DIR/offer.sdp (with only its host candidates over UDP on 127.0.0.1, the ones our
// side reaches) and takes the answer from DIR/answer.sdp.
import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const loopbackUdp = (line) => /^a=candidate:\S+ \d+ udp \S+ 127\.0\.0\.1 \d+ typ host/i.test(line);

export async function waitForFile(path) {
  while (!existsSync(path)) await new Promise((r) => setTimeout(r, 20));
  return readFileSync(path, 'utf8');
}

// Gathers (for 5 s at most) and writes the offer.
export async function offerThroughFiles(pc, dir) {
  const gathered = new Promise((resolve) => {
    pc.onicecandidate = ({ candidate }) => {
      if (!candidate) resolve();
    };
  });
  await pc.setLocalDescription(await pc.createOffer());
  await Promise.race([gathered, new Promise((r) => setTimeout(r, 5000))]);
  writeOffer(dir, pc.localDescription.sdp);
}

// Writes an offer, whole, under its name, with only the candidates our side reaches.
export function writeOffer(dir, sdp) {
  const offer = sdp
    .split('\r\n')
    .filter((l) => !l.startsWith('a=candidate:') || loopbackUdp(l))
    .join('\r\n');
  writeFileSync(join(dir, 'offer.tmp'), offer);
  renameSync(join(dir, 'offer.tmp'), join(dir, 'offer.sdp'));
}

export async function answerThroughFiles(pc, dir) {
  await pc.setRemoteDescription({ type: 'answer', sdp: await waitForFile(join(dir, 'answer.sdp')) });
}
