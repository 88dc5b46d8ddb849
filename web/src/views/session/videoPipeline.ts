// The session view's frame machine: one fetch in flight, newer frames only, one pending frame,
// draws on animation frames, and the status rules that turn a session that never shows a
// picture into one failure report. The canvas work is the drawer's; this file holds no DOM.
import { errorMessage } from '../../client/errors';
import type { RemoteSessionSnapshot } from '../../client/types';
import { withTimeLimit } from '../shared/timeLimit';
import type { DrawMarks, RendererName } from './drawer';
import { frameDrawable, parseFrameRecord, replyBytes, type ParsedFrame } from './frameRecord';
import type { FrameTiming } from './frameTimings';

export const POLL_MS = 50;
export const FETCH_LIMIT_MS = 5_000;
export const FIRST_FRAME_LIMIT_MS = 45_000;
export const ERROR_GRACE_MS = 2_500;

export const TEXTS = {
  initFailed: '初始化远程画面失败：',
  fetchTimeout: '读取远程画面超时，正在重试',
  fetchFailed: '读取远程画面失败：',
  unparsable: '远程画面传输数据无法解析，正在等待下一帧',
  invalid: '远程画面数据无效，正在等待下一帧',
  gpuFailed: '远程画面 GPU 绘制失败，正在切换兼容模式：',
  videoError: '远程画面处理失败：',
  startFailed: '远程会话建立失败',
  firstFrameTimeout: '等待远程画面超时，请确认对方已接受连接且设备保持在线',
} as const;

export interface VideoView {
  errorText: string | null;
  canvasVisible: boolean;
  firstFrameDrawn: boolean;
  drawnSize: { width: number; height: number } | null;
  canvasGeneration: number;
}

export interface PipelineDeps {
  inShell: boolean;
  getSnapshot: (sessionId: string | null) => Promise<unknown>;
  takeFrame: (sessionId: string, afterSequence: number) => Promise<unknown>;
  subscribe: (event: 'snapshot' | 'frame', cb: (payload: unknown) => void) => Promise<() => void>;
  // Starts decoding a checked frame that waits for its animation frame (optional).
  prepare?: (frame: ParsedFrame) => void;
  // Draws one checked frame; rejects on any failure. gpu: whether the GPU path may be used;
  // marks.decoded: when the picture was decoded, set by the drawer.
  draw: (frame: ParsedFrame, gpu: boolean, marks: DrawMarks) => Promise<RendererName>;
  releaseGpu: () => void;
  snapshot: () => RemoteSessionSnapshot | null;
  setSnapshot: (s: RemoteSessionSnapshot) => void;
  clearSnapshot: () => void;
  onView: (v: VideoView) => void;
  // The failure report: the event to every window; onClose follows from the pipeline.
  reportFailure: (sessionId: string, message: string) => void;
  onClose: () => void;
  raf?: (cb: () => void) => number;
  cancelRaf?: (h: number) => void;
  log?: Pick<Console, 'error' | 'warn' | 'info'>;
  // Times of each drawn frame's steps, for diagnostics.
  now?: () => number;
  onTiming?: (t: FrameTiming) => void;
}

interface Fetched {
  fetchStart: number;
  fetched: number;
}

const TAG = '[Corvane]';

const withLimit = <T>(p: Promise<T>, ms: number, message: string) => withTimeLimit(p, ms, () => new Error(message));

const asSnapshot = (p: unknown): RemoteSessionSnapshot | null =>
  typeof p === 'object' && p !== null && typeof (p as { sessionId?: unknown }).sessionId === 'string'
    ? (p as RemoteSessionSnapshot)
    : null;

// One opening of the view. start() once; stop() at close; restart(id) for a new session id.
export class VideoPipeline {
  private d: PipelineDeps;
  private raf: (cb: () => void) => number;
  private cancelRaf: (h: number) => void;
  private log: Pick<Console, 'error' | 'warn' | 'info'>;
  private sessionInput: string;
  private viewSessionId: string;
  private closed = true;
  private generation = 0;
  private lastSequence = 0;
  private latestNotice: { sessionId: string; sequence: number } | null = null;
  private pending: ParsedFrame | null = null;
  private pendingFetch: Fetched = { fetchStart: 0, fetched: 0 };
  private now: () => number;
  private fetching = false;
  private drawing = false;
  private drawHandle: number | null = null;
  private poll: ReturnType<typeof setTimeout> | null = null;
  private unsubs: (() => void)[] = [];
  private gpuDisabled = false;
  private failureReported = false;
  private firstFrameTimer: ReturnType<typeof setTimeout> | null = null;
  private graceTimer: ReturnType<typeof setTimeout> | null = null;
  private closeCalled = false;
  fetchAttempts = 0;
  acceptedFrames = 0;
  view: VideoView = {
    errorText: null,
    canvasVisible: false,
    firstFrameDrawn: false,
    drawnSize: null,
    canvasGeneration: 0,
  };

