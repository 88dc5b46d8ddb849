// Frames of a live session in the session window: per stored frame the fetch through the
// frame address, the JPEG decode and the draw (median, p99) and how many of the store's frames
// were drawn, beside the same frames as Base64 through the bridge. Two real velmars through a
// local rendezvous server, the host's on an X display of its own at 1920×1080.
// Usage (under scripts/with-desktop.sh, DISPLAY set): VELMAR=build/velmar node bench/session_frames.mjs [seconds]
import { withDriver, inPage, run_in, waitFor, withPair } from '../web/e2e/velmar-driver.mjs';

const seconds = Number(process.argv[2] ?? 10);
const velmar = process.env.VELMAR;
if (!velmar || !process.env.DISPLAY) throw new Error('VELMAR and DISPLAY must be set');
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// Runs in the session window: one loop per transport, each frame fetched, decoded and drawn
// before the next is asked for.
const measure = (transport) => inPage(`
  const s = await invoke('get_remote_session_snapshot', { sessionId: null });
  const id = s.sessionId;
  const canvas = document.createElement('canvas');
  canvas.width = 1920; canvas.height = 1080;
  const ctx = canvas.getContext('2d');
  const fromBase64 = (t) => { const raw = atob(t); const out = new Uint8Array(raw.length); for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i); return out; };
  const take = ${transport === 'scheme'}
    ? async (after) => new Uint8Array(await (await fetch('/frame/' + id + '?afterSequence=' + after, { cache: 'no-store' })).arrayBuffer())
    : async (after) => { const r = await invoke('take_remote_video_frame', { sessionId: id, afterSequence: after }); return typeof r === 'string' ? fromBase64(r) : new Uint8Array(0); };
  const rows = [];
  let after = 0, first = null, last = null;
  const end = performance.now() + ${seconds * 1000};
  while (performance.now() < end) {
    const t0 = performance.now();
    const bytes = await take(after);
    const t1 = performance.now();
    if (bytes.byteLength < 24) { await new Promise((r) => setTimeout(r, 5)); continue; }
    const view = new DataView(bytes.buffer, bytes.byteOffset + bytes.byteLength - 24, 24);
    const sequence = Number(view.getBigUint64(4, true));
    const bitmap = await createImageBitmap(new Blob([bytes.subarray(0, bytes.byteLength - 24)], { type: 'image/jpeg' }));
    const t2 = performance.now();
    ctx.drawImage(bitmap, 0, 0);
    ctx.getImageData(0, 0, 1, 1);
    bitmap.close();
    const t3 = performance.now();
    rows.push({ fetch: t1 - t0, decode: t2 - t1, draw: t3 - t2, total: t3 - t0 });
    if (first === null) first = sequence;
    last = sequence;
    after = sequence;
  }
  return { rows, stored: last === null ? 0 : last - first + 1, drawn: rows.length };`);

const stat = (values) => {
  const v = [...values].sort((a, b) => a - b);
  const at = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  return `median ${at(0.5).toFixed(1)} ms, p99 ${at(0.99).toFixed(1)} ms`;
};

await withPair(async ({ host, controller }) => {
  await withDriver(host.env, async ({ session: hostSession }) => {
    await withDriver(controller.env, async ({ wd, session: controllerSession }) => {
      const h = await hostSession();
      const c = await controllerSession();
      for (const side of [h, c]) {
        await side.settled(inPage(`await waitEl('.remote-authorization-page'); return 1;`));
        await run_in(side.js, `(await waitEl('.remote-authorization-check input')).click();
          (await waitEl('button', '同意并开始使用')).click(); await waitEl('[data-testid="device-code"]'); return 1;`);
      }
      const card = await run_in(h.js, `
        const code = await waitText('[data-testid="device-code"]', (t) => t.replace(/\\D/g, '').length === 9);
        (await waitEl('.prototype-kind-button')).click();
        (await waitEl('.ant-dropdown-menu-item', '临时密码')).click();
        (await waitEl('button[aria-label="显示或隐藏验证码"]')).click();
        const otp = await waitText('[data-testid="one-time-password"]', (t) => /^\\d{6}$/.test(t.trim()));
        return { code: code.replace(/\\D/g, ''), otp: otp.trim() };`);
      const type = async (css, text) => {
        const el = (await wd('POST', `/session/${c.sid}/element`, { using: 'css selector', value: css }))[ELEMENT];
        await wd('POST', `/session/${c.sid}/element/${el}/value`, { text });
      };
      await type('#remote-code', card.code);
      await type('input[aria-label="访问验证码，可为空"]', card.otp);
      await run_in(c.js, `(await waitEl('.prototype-connect-row button', '连接')).click(); return 1;`);
      await waitFor(async () => {
        for (const x of await wd('GET', `/session/${c.sid}/window/handles`)) {
          await wd('POST', `/session/${c.sid}/window`, { handle: x });
          const r = await c.js(inPage(`return !!document.querySelector('.remote-session-canvas.visible');`)).catch(() => ({}));
          if (r.ok) return x;
        }
        return null;
      }, 'the session window showing the picture', 600);
      for (const transport of ['scheme', 'base64']) {
        const raw = await c.js(measure(transport));
        if (!raw?.ok) throw new Error(JSON.stringify(raw).slice(0, 500));
        const r = raw.ok;
        const name = transport === 'scheme' ? 'frame address' : 'Base64 through the bridge';
        console.log(`${name}: ${r.drawn} of ${r.stored} stored frames drawn in ${seconds} s (${(r.drawn / seconds).toFixed(1)} fps, store 5 fps)`);
        for (const k of ['fetch', 'decode', 'draw', 'total']) console.log(`  ${k.padEnd(6)} ${stat(r.rows.map((x) => x[k]))}`);
      }
    });
  });
});
