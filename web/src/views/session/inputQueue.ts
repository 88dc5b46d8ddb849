// Input from the session canvas to the host: a bounded queue, the newest pointer move kept
// aside and sent last, one send at a time under a time limit, and a pause that is final for the
// opening after an overflow or a failed send.
import { errorCode, errorMessage } from '../../client/errors';
import type { RemoteSessionSnapshot } from '../../client/types';
import { withTimeLimit } from '../shared/timeLimit';

export const QUEUE_LIMIT = 64;
export const SEND_LIMIT_MS = 2_000;
export const INPUT_TEXTS = {
  congested: '远程输入队列拥堵，已暂停本次会话的输入',
  timeout: '远程输入发送超时，已暂停本次会话的输入',
  lost: '远程连接已断开，请重新连接',
} as const;

export interface KeyModifiers {
  alt: boolean;
  ctrl: boolean;
  meta: boolean;
  shift: boolean;
}
export type RemoteInputEvent =
  | { type: 'mouse_move'; displayId: number; x: number; y: number }
  | { type: 'mouse_button'; button: 'left' | 'middle' | 'right'; action: 'down' | 'up' }
  | { type: 'mouse_wheel'; deltaX: number; deltaY: number }
  | { type: 'key'; code: string; action: 'down' | 'up'; modifiers: KeyModifiers }
  | { type: 'text'; text: string };

export interface InputDeps {
  snapshot: () => RemoteSessionSnapshot | null;
  localMode: () => 'control' | 'view';
  send: (frame: { sessionId: string; grantVersion: number; seq: number; event: RemoteInputEvent }) => Promise<unknown>;
  toastError: (text: string) => void;
  onClose: () => void;
}

const connectedWithControl = (s: RemoteSessionSnapshot | null) =>
  !!s && s.phase === 'connected' && s.controlAllowed === true;

const withLimit = <T>(p: Promise<T>, ms: number, message: string) =>
  withTimeLimit(p, ms, () => ({ code: 'INPUT_TIMEOUT', message }));

export function lostConnection(error: unknown): boolean {
  const code = errorCode(error);
  return (
    code === 'INPUT_CHANNEL_CLOSED' ||
    code === 'SESSION_CLOSED' ||
    errorMessage(error).toLowerCase().includes('data channel closed')
  );
}

export class InputQueue {
  private queue: RemoteInputEvent[] = [];
  private pendingMove: RemoteInputEvent | null = null;
  private draining = false;
  private drainToken: object | null = null;
  paused = false;
  private errorShown = false;
  private generation = 0;
  sequence = 0;

  constructor(private d: InputDeps) {}

  reset() {
    this.generation++;
    this.queue = [];
    this.pendingMove = null;
    this.draining = false;
    this.drainToken = null;
    this.paused = false;
    this.errorShown = false;
    this.sequence = 0;
  }

  tearDown() {
    this.generation++;
    this.paused = true;
    this.queue = [];
    this.pendingMove = null;
  }

  private showError(text: string) {
    if (this.errorShown) return;
    this.errorShown = true;
    this.d.toastError(text);
  }

  accept(event: RemoteInputEvent) {
    const s = this.d.snapshot();
    if (!s || s.phase !== 'connected' || this.paused) return;
    if (!(s.controlAllowed === true || this.d.localMode() === 'control')) return;
    if (event.type === 'mouse_move') {
      this.pendingMove = event;
    } else {
      if (this.pendingMove) {
        this.queue.push(this.pendingMove);
        this.pendingMove = null;
      }
      if (this.queue.length >= QUEUE_LIMIT) {
        this.paused = true;
        this.queue = [];
        this.pendingMove = null;
        this.showError(INPUT_TEXTS.congested);
        return;
      }
      this.queue.push(event);
    }
    void this.drain();
  }

  // Also called when phase, control permission or grant version change while control is allowed.
  async drain() {
    if (this.draining || this.paused) return;
    const gen = this.generation;
    const token = {};
    this.drainToken = token;
    this.draining = true;
    try {
      while (!this.paused && gen === this.generation) {
        const s = this.d.snapshot();
        if (!connectedWithControl(s)) return;
        let event = this.queue.shift();
        if (!event && this.pendingMove) {
          event = this.pendingMove;
          this.pendingMove = null;
        }
        if (!event) return;
        const seq = ++this.sequence;
        const grantVersion = typeof s!.grantVersion === 'number' ? s!.grantVersion : 0;
        try {
          await withLimit(
            this.d.send({ sessionId: s!.sessionId, grantVersion, seq, event }),
            SEND_LIMIT_MS,
            INPUT_TEXTS.timeout,
          );
          this.errorShown = false;
        } catch (e) {
          if (gen !== this.generation) return;
          this.paused = true;
          this.queue = [];
          this.pendingMove = null;
          if (lostConnection(e)) {
            this.generation++;
            this.showError(INPUT_TEXTS.lost);
            this.d.onClose();
          } else {
            this.showError(errorMessage(e));
          }
          return;
        }
      }
    } finally {
      if (this.drainToken === token) this.draining = false;
    }
  }
}

// Canvas point to the host display's 0..1 coordinates: inverts the contained, centred picture,
// so the margins beside it map to the nearest edge.
export function mapPointer(
  rect: { left: number; top: number; width: number; height: number },
  reference: { width: number; height: number } | null,
  clientX: number,
  clientY: number,
): { x: number; y: number } {
  const W = reference?.width ?? rect.width;
  const H = reference?.height ?? rect.height;
  const s = W > 0 && H > 0 ? Math.min(rect.width / W, rect.height / H) : 1;
  const dw = W * s;
  const dh = H * s;
  const ox = (rect.width - dw) / 2;
  const oy = (rect.height - dh) / 2;
  const clamp = (v: number) => Math.min(1, Math.max(0, v));
  return {
    x: clamp(dw === 0 ? 0 : (clientX - rect.left - ox) / dw),
    y: clamp(dh === 0 ? 0 : (clientY - rect.top - oy) / dh),
  };
}

export const clampWheel = (v: number) => Math.max(-10000, Math.min(10000, Math.round(v)));
