// The session window against the fake bridge: the pending screen, binding by event and by poll,
// the stop procedure, and frames drawn from the page's own /frame/ source.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, frameRecord as record, useHarness, waitCall } from './harness.mjs';

const h = useHarness();

const LABEL = 'remote-session-pending-abc-123456';
const pendingPath = (approval, code = '987%20654%20321') =>
  `/index.html?pendingId=abc-123456&deviceCode=${code}&mode=control&approval=${approval}`;
const snapshot = (over = {}) => ({
  sessionId: 'sess-1',
  role: 'controller',
  phase: 'connected',
  deviceCode: '987 654 321',
  deviceName: '办公室电脑',
  platform: 'linux',
  controlAllowed: true,
  grantVersion: 1,
  mode: 'request_control',
  currentDisplayId: 0,
  width: 64,
  height: 32,
  displays: [{ id: 0, name: '屏幕 1', width: 64, height: 32, primary: true }],
  ...over,
});

// Frames for the page: the newest record, served once per sequence like the core's store.
async function serveFrames(page) {
  const state = { latest: null, fetches: [] };
  await page.route('**/frame/**', async (route) => {
    const url = new URL(route.request().url());
    const after = Number(route.request().headers()['x-after-sequence']);
    state.fetches.push({ url: url.href, path: url.pathname, after });
    const body = state.latest && state.latest.seq > after ? state.latest.bytes : Buffer.alloc(0);
    await route.fulfill({ status: 200, contentType: 'application/octet-stream', body });
  });
  return {
    state,
    put: (seq, bytes) => {
      state.latest = { seq, bytes };
    },
  };
}

async function jpegBytes(page, w, h, color) {
  const arr = await page.evaluate(
    async ([w, h, color]) => {
      const c = new OffscreenCanvas(w, h);
      const g = c.getContext('2d');
      g.fillStyle = color;
      g.fillRect(0, 0, w, h);
      const blob = await c.convertToBlob({ type: 'image/jpeg', quality: 0.95 });
      return [...new Uint8Array(await blob.arrayBuffer())];
    },
    [w, h, color],
  );
  return Buffer.from(arr);
}

const pixel = (page, x, y) =>
  page.evaluate(
    ([x, y]) => {
      const c = document.querySelector('.remote-session-canvas.visible');
      if (!c) return null;
      const g = c.getContext('2d');
      return g ? [...g.getImageData(x, y, 1, 1).data] : 'no2d';
    },
    [x, y],
  );

const noWebgl2 = () => {
  const orig = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
    return kind === 'webgl2' ? null : orig.call(this, kind, ...rest);
  };
};

test('pending screen: the texts for approval 1 and 0; no parameters at all', async () => {
  for (const [approval, step, footer] of [
    ['1', '等待对方接收远程请求（最多 75 秒）', '等待对方接收连接请求'],
    ['0', '正在校验访问密码，无需对方确认', '密码校验处理中'],
  ]) {
    const page = await h.open({ path: pendingPath(approval), setup: { label: LABEL } });
    await page.getByText(step).waitFor();
    await page.getByText(footer).waitFor();
    await page.getByText('● 987654321').waitFor();
  }
  const bare = await h.open({ path: '/index.html', setup: { label: 'remote-session-x' } });
  await bare.getByText('远程会话参数缺失，请关闭窗口后重新连接。').waitFor();
});

