// The newest frame record of a session, as raw bytes from the shell's frame source on the page's
// own origin (app://localhost/frame/… inside the shell); an empty buffer when nothing is newer.
export async function takeVideoFrame(sessionId: string, afterSequence: number): Promise<Uint8Array> {
  const url = `/frame/${encodeURIComponent(sessionId)}?afterSequence=${Math.max(0, Math.floor(afterSequence))}`;
  const res = await fetch(url, { cache: 'no-store' });
  if (!res.ok) throw { code: 'FRAME_REFUSED', message: `远程画面请求被拒绝（${res.status}）` };
  return new Uint8Array(await res.arrayBuffer());
}