  constructor(deps: PipelineDeps, sessionId: string) {
    this.d = deps;
    this.raf =
      deps.raf ??
      ((cb) =>
        typeof requestAnimationFrame === 'function'
          ? requestAnimationFrame(cb)
          : (setTimeout(cb, 16) as unknown as number));
    this.cancelRaf =
      deps.cancelRaf ??
      ((h) => (typeof cancelAnimationFrame === 'function' ? cancelAnimationFrame(h) : clearTimeout(h)));
    this.log = deps.log ?? console;
    this.now = deps.now ?? (() => (typeof performance !== 'undefined' ? performance.now() : Date.now()));
    this.sessionInput = sessionId;
    this.viewSessionId = sessionId;
  }

  // The current session id: the held snapshot's, else the view's.
  currentSessionId(): string {
    return this.d.snapshot()?.sessionId ?? this.viewSessionId;
  }

  // The view is told only of a change: a steady stream of frames re-renders nothing.
  private patch(p: Partial<VideoView>) {
    if ((Object.keys(p) as (keyof VideoView)[]).every((k) => this.view[k] === p[k])) return;
    this.view = { ...this.view, ...p };
    this.d.onView(this.view);
  }

  // The reset of an opening (also when the initial mode changes).
  reset() {
    this.gpuDisabled = false;
    this.failureReported = false;
    this.setError(null);
    this.patch({ drawnSize: null, firstFrameDrawn: false });
  }

  start() {
    this.closed = false;
    const gen = ++this.generation;
    this.lastSequence = 0;
    this.latestNotice = null;
    this.fetching = false;
    this.drawing = false;
    this.fetchAttempts = 0;
    this.acceptedFrames = 0;
    this.armFirstFrameTimer();
    void this.subscribeAndRead(gen);
    this.schedulePoll(gen);
  }

  // Notices or not, a fetch step every 50 ms: a lost notice costs at most one poll of picture,
  // and a poll with nothing newer is answered with an empty body (the shell may hold it until a
  // picture comes). While a fetch is in flight a tick would do nothing, so none is kept waiting:
  // the next one is due 50 ms after the fetch ends.
  private schedulePoll(gen: number) {
    if (!this.live(gen)) return;
    if (this.poll) clearTimeout(this.poll);
    this.poll = setTimeout(() => {
      this.poll = null;
      const id = this.currentSessionId();
      if (id) void this.fetchStep(id);
      else this.schedulePoll(gen);
    }, POLL_MS);
  }

  private live(gen: number) {
    return !this.closed && gen === this.generation;
  }

  private async subscribeAndRead(gen: number) {
    try {
      for (const [event, cb] of [
        ['snapshot', (p: unknown) => this.onSnapshotEvent(gen, p)],
        ['frame', (p: unknown) => this.onNotice(gen, p)],
      ] as const) {
        const off = await this.d.subscribe(event, cb);
        if (!this.live(gen)) {
          off();
          return;
        }
        this.unsubs.push(off);
      }
      const snap = asSnapshot(await this.d.getSnapshot(this.sessionInput || null));
      if (!snap || !this.live(gen)) return;
      this.viewSessionId = snap.sessionId;
      this.d.setSnapshot(snap);
      this.onSnapshotChanged();
      const fetchStart = this.now();
      const reply = await withLimit(this.d.takeFrame(snap.sessionId, 0), FETCH_LIMIT_MS, TEXTS.fetchTimeout);
      if (!this.live(gen)) return;
      const fetched = this.now();
      const bytes = replyBytes(reply);
      const frame = bytes && bytes.length > 0 ? parseFrameRecord(bytes, snap.sessionId) : null;
      if (frame && frame.sequence > this.lastSequence) {
        this.lastSequence = frame.sequence;
        this.acceptedFrames++;
        this.handOff(frame, { fetchStart, fetched });
      }
    } catch (e) {
      if (this.live(gen) && this.d.inShell) this.setError(TEXTS.initFailed + errorMessage(e));
    }
  }