test('binding: by the opener event, and by poll only for a live controller session of this device code', async () => {
  const byEvent = await h.open({
    path: pendingPath('0'),
    setup: { label: LABEL, answers: { get_remote_session_snapshot: { ok: null } } },
  });
  await byEvent.getByText('正在查找设备并建立安全连接').waitFor();
  await emit(byEvent, 'remote-session://window-bind', {
    windowLabel: 'remote-session-other',
    snapshot: snapshot({ sessionId: 'x' }),
    mode: 'control',
  });
  await emit(byEvent, 'remote-session://window-bind', { windowLabel: LABEL, snapshot: snapshot(), mode: 'control' });
  await byEvent.getByLabel('远程桌面实时画面').waitFor({ state: 'attached' });
  // A later binding for another session never moves the window.
  await emit(byEvent, 'remote-session://window-bind', {
    windowLabel: LABEL,
    snapshot: snapshot({ sessionId: 'sess-2' }),
    mode: 'control',
  });
  await byEvent.waitForTimeout(200);
  const ids = (await calls(byEvent, 'get_remote_session_snapshot')).map((c) => c.args.sessionId).filter(Boolean);
  assert.ok(ids.length > 0 && ids.every((id) => id === 'sess-1'), JSON.stringify(ids));

  for (const wrong of [
    snapshot({ role: 'host' }),
    snapshot({ deviceCode: '111 222 333' }),
    snapshot({ phase: 'failed' }),
  ]) {
    const page = await h.open({
      path: pendingPath('0'),
      setup: { label: LABEL, answers: { get_remote_session_snapshot: { ok: wrong } } },
    });
    await page.waitForFunction(() => window.__fake.named('get_remote_session_snapshot').length >= 3);
    assert.equal(await page.getByText('正在查找设备并建立安全连接').isVisible(), true, JSON.stringify(wrong));
  }
  // A session that is there when the page's script runs: the view starts with it, and the
  // waiting overlay is never put up.
  const sawPending = () => {
    new MutationObserver(() => {
      if (document.querySelector('.remote-session-pending-shell')) window.__sawPending = true;
    }).observe(document, { childList: true, subtree: true });
  };
  const byPoll = await h.open({
    path: pendingPath('0'),
    watch: sawPending,
    setup: { label: LABEL, answers: { get_remote_session_snapshot: { ok: snapshot() } } },
  });
  await byPoll.getByText('办公室电脑', { exact: true }).waitFor();
  assert.equal(await byPoll.evaluate(() => window.__sawPending ?? false), false);
  // A session that started before the page listened is found at once, not at the first tick.
  const early = await h.open({
    clock: true,
    path: pendingPath('0'),
    setup: { label: LABEL, answers: { get_remote_session_snapshot: { ok: snapshot() } } },
  });
  await early.getByText('办公室电脑', { exact: true }).waitFor();
});

test('stop: a pending cancel or close stops its own start; one stop by id per window; a hung stop closes after 15 s', async () => {
  // The cancel button, and the window's close request: the window's start by its pending id,
  // answered before the window goes; never the current session, never a stop by id.
  for (const how of ['button', 'close']) {
    const pending = await h.open({
      path: pendingPath('1'),
      setup: {
        label: LABEL,
        answers: { get_remote_session_snapshot: { ok: null }, stop_remote_session: { hold: true } },
      },
    });
    await pending.getByRole('button', { name: '取消连接' }).waitFor();
    if (how === 'button') await pending.getByRole('button', { name: '取消连接' }).click();
    else {
      await waitCall(pending, 'plugin:window|intercept_close');
      await emit(pending, 'app://window-close-requested', null);
    }
    await waitCall(pending, 'stop_remote_session');
    assert.deepEqual(
      (await calls(pending, 'stop_remote_session')).map((c) => c.args),
      [{ pendingId: 'abc-123456' }],
      how,
    );
    assert.equal(
      (await calls(pending, 'plugin:window|destroy')).length,
      0,
      `${how}: destroyed before the stop answered`,
    );
    await pending.evaluate(() => window.__fake.release('stop_remote_session', { ok: false }));
    await waitCall(pending, 'plugin:window|destroy');
    assert.equal((await calls(pending, 'stop_remote_session_by_id')).length, 0, how);
    await h.closePages();
  }

  const bound = await h.open({
    path: '/index.html?sessionId=sess-1&mode=control',
    setup: { label: 'remote-session-sess-1', answers: { get_remote_session_snapshot: { ok: snapshot() } } },
  });
  await bound.getByLabel('关闭远程窗口').waitFor();
  // The view asks to decide its window's close; main's close request is none of its business.
  await waitCall(bound, 'plugin:window|intercept_close');
  assert.deepEqual(
    (await calls(bound, 'plugin:window|intercept_close')).map((c) => c.args),
    [{ value: true }],
  );
  await emit(bound, 'app://close-requested', null);
  await bound.waitForTimeout(200);
  assert.equal((await calls(bound, 'stop_remote_session_by_id')).length, 0);
  await emit(bound, 'app://window-close-requested', null);
  await emit(bound, 'app://window-close-requested', null);
  await waitCall(bound, 'plugin:window|destroy');
  await bound.waitForTimeout(200);
  assert.deepEqual(
    (await calls(bound, 'stop_remote_session_by_id')).map((c) => c.args),
    [{ sessionId: 'sess-1' }],
  );

  const hung = await h.open({
    clock: true,
    path: '/index.html?sessionId=sess-1',
    setup: {
      label: 'remote-session-sess-1',
      answers: { get_remote_session_snapshot: { ok: snapshot() }, stop_remote_session_by_id: { hold: true } },
    },
  });
  await hung.getByLabel('关闭远程窗口').waitFor();
  await hung.getByLabel('关闭远程窗口').click();
  await hung.getByRole('button', { name: '确认断开' }).click();
  await waitCall(hung, 'stop_remote_session_by_id');
  await hung.clock.runFor(14_000);
  assert.equal((await calls(hung, 'plugin:window|destroy')).length, 0);
  await hung.clock.runFor(1_500);
  await waitCall(hung, 'plugin:window|destroy');
});

