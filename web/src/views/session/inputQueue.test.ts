import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RemoteSessionSnapshot } from '../../client/types';
import { INPUT_TEXTS, InputQueue, mapPointer, type RemoteInputEvent } from './inputQueue';
import { PASTE_TEXTS, PasteControl } from './paste';

const click = (action: 'down' | 'up'): RemoteInputEvent => ({ type: 'mouse_button', button: 'left', action });
const move = (x: number): RemoteInputEvent => ({ type: 'mouse_move', displayId: 0, x, y: 0 });

function rig(
  snap: RemoteSessionSnapshot | null,
  mode: 'control' | 'view' = 'control',
  answer: (n: number) => Promise<unknown> = async () => null,
) {
  const s = {
    snap,
    sent: [] as { seq: number; event: RemoteInputEvent; grantVersion: number }[],
    toasts: [] as string[],
    closes: 0,
  };
  const q = new InputQueue({
    snapshot: () => s.snap,
    localMode: () => mode,
    send: (f) => {
      s.sent.push(f);
      return answer(s.sent.length);
    },
    toastError: (t) => s.toasts.push(t),
    onClose: () => s.closes++,
  });
  q.reset();
  return { q, s };
}
const granted = { sessionId: 's', phase: 'connected', controlAllowed: true, grantVersion: 3 };
const waiting = { sessionId: 's', phase: 'connected', controlAllowed: false, grantVersion: 0 };

describe('the input queue', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('queues before control is granted, sends in order with seq from 1 and the newest move last', async () => {
    const { q, s } = rig(waiting);
    q.accept(move(0.1));
    q.accept(click('down'));
    q.accept(move(0.2));
    q.accept(move(0.3));
    await vi.advanceTimersByTimeAsync(0);
    expect(s.sent).toEqual([]);
    s.snap = granted;
    await q.drain();
    expect(s.sent.map((f) => [f.seq, f.event.type, (f.event as { x?: number }).x, f.grantVersion])).toEqual([
      [1, 'mouse_move', 0.1, 3],
      [2, 'mouse_button', undefined, 3],
      [3, 'mouse_move', 0.3, 3],
    ]);
  });

  it('a view-mode session without control queues nothing', async () => {
    const { q, s } = rig(waiting, 'view');
    q.accept(click('down'));
    s.snap = granted;
    await q.drain();
    expect(s.sent).toEqual([]);
  });

  it('pauses at 64 queued events with one toast; moves never fill the queue', async () => {
    const { q, s } = rig(waiting);
    for (let i = 0; i < 200; i++) q.accept(move(i / 200));
    // The held move joins the queue ahead of the first click: 1 + 63 fill it.
    for (let i = 0; i < 63; i++) q.accept(click('down'));
    for (let i = 0; i < 50; i++) q.accept(move(i / 50));
    expect(s.toasts).toEqual([]);
    q.accept(click('up'));
    q.accept(click('up'));
    expect(s.toasts).toEqual([INPUT_TEXTS.congested]);
    s.snap = granted;
    await q.drain();
    expect(s.sent).toEqual([]);
  });

  it('a send failure pauses; lost-connection codes close the window; 2 s without a reply is a failure', async () => {
    const cases: [unknown, string, number][] = [
      [{ code: 'INPUT_CHANNEL_CLOSED', message: 'x' }, INPUT_TEXTS.lost, 1],
      [{ code: 'SESSION_CLOSED', message: 'x' }, INPUT_TEXTS.lost, 1],
      [{ code: 'UNKNOWN', message: 'Data Channel Closed by peer' }, INPUT_TEXTS.lost, 1],
      [{ code: 'INPUT_REJECTED', message: '被拒绝' }, '被拒绝', 0],
      ['hang', INPUT_TEXTS.timeout, 0],
    ];
    for (const [error, toast, closes] of cases) {
      const { q, s } = rig(granted, 'control', (n) =>
        n === 1 ? Promise.resolve(null) : error === 'hang' ? new Promise(() => undefined) : Promise.reject(error),
      );
      q.accept(click('down'));
      q.accept(click('up'));
      q.accept(click('down'));
      await vi.advanceTimersByTimeAsync(2100);
      expect(
        s.sent.map((f) => f.seq),
        toast,
      ).toEqual([1, 2]);
      expect(s.toasts).toEqual([toast]);
      expect(s.closes).toBe(closes);
      q.accept(click('up')); // paused for the rest of the opening
      await vi.advanceTimersByTimeAsync(10);
      expect(s.sent.length).toBe(2);
    }
  });
});

