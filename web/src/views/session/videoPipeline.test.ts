import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RemoteSessionSnapshot } from '../../client/types';
import { buildFrameRecord, type ParsedFrame } from './frameRecord';
import { TEXTS, VideoPipeline, type PipelineDeps } from './videoPipeline';

const jpeg = (seq: number) => buildFrameRecord(Uint8Array.from([0xff, 0xd8, 9]), seq, 4, 2, 16);

// A scripted core around one pipeline; frames are answered from `replies` (FIFO), else empty.
function rig(
  opts: {
    snapshot?: RemoteSessionSnapshot | null;
    draw?: (f: ParsedFrame) => Promise<'webgl2' | 'canvas2d'>;
    onView?: () => void;
    prepare?: (f: ParsedFrame) => void;
  } = {},
) {
  let snap: RemoteSessionSnapshot | null = null;
  const handlers: Record<string, (p: unknown) => void> = {};
  const replies: (() => Promise<unknown>)[] = [];
  const state = {
    fetches: [] as [string, number][],
    drawn: [] as number[],
    reports: [] as [string, string][],
    closes: 0,
    inFlight: 0,
    maxInFlight: 0,
  };
  const deps: PipelineDeps = {
    inShell: true,
    getSnapshot: async () => opts.snapshot ?? null,
    takeFrame: async (id, after) => {
      state.fetches.push([id, after]);
      state.inFlight++;
      state.maxInFlight = Math.max(state.maxInFlight, state.inFlight);
      try {
        return await (replies.shift() ?? (async () => new Uint8Array(0)))();
      } finally {
        state.inFlight--;
      }
    },
    subscribe: async (event, cb) => {
      handlers[event] = cb;
      return () => delete handlers[event];
    },
    draw:
      opts.draw ??
      (async (f) => {
        state.drawn.push(f.sequence);
        return 'canvas2d';
      }),
    releaseGpu: () => undefined,
    snapshot: () => snap,
    setSnapshot: (s) => {
      snap = s;
    },
    clearSnapshot: () => {
      snap = null;
    },
    onView: opts.onView ?? (() => undefined),
    prepare: opts.prepare,
    reportFailure: (id, m) => state.reports.push([id, m]),
    onClose: () => state.closes++,
    raf: (cb) => setTimeout(cb, 16) as unknown as number,
    cancelRaf: (h) => clearTimeout(h),
    log: { error: () => undefined, warn: () => undefined, info: () => undefined },
  };
  const p = new VideoPipeline(deps, 's1');
  return {
    p,
    state,
    handlers,
    replies,
    setSnap: (s: RemoteSessionSnapshot | null) => {
      snap = s;
    },
  };
}

const connected = { sessionId: 's1', role: 'controller', phase: 'connected' };