// Whether an element was rendered again since `mark` took note of it: React gives a rendered
// element a new props object (on the element, under its own key), and keeps it otherwise. The
// mark waits until the view is quiet (five frames without a render): an opening view renders a
// few times more after its first figures show (the stage's fit, the settings read).
const markRenders = (page) =>
  page.evaluate(async () => {
    const props = (el) => el[Object.keys(el).find((k) => k.startsWith('__reactProps$'))];
    const now = () => ({
      view: props(document.querySelector('section.remote-session-shell')),
      footer: props(document.querySelector('footer.remote-session-footer')),
    });
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    let quiet = 0;
    for (let frames = 0; quiet < 5; frames++) {
      if (frames === 600) throw new Error('the session view renders without end');
      const before = now();
      await frame();
      const after = now();
      quiet = after.view === before.view && after.footer === before.footer ? quiet + 1 : 0;
    }
    window.__marked = now();
  });
const renderedSinceMark = (page) =>
  page.evaluate(async () => {
    // The store's update renders before the next task; a frame and a task later it is done.
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const props = (el) => el[Object.keys(el).find((k) => k.startsWith('__reactProps$'))];
    return {
      view: props(document.querySelector('section.remote-session-shell')) !== window.__marked.view,
      footer: props(document.querySelector('footer.remote-session-footer')) !== window.__marked.footer,
    };
  });

// The core sends a snapshot about once a second. One that changes nothing shown renders nothing;
// the footer's own figures render the footer alone; every change is shown.
test('snapshots: the view renders only what a snapshot changed, and shows every change', async () => {
  const metrics = (n, t = 0) => ({
    rtpPackets: 900 + n,
    accessUnits: 10 + n,
    decoderInputs: 10 + n,
    decoderOutputs: 10 + n,
    presentedFrames: 10 + n,
    lastPacketTimestamp: t,
  });
  const first = snapshot({ latencyMs: 12, fps: 1, transportPath: 'direct', videoMetrics: metrics(0) });
  const page = await h.open({
    path: '/index.html?sessionId=sess-1',
    setup: { label: 'remote-session-sess-1', answers: { get_remote_session_snapshot: { ok: first } } },
  });
  const footer = page.getByLabel('远程会话状态');
  await footer.getByText('延迟 12 ms').waitFor();
  await footer.getByText('900 / 10 / 10 / 10 / 10').waitFor();
  const send = (s) => emit(page, 'remote-session://snapshot', s);

  await markRenders(page);
  await send(first);
  await send({ ...first });
  await send({ ...first, videoMetrics: metrics(0, 3000) }); // a packet's time, not shown
  assert.deepEqual(await renderedSinceMark(page), { view: false, footer: false }, 'unchanged snapshots');

  await send({ ...first, latencyMs: 40, fps: 5, transportPath: 'relay', videoMetrics: metrics(60, 6000) });
  for (const text of ['延迟 40 ms', '5 FPS', '中继连接', '960 / 70 / 70 / 70 / 70'])
    await footer.getByText(text).waitFor();
  assert.deepEqual(await renderedSinceMark(page), { view: false, footer: true }, "the footer's figures");

  await markRenders(page);
  await send({ ...first, latencyMs: 40, controlAllowed: false, deviceName: '家里的电脑' });
  await footer.getByText('等待被控端允许控制').waitFor();
  await page.getByText('家里的电脑').first().waitFor();
  assert.deepEqual(await renderedSinceMark(page), { view: true, footer: true }, 'the rights and the name');
  assert.deepEqual(page.errors, []);
});