  private onSnapshotEvent(gen: number, payload: unknown) {
    if (!this.live(gen)) return;
    const snap = asSnapshot(payload);
    if (!snap) return;
    if (this.sessionInput !== '' && snap.sessionId !== this.sessionInput) return;
    this.d.setSnapshot(snap);
    this.onSnapshotChanged();
  }

  private onNotice(gen: number, payload: unknown) {
    if (!this.live(gen)) return;
    const n = payload as { sessionId?: unknown; sequence?: unknown } | null;
    if (!n || typeof n.sessionId !== 'string') return;
    const current = this.currentSessionId();
    if (current && current !== n.sessionId) return;
    this.latestNotice = { sessionId: n.sessionId, sequence: typeof n.sequence === 'number' ? n.sequence : 0 };
    void this.fetchStep(n.sessionId);
  }

  // The snapshot status rules: a video error hides the canvas; failed reports; closed closes.
  onSnapshotChanged() {
    const snap = this.d.snapshot();
    if (!snap || this.closed) return;
    const videoError = typeof snap.videoError === 'string' && snap.videoError !== '' ? snap.videoError : null;
    if (videoError) {
      this.patch({ canvasVisible: false });
      this.setError(TEXTS.videoError + videoError);
    }
    if (snap.phase === 'failed') this.report(videoError ?? TEXTS.startFailed);
    else if (snap.phase === 'closed') this.close();
  }

  async fetchStep(sessionId?: string) {
    if (this.fetching || this.closed) return;
    const gen = this.generation;
    this.fetching = true;
    if (this.poll) clearTimeout(this.poll);
    this.poll = null;
    this.fetchAttempts++;
    const attempt = this.fetchAttempts;
    const chatty = attempt <= 3 || attempt % 50 === 0;
    const id = sessionId ?? this.latestNotice?.sessionId;
    let accepted = false;
    try {
      if (!id) return;
      let reply: unknown;
      const fetchStart = this.now();
      try {
        reply = await withLimit(this.d.takeFrame(id, this.lastSequence), FETCH_LIMIT_MS, TEXTS.fetchTimeout);
      } catch (e) {
        if (!this.live(gen)) return;
        if (chatty) this.log.warn(TAG, '读取远程画面失败', errorMessage(e));
        this.setError(TEXTS.fetchFailed + errorMessage(e));
        return;
      }
      if (!this.live(gen)) return;
      const fetched = this.now();
      const bytes = replyBytes(reply);
      if (!bytes || bytes.length === 0) {
        if (chatty) this.log.info(TAG, '远程画面为空');
        return;
      }
      if (chatty) this.log.info(TAG, '收到远程画面数据', bytes.length);
      const frame = parseFrameRecord(bytes, id);
      if (!frame) {
        this.log.error(TAG, '远程画面数据尾部校验失败', bytes.length);
        this.setError(TEXTS.unparsable);
        return;
      }
      if (frame.sequence <= this.lastSequence) return;
      this.lastSequence = frame.sequence;
      this.acceptedFrames++;
      if (this.acceptedFrames === 1 || this.acceptedFrames % 30 === 0)
        this.log.info(
          TAG,
          '远程画面帧已接收',
          frame.sequence,
          `${frame.width}x${frame.height}`,
          frame.rowStride,
          bytes.length - 24,
        );
      accepted = true;
      this.handOff(frame, { fetchStart, fetched });
    } finally {
      if (gen === this.generation) {
        this.fetching = false;
        this.schedulePoll(gen);
        const n = this.latestNotice;
        if (accepted && !this.closed && n && n.sequence > this.lastSequence)
          this.raf(() => void this.fetchStep(n.sessionId));
      }
    }
  }

  private handOff(frame: ParsedFrame, fetched: Fetched) {
    if (this.closed) return;
    const current = this.currentSessionId();
    if (current && current !== frame.sessionId) {
      this.log.warn(TAG, '丢弃旧会话视频帧', frame.sessionId, current, frame.sequence);
      return;
    }
    this.pending = frame;
    this.pendingFetch = fetched;
    // The decode runs while the draw waits for its animation frame.
    if (frameDrawable(frame)) this.d.prepare?.(frame);
    if (this.drawHandle === null) this.drawHandle = this.raf(() => void this.drawStep());
  }