describe('pointer mapping', () => {
  it('inverts the contained picture; margins map to the nearest edge', () => {
    const rect = { left: 100, top: 50, width: 1000, height: 500 }; // a 16:9 frame leaves side margins
    const ref = { width: 1920, height: 1080 };
    const dw = 1920 * (500 / 1080);
    const ox = (1000 - dw) / 2;
    const cases: [number, number, number, number][] = [
      [100, 50, 0, 0], // left margin
      [100 + ox, 300, 0, 0.5],
      [100 + ox + dw / 2, 300, 0.5, 0.5],
      [1100, 550, 1, 1], // right margin
      [100 + ox + dw + 10, 40, 1, 0],
    ];
    for (const [cx, cy, x, y] of cases) {
      const got = mapPointer(rect, ref, cx, cy);
      expect(got.x).toBeCloseTo(x, 6);
      expect(got.y).toBeCloseTo(y, 6);
    }
    expect(mapPointer({ left: 0, top: 0, width: 0, height: 0 }, null, 5, 5)).toEqual({ x: 0, y: 0 });
  });
});

describe('Ctrl+V', () => {
  function pasteRig(paths: string[], opts: { enabled?: boolean; snap?: RemoteSessionSnapshot | null } = {}) {
    const s = { keys: [] as string[], errors: [] as string[], ok: [] as string[], pasted: [] as string[][] };
    const p = new PasteControl({
      readPaths: async () => paths,
      paste: async (_id, ps) => {
        s.pasted.push(ps);
        return 1536;
      },
      clipboardEnabled: () => opts.enabled ?? true,
      snapshot: () => (opts.snap === undefined ? granted : opts.snap),
      accept: (e) => {
        if (e.type === 'key') s.keys.push(`${e.code}:${e.action}:${e.modifiers.ctrl}`);
      },
      toastError: (t) => s.errors.push(t),
      toastSuccess: (t) => s.ok.push(t),
    });
    return { p, s };
  }
  const ctrl = { alt: false, ctrl: true, meta: false, shift: false };

  it('without clipboard files the host gets V down and up at the release', async () => {
    const { p, s } = pasteRig([]);
    p.modifiedVDown();
    expect(s.keys).toEqual([]);
    await p.modifiedVUp(ctrl);
    expect(s.keys).toEqual(['KeyV:down:true', 'KeyV:up:true']);
    expect(p.checking).toBe(false);
  });

  it('with files: pasted first, then Ctrl down, V down, V up, Ctrl up and the toast', async () => {
    const { p, s } = pasteRig(['/a', '/b']);
    p.modifiedVDown();
    p.modifiedVDown(); // a second press while the check runs starts nothing
    await p.modifiedVUp(ctrl);
    expect(s.pasted).toEqual([['/a', '/b']]);
    expect(s.keys).toEqual(['ControlLeft:down:true', 'KeyV:down:true', 'KeyV:up:true', 'ControlLeft:up:false']);
    expect(s.ok).toEqual(['已将 2 个文件放入远程剪贴板（1.5 KB）']);
  });

  it('with files but no clipboard grant, or not connected: a toast and nothing sent', async () => {
    for (const [opts, text] of [
      [{ enabled: false }, PASTE_TEXTS.notAllowed],
      [{ snap: null }, PASTE_TEXTS.notConnected],
    ] as const) {
      const { p, s } = pasteRig(['/a'], opts);
      p.modifiedVDown();
      await p.modifiedVUp(ctrl);
      expect(s.keys).toEqual([]);
      expect(s.pasted).toEqual([]);
      expect(s.errors).toEqual([text]);
    }
  });
});