test('frames: a JPEG and a padded BGRA frame draw through canvas2d with WebGL2 off', async () => {
  const page = await h.open({
    path: '/index.html?sessionId=sess-1',
    setup: { label: 'remote-session-sess-1', answers: { get_remote_session_snapshot: { ok: snapshot() } } },
  });
  await page.addInitScript(noWebgl2);
  const frames = await serveFrames(page);
  await page.reload();
  frames.put(1, record(await jpegBytes(page, 64, 32, '#ff0000'), 1, 64, 32, 256));
  await page.locator('.remote-session-canvas.visible').waitFor();
  const red = await pixel(page, 10, 10);
  assert.ok(red[0] > 200 && red[1] < 60 && red[2] < 60, JSON.stringify(red));
  await page.getByText('64 × 32').first().waitFor();
  assert.equal(frames.state.fetches[0].path, '/frame/sess-1');

  // BGRA, 4 x 2, rows 24 bytes apart: blue pixels and 8 bytes of white padding per row.
  const rows = Buffer.alloc(48, 0xff);
  for (let r = 0; r < 2; r++) for (let c = 0; c < 4; c++) rows.set([255, 0, 0, 255], r * 24 + c * 4);
  frames.put(2, record(rows, 2, 4, 2, 24));
  await page.getByText('4 × 2').first().waitFor();
  for (const x of [0, 3]) assert.deepEqual(await pixel(page, x, 1), [0, 0, 255, 255]);
  const seen = frames.state.fetches.map((f) => f.after);
  assert.ok(seen.includes(1), 'fetches ask after the last sequence');
  // One address for every fetch of the session: the web view keeps something of each address.
  assert.deepEqual([...new Set(frames.state.fetches.map((f) => f.url))], [new URL('/frame/sess-1', page.url()).href]);
  assert.deepEqual(page.errors, []);
});

test('frames: a JPEG after GPU frames replaces the canvas once, then draws through 2D', async () => {
  const page = await h.open({
    path: '/index.html?sessionId=sess-1',
    setup: { label: 'remote-session-sess-1', answers: { get_remote_session_snapshot: { ok: snapshot() } } },
  });
  const frames = await serveFrames(page);
  await page.reload();
  const gpu = await page.evaluate(() => !!document.createElement('canvas').getContext('webgl2'));
  if (!gpu) return; // this browser has no WebGL2 at all: the path above covers it
  const rows = Buffer.alloc(4 * 2 * 4, 0x80);
  frames.put(1, record(rows, 1, 4, 2, 16));
  await page.locator('.remote-session-canvas.visible').waitFor();
  const first = await page.locator('.remote-session-canvas').elementHandle();
  frames.put(2, record(await jpegBytes(page, 64, 32, '#00ff00'), 2, 64, 32, 256));
  await page.waitForFunction((old) => {
    const c = document.querySelector('.remote-session-canvas');
    return c && c !== old;
  }, first);
  frames.put(3, record(await jpegBytes(page, 64, 32, '#00ff00'), 3, 64, 32, 256));
  await page.getByText('64 × 32').first().waitFor();
  await page.locator('.remote-session-canvas.visible').waitFor();
  const green = await pixel(page, 5, 5);
  assert.ok(green[1] > 200 && green[0] < 60, JSON.stringify(green));
});

// Each Blob's bytes are copied into the web view's network process, whose memory grew over a
// long session: a JPEG frame makes one Blob, the one its decode reads, and no other.
test('frames: each JPEG frame is decoded from one Blob', async () => {
  const page = await h.open({
    path: '/index.html?sessionId=sess-1',
    setup: { label: 'remote-session-sess-1', answers: { get_remote_session_snapshot: { ok: snapshot() } } },
  });
  await page.addInitScript(() => {
    const Original = window.Blob;
    window.__jpegBlobs = 0;
    window.Blob = class extends Original {
      constructor(parts, options) {
        super(parts, options);
        if (options?.type === 'image/jpeg') window.__jpegBlobs++;
      }
    };
  });
  const frames = await serveFrames(page);
  await page.reload();
  const colors = ['#ff0000', '#00ff00', '#0000ff', '#ffff00', '#00ffff'];
  for (const [i, color] of colors.entries()) {
    frames.put(i + 1, record(await jpegBytes(page, 64, 32, color), i + 1, 64, 32, 256));
    await page.waitForFunction(
      ([want]) => {
        const c = document.querySelector('.remote-session-canvas.visible');
        const d = c?.getContext('2d')?.getImageData(10, 10, 1, 1).data;
        return d && Math.abs(d[0] - want[0]) < 40 && Math.abs(d[1] - want[1]) < 40 && Math.abs(d[2] - want[2]) < 40;
      },
      [[parseInt(color.slice(1, 3), 16), parseInt(color.slice(3, 5), 16), parseInt(color.slice(5, 7), 16)]],
    );
  }
  assert.equal(await page.evaluate(() => window.__jpegBlobs), colors.length);
  assert.deepEqual(page.errors, []);
});
