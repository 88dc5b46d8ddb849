// The newest frame record of a session, as raw bytes from the shell's frame source on the page's
// own origin (app://localhost/frame/… inside the shell); an empty buffer when nothing is newer.
// One address per session, the sequence in a header: the web view keeps something of every
// address a document fetches, and a new address for each poll grew it by megabytes an hour.
export async function takeVideoFrame(sessionId: string, afterSequence: number): Promise<Uint8Array> {
  const res = await fetch(`/frame/${encodeURIComponent(sessionId)}`, {
    cache: 'no-store',
    headers: { 'X-After-Sequence': String(Math.max(0, Math.floor(afterSequence))) },
  });
  if (!res.ok) throw { code: 'FRAME_REFUSED', message: `远程画面请求被拒绝（${res.status}）` };
  return new Uint8Array(await res.arrayBuffer());
}
