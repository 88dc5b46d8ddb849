// Offer and answer of a libwebrtc peer in the tests, exchanged through files in DIR: the peer
// offers in DIR/offer.sdp (with only its host candidates over UDP on 127.0.0.1, the ones our
// side reaches) and takes the answer from DIR/answer.sdp, or, as the answering side, takes the
// offer from DIR/offer.sdp and answers in DIR/answer.sdp.
import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const loopbackUdp = (line) => /^a=candidate:\S+ \d+ udp \S+ 127\.0\.0\.1 \d+ typ host/i.test(line);

export async function waitForFile(path) {
  while (!existsSync(path)) await new Promise((r) => setTimeout(r, 20));
  return readFileSync(path, 'utf8');
}

// Sets the local description that `make` gives and gathers (for 5 s at most).
async function describeAndGather(pc, make) {
  const gathered = new Promise((resolve) => {
    pc.onicecandidate = ({ candidate }) => {
      if (!candidate) resolve();
    };
  });
  await pc.setLocalDescription(await make());
  await Promise.race([gathered, new Promise((r) => setTimeout(r, 5000))]);
}

// Gathers and writes the offer.
export async function offerThroughFiles(pc, dir) {
  await describeAndGather(pc, () => pc.createOffer());
  writeOffer(dir, pc.localDescription.sdp);
}

// Writes a description, whole, under its name, with only the candidates our side reaches.
function writeDescription(dir, name, sdp) {
  const text = sdp
    .split('\r\n')
    .filter((l) => !l.startsWith('a=candidate:') || loopbackUdp(l))
    .join('\r\n');
  writeFileSync(join(dir, `${name}.tmp`), text);
  renameSync(join(dir, `${name}.tmp`), join(dir, `${name}.sdp`));
}

export function writeOffer(dir, sdp) {
  writeDescription(dir, 'offer', sdp);
}

// Takes the offer, then gathers and writes the answer. `readOffer` and `writeAnswer` may
// change the texts on their way.
export async function answerOfferThroughFiles(pc, dir, readOffer = (sdp) => sdp, writeAnswer = (sdp) => sdp) {
  const offer = readOffer(await waitForFile(join(dir, 'offer.sdp')));
  await pc.setRemoteDescription({ type: 'offer', sdp: offer });
  await describeAndGather(pc, () => pc.createAnswer());
  writeDescription(dir, 'answer', writeAnswer(pc.localDescription.sdp));
}

export async function answerThroughFiles(pc, dir) {
  await pc.setRemoteDescription({ type: 'answer', sdp: await waitForFile(join(dir, 'answer.sdp')) });
}