describe('the frame machine', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('keeps one fetch in flight, asks after the last sequence and drops old and foreign frames', async () => {
    const r = rig({ snapshot: connected });
    let release!: (v: unknown) => void;
    r.replies.push(async () => jpeg(5)); // the start's fetch after 0
    r.replies.push(
      () =>
        new Promise((res) => {
          release = res;
        }),
    );
    r.p.reset();
    r.p.start();
    await vi.advanceTimersByTimeAsync(20);
    expect(r.state.fetches[0]).toEqual(['s1', 0]);
    expect(r.state.drawn).toEqual([5]);
    await vi.advanceTimersByTimeAsync(500); // ten polls while one fetch hangs
    expect(r.state.maxInFlight).toBe(1);
    expect(r.state.fetches[1]).toEqual(['s1', 5]);
    release(jpeg(5)); // same sequence: dropped
    r.replies.push(async () => jpeg(4)); // older: dropped
    r.replies.push(async () => jpeg(7));
    await vi.advanceTimersByTimeAsync(200);
    expect(r.state.drawn).toEqual([5, 7]);
    r.handlers.frame({ sessionId: 'other', sequence: 99 }); // a foreign notice fetches nothing
    const before = r.state.fetches.length;
    await vi.advanceTimersByTimeAsync(0);
    expect(r.state.fetches.length).toBe(before);
    expect(r.state.reports).toEqual([]);
    r.p.dispose();
  });

  it('polls every 50 ms before and after frame notices, after the last sequence', async () => {
    const r = rig({ snapshot: connected });
    r.p.reset();
    r.p.start();
    await vi.advanceTimersByTimeAsync(1000);
    const unnoticed = r.state.fetches.length;
    expect(unnoticed).toBeGreaterThanOrEqual(15);
    r.replies.push(async () => jpeg(3));
    r.handlers.frame({ sessionId: 's1', sequence: 3 });
    await vi.advanceTimersByTimeAsync(20);
    expect(r.state.drawn).toEqual([3]);
    // A notice that never comes: the poll alone brings the next frame within one interval.
    const noticed = r.state.fetches.length;
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.state.fetches.length - noticed).toBeGreaterThanOrEqual(15);
    expect(r.state.fetches.slice(noticed).every(([id, after]) => id === 's1' && after === 3)).toBe(true);
    r.replies.push(async () => jpeg(4));
    await vi.advanceTimersByTimeAsync(60);
    expect(r.state.drawn).toEqual([3, 4]);
    r.p.dispose();
  });

  it('reports an error that outlives the 2.5 s grace once, and none that a frame clears', async () => {
    const r = rig({ snapshot: connected });
    r.replies.push(async () => new Uint8Array(0)); // the start's fetch
    r.replies.push(async () => new Uint8Array(23));
    r.p.reset();
    r.p.start();
    await vi.advanceTimersByTimeAsync(2000);
    expect(r.p.view.errorText).toBe(TEXTS.unparsable);
    expect(r.state.reports).toEqual([]);
    r.replies.push(async () => jpeg(1));
    await vi.advanceTimersByTimeAsync(2000);
    expect(r.p.view.errorText).toBeNull();
    expect(r.state.reports).toEqual([]);

    const q = rig({ snapshot: connected });
    q.replies.push(async () => new Uint8Array(0));
    q.replies.push(async () => {
      throw { code: 'X', message: '坏了' };
    });
    q.p.reset();
    q.p.start();
    await vi.advanceTimersByTimeAsync(3000);
    expect(q.state.reports).toEqual([['s1', TEXTS.fetchFailed + '坏了']]);
    expect(q.state.closes).toBe(1);
    q.p.setError('later');
    await vi.advanceTimersByTimeAsync(5000);
    expect(q.state.reports.length).toBe(1);
    r.p.dispose();
    q.p.dispose();
  });

  it('times a fetch out after 5 s and keeps polling', async () => {
    const r = rig({ snapshot: connected });
    r.replies.push(async () => jpeg(1));
    r.replies.push(() => new Promise(() => undefined));
    r.p.reset();
    r.p.start();
    await vi.advanceTimersByTimeAsync(5100);
    expect(r.p.view.errorText).toBe(TEXTS.fetchFailed + TEXTS.fetchTimeout);
    expect(r.state.reports).toEqual([]); // a frame was drawn: errors only mark the overlay
    r.replies.push(async () => jpeg(2));
    await vi.advanceTimersByTimeAsync(200);
    expect(r.p.view.errorText).toBeNull();
    r.p.dispose();
  });

  it('the 45 s rule reports only with a snapshot that is not closed', async () => {
    const none = rig({ snapshot: null });
    none.p.reset();
    none.p.start();
    await vi.advanceTimersByTimeAsync(46_000);
    expect(none.state.reports).toEqual([]);

    const waiting = rig({ snapshot: { sessionId: 's1', role: 'controller', phase: 'connecting' } });
    waiting.p.reset();
    waiting.p.start();
    await vi.advanceTimersByTimeAsync(44_000);
    expect(waiting.state.reports).toEqual([]);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(waiting.state.reports).toEqual([['s1', TEXTS.firstFrameTimeout]]);
    expect(waiting.state.closes).toBe(1);
    none.p.dispose();
    waiting.p.dispose();
  });

  it('phase failed reports the video error; phase closed closes without a report', async () => {
    const r = rig({ snapshot: connected });
    r.p.reset();
    r.p.start();
    await vi.advanceTimersByTimeAsync(10);
    r.handlers.snapshot({ sessionId: 'other', phase: 'failed' }); // another session's
    r.handlers.snapshot({ sessionId: 's1', phase: 'failed', videoError: '解码器已停止' });
    r.handlers.snapshot({ sessionId: 's1', phase: 'failed' });
    expect(r.state.reports).toEqual([['s1', '解码器已停止']]);
    expect(r.state.closes).toBe(1);

    const c = rig({ snapshot: connected });
    c.p.reset();
    c.p.start();
    await vi.advanceTimersByTimeAsync(10);
    c.handlers.snapshot({ sessionId: 's1', phase: 'closed' });
    await vi.advanceTimersByTimeAsync(50_000);
    expect(c.state.reports).toEqual([]);
    expect(c.state.closes).toBe(1);
    r.p.dispose();
    c.p.dispose();
  });

  it('a draw failure turns the GPU off, replaces the canvas once and the next frame draws', async () => {
    const gpuFlags: boolean[] = [];
    let fail = true;
    const r = rig({
      snapshot: connected,
      draw: async (_f) => {
        throw new Error('unused');
      },
    });
    (r.p as unknown as { d: PipelineDeps }).d.draw = async (_f, gpu) => {
      gpuFlags.push(gpu);
      if (fail) {
        fail = false;
        throw new Error('no 2d context');
      }
      return 'canvas2d';
    };
    r.replies.push(async () => jpeg(1));
    r.p.reset();
    r.p.start();
    await vi.advanceTimersByTimeAsync(30);
    expect(r.p.view.canvasGeneration).toBe(1);
    expect(r.p.view.canvasVisible).toBe(false);
    expect(r.p.view.errorText).toBe(TEXTS.gpuFailed + 'no 2d context');
    r.replies.push(async () => jpeg(2));
    await vi.advanceTimersByTimeAsync(100);
    expect(gpuFlags).toEqual([true, false]);
    expect(r.p.view).toMatchObject({
      canvasVisible: true,
      canvasGeneration: 1,
      errorText: null,
      drawnSize: { width: 4, height: 2 },
    });
    r.p.dispose();
  });

  it('starts the decode at the hand-off, tells the view only of changes and draws the newest frame', async () => {
    const events: string[] = [];
    let views = 0;
    const r = rig({
      snapshot: connected,
      prepare: (f) => events.push(`prepare ${f.sequence}`),
      draw: async (f) => {
        events.push(`draw ${f.sequence}`);
        return 'canvas2d';
      },
      onView: () => views++,
    });
    r.replies.push(async () => jpeg(1));
    r.p.reset();
    r.p.start();
    await vi.advanceTimersByTimeAsync(30);
    const afterFirst = views;
    for (let seq = 2; seq <= 6; seq++) {
      r.replies.push(async () => jpeg(seq));
      await vi.advanceTimersByTimeAsync(60);
    }
    expect(events).toEqual([
      'prepare 1',
      'draw 1',
      'prepare 2',
      'draw 2',
      'prepare 3',
      'draw 3',
      'prepare 4',
      'draw 4',
      'prepare 5',
      'draw 5',
      'prepare 6',
      'draw 6',
    ]);
    expect(views).toBe(afterFirst); // same size, no error: nothing to re-render
    r.p.dispose();
  });
});
