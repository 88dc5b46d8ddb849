// The session window's picture path in Chromium against the fake bridge, for a long run: 1920x1080
// JPEG frames at 30 a second (frame notices and the 50 ms poll, as the core drives the page),
// and every minute, after a forced collection, the JS heap in use and the live ImageBitmap,
// Blob, Uint8Array and ArrayBuffer objects. A page that keeps pictures (arrays kept, bitmaps
// not closed, blobs held) grows here; one that keeps none stays level.
// Usage: node bench/page_picture_heap.mjs [minutes, 10]   (web/dist built; Debian's chromium)
import { setTimeout as sleep } from 'node:timers/promises';
import { frameRecord as record, startHarness } from '../web/e2e/harness.mjs';

const minutes = Number(process.argv[2] ?? 10);
const FPS = 30;
const snapshot = { sessionId: 'sess-1', role: 'controller', phase: 'connected', deviceCode: '987 654 321', deviceName: '办公室电脑',
  platform: 'linux', controlAllowed: true, grantVersion: 1, mode: 'request_control', currentDisplayId: 0, width: 1920, height: 1080,
  displays: [{ id: 0, name: '屏幕 1', width: 1920, height: 1080, primary: true }] };

const h = await startHarness();
try {
  const page = await h.open({ path: '/index.html?sessionId=sess-1', setup: { label: 'remote-session-sess-1', answers: { get_remote_session_snapshot: { ok: snapshot } } } });
  // Eight different 1080p pictures (noise, so that each JPEG is of a moving picture's size).
  const jpegs = [];
  for (let i = 0; i < 8; i++) {
    jpegs.push(Buffer.from(await page.evaluate(async (seed) => {
      const c = new OffscreenCanvas(1920, 1080);
      const g = c.getContext('2d');
      const img = g.createImageData(1920, 1080);
      let x = seed * 2654435761 >>> 0;
      for (let p = 0; p < img.data.length; p += 4) {
        x = (x * 1664525 + 1013904223) >>> 0;
        img.data[p] = x & 255; img.data[p + 1] = (x >> 8) & 255; img.data[p + 2] = (x >> 16) & 255; img.data[p + 3] = 255;
      }
      g.putImageData(img, 0, 0);
      const blob = await c.convertToBlob({ type: 'image/jpeg', quality: 0.8 });
      return [...new Uint8Array(await blob.arrayBuffer())];
    }, i + 1)));
  }
  const t0 = Date.now();
  const sequence = () => Math.floor(((Date.now() - t0) / 1000) * FPS) + 1;
  let served = 0;
  let empty = 0;
  await page.route('**/frame/**', async (route) => {
    const after = Number(route.request().headers()['x-after-sequence']);
    const seq = sequence();
    const body = seq > after ? record(jpegs[seq % jpegs.length], seq, 1920, 1080, 7680) : Buffer.alloc(0);
    if (body.length) served++; else empty++;
    await route.fulfill({ status: 200, contentType: 'application/octet-stream', body });
  });
  // The notices, from inside the page as the core's events arrive.
  await page.evaluate(([t0, fps]) => {
    setInterval(() => window.__fake.emit('remote-session://video-frame-available',
      { sessionId: 'sess-1', sequence: Math.floor(((Date.now() - t0) / 1000) * fps) + 1, width: 1920, height: 1080, rowStride: 7680 }), 1000 / fps);
  }, [t0, FPS]);
  await page.locator('.remote-session-canvas.visible').waitFor({ timeout: 60000 });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.enable');
  const live = async (ctor) => {
    const proto = await cdp.send('Runtime.evaluate', { expression: `${ctor}.prototype` });
    const found = await cdp.send('Runtime.queryObjects', { prototypeObjectId: proto.result.objectId });
    const n = await cdp.send('Runtime.callFunctionOn', { objectId: found.objects.objectId, functionDeclaration: 'function () { return this.length; }', returnByValue: true });
    return n.result.value;
  };
  const sample = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const { usedSize } = await cdp.send('Runtime.getHeapUsage');
    return { heap: usedSize / 1048576, bitmaps: await live('ImageBitmap'), blobs: await live('Blob'), u8: await live('Uint8Array'), buffers: await live('ArrayBuffer') };
  };
  const rows = [];
  for (let m = 0; m <= minutes; m++) {
    if (m > 0) await sleep(60_000);
    const s = await sample();
    rows.push({ m, ...s });
    console.log(`  ${String(m).padStart(3)} min  JS heap ${s.heap.toFixed(2)} MB  live ImageBitmap ${s.bitmaps}  Blob ${s.blobs}  Uint8Array ${s.u8}  ArrayBuffer ${s.buffers}  ` +
      `frames served ${served}, empty answers ${empty}`);
  }
  const base = rows.find((r) => r.m >= 3) ?? rows[0];
  const last = rows[rows.length - 1];
  const hours = (last.m - base.m) / 60 || 1;
  console.log(`JS heap after 3 min ${base.heap.toFixed(2)} MB, at ${last.m} min ${last.heap.toFixed(2)} MB: ${((last.heap - base.heap) / hours).toFixed(2)} MB/h; ` +
    `errors in the page: ${page.errors.length}`);
} finally {
  await h.close();
}