  private async drawStep() {
    this.drawHandle = null;
    if (this.drawing) return;
    const frame = this.pending;
    const fetched = this.pendingFetch;
    this.pending = null;
    if (!frame || this.closed) return;
    const drawStart = this.now();
    // Until the task of this animation frame ends, a canvas call lands in its rendering update.
    let inFrame = this.d.onTiming !== undefined;
    if (inFrame)
      setTimeout(() => {
        inFrame = false;
      }, 0);
    const gen = this.generation;
    if (!frameDrawable(frame)) {
      this.setError(TEXTS.invalid);
      return;
    }
    this.drawing = true;
    try {
      const marks: DrawMarks = {};
      const renderer = await this.d.draw(frame, !this.gpuDisabled, marks);
      if (!this.live(gen)) return;
      const drawn = this.now();
      const onTiming = this.d.onTiming;
      if (onTiming) {
        // Shown: the end of the first rendering update after the canvas call.
        const decoded = marks.decoded ?? drawStart;
        const record = () =>
          onTiming({ sequence: frame.sequence, renderer, ...fetched, drawStart, decoded, drawn, shown: this.now() });
        if (inFrame) setTimeout(record, 0);
        else this.raf(() => setTimeout(record, 0));
      }
      const first = !this.view.firstFrameDrawn;
      this.setError(null);
      const same = this.view.drawnSize?.width === frame.width && this.view.drawnSize?.height === frame.height;
      this.patch({
        canvasVisible: true,
        firstFrameDrawn: true,
        drawnSize: same ? this.view.drawnSize : { width: frame.width, height: frame.height },
      });
      if (first) this.log.info(TAG, '远程画面首帧已绘制', frame.width, frame.height, frame.rowStride, renderer);
    } catch (e) {
      if (!this.live(gen)) return;
      this.d.releaseGpu();
      this.gpuDisabled = true;
      this.patch({ canvasVisible: false, canvasGeneration: this.view.canvasGeneration + 1 });
      this.setError(TEXTS.gpuFailed + errorMessage(e));
      this.log.error(TAG, '远程画面绘制失败', errorMessage(e));
    } finally {
      if (gen === this.generation) {
        this.drawing = false;
        if (!this.closed && this.pending && this.drawHandle === null)
          this.drawHandle = this.raf(() => void this.drawStep());
      }
    }
  }

  setError(text: string | null) {
    const changed = text !== this.view.errorText;
    this.patch({ errorText: text });
    if (!changed) return;
    if (this.graceTimer) clearTimeout(this.graceTimer);
    this.graceTimer = null;
    if (text && !this.view.firstFrameDrawn && !this.failureReported) {
      this.graceTimer = setTimeout(() => {
        this.graceTimer = null;
        if (!this.view.firstFrameDrawn && !this.closed) this.report(text);
      }, ERROR_GRACE_MS);
    }
  }

  private armFirstFrameTimer() {
    if (this.firstFrameTimer) clearTimeout(this.firstFrameTimer);
    this.firstFrameTimer = setTimeout(() => {
      this.firstFrameTimer = null;
      const snap = this.d.snapshot();
      if (this.closed || this.view.firstFrameDrawn || this.failureReported || !snap || snap.phase === 'closed') return;
      this.report(TEXTS.firstFrameTimeout);
    }, FIRST_FRAME_LIMIT_MS);
  }

  // At most once per opening, and only with a session id.
  report(message: string) {
    const id = this.currentSessionId();
    if (this.failureReported || !id) return;
    this.failureReported = true;
    this.d.reportFailure(id, message.trim() || TEXTS.startFailed);
    this.close();
  }

  private close() {
    if (this.closeCalled) return;
    this.closeCalled = true;
    this.d.onClose();
  }

  // Marks the pipeline closed: every continuation returns without effect.
  stop() {
    this.closed = true;
    this.generation++;
    if (this.poll) clearTimeout(this.poll);
    this.poll = null;
    for (const off of this.unsubs.splice(0)) off();
    this.d.releaseGpu();
    this.pending = null;
    if (this.drawHandle !== null) this.cancelRaf(this.drawHandle);
    this.drawHandle = null;
    this.fetching = false;
    this.drawing = false;
    this.d.clearSnapshot();
  }

  // A new session id while open: the GPU-disabled flag survives; the 45 s limit restarts.
  restart(sessionId: string) {
    this.stop();
    this.sessionInput = sessionId;
    this.viewSessionId = sessionId;
    this.start();
  }

  // Closing the view.
  dispose() {
    this.stop();
    if (this.firstFrameTimer) clearTimeout(this.firstFrameTimer);
    if (this.graceTimer) clearTimeout(this.graceTimer);
    this.firstFrameTimer = this.graceTimer = null;
    this.patch({ canvasVisible: false, firstFrameDrawn: false });
  }
}
