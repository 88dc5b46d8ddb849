// The approval view's lists, texts and the approval window's geometry (placement at the work
// area's lower right corner, height fitting, drag threshold); no DOM here.
import type { ConnectionApprovalRequest, RemoteSessionSnapshot } from '../../client/types';
import { sameJson } from '../shared/sameJson';

export const MARGIN = 16;
export const EXPANDED_WIDTH = 350;
export const MIN_HEIGHT = 184;
export const MAX_HEIGHT = 520;
export const BALL = 64;
export const DRAG_THRESHOLD = 4;

const INACTIVE = new Set(['idle', 'awaiting_approval', 'closed', 'failed']);
export const isActiveHost = (s: unknown): s is RemoteSessionSnapshot =>
  typeof s === 'object' &&
  s !== null &&
  (s as RemoteSessionSnapshot).role === 'host' &&
  typeof (s as RemoteSessionSnapshot).sessionId === 'string' &&
  !INACTIVE.has(String((s as RemoteSessionSnapshot).phase));

// The poll sees only the core's current session, the active-sessions event lists them all: a poll
// updates, adds or drops the one it sees and keeps the others; only no session at all (null)
// empties the list. A controller session seen by the poll says nothing about the host's.
export function mergePolled(active: RemoteSessionSnapshot[], polled: unknown): RemoteSessionSnapshot[] {
  if (polled === null) return [];
  const p = polled as Partial<RemoteSessionSnapshot> | undefined;
  if (typeof p !== 'object' || p.role !== 'host' || typeof p.sessionId !== 'string') return active;
  const id = p.sessionId;
  if (!isActiveHost(p)) return active.filter((x) => x.sessionId !== id);
  return active.some((x) => x.sessionId === id) ? active.map((x) => (x.sessionId === id ? p : x)) : [...active, p];
}

// What the panel shows of a session; a list that differs only elsewhere (frame rate, counters)
// keeps the one already shown, so the panel does not render again for it.
const SHOWN: (keyof RemoteSessionSnapshot)[] = [
  'sessionId',
  'role',
  'phase',
  'mode',
  'controlAllowed',
  'deviceCode',
  'deviceName',
  'placeholder',
];
export function keepShown(shown: RemoteSessionSnapshot[], next: RemoteSessionSnapshot[]): RemoteSessionSnapshot[] {
  const same = shown.length === next.length && shown.every((s, i) => SHOWN.every((k) => s[k] === next[i][k]));
  return same ? shown : next;
}

// The list without the given sessions; the same list when it holds none of them, so that an
// event or a poll that changes nothing renders nothing again (about once a second in a session).
export function withoutSessions<T extends { sessionId: string }>(list: T[], ids: (id: string) => boolean): T[] {
  return list.some((x) => ids(x.sessionId)) ? list.filter((x) => !ids(x.sessionId)) : list;
}

// The polled requests, or the shown list when they are the same, field for field.
export function keepRequests(
  shown: ConnectionApprovalRequest[],
  polled: ConnectionApprovalRequest[],
): ConnectionApprovalRequest[] {
  return shown.length === polled.length && shown.every((r, i) => sameJson(r, polled[i])) ? shown : polled;
}

export function placeholderFor(r: ConnectionApprovalRequest): RemoteSessionSnapshot {
  return {
    sessionId: r.sessionId,
    role: 'host',
    phase: 'connecting',
    mode: r.mode,
    controlAllowed: r.mode === 'request_control',
    grantVersion: 0,
    transportPath: null,
    latencyMs: null,
    fps: null,
    width: null,
    height: null,
    videoError: null,
    videoMetrics: null,
    displays: [],
    currentDisplayId: null,
    deviceName: '连接建立中',
    platform: '',
    placeholder: true,
  };
}

export function displayedSessions(
  active: RemoteSessionSnapshot[],
  accepted: ConnectionApprovalRequest[],
): RemoteSessionSnapshot[] {
  const ids = new Set(active.map((s) => s.sessionId));
  return [...active, ...accepted.filter((r) => !ids.has(r.sessionId)).map(placeholderFor)];
}

export function deviceCodeText(code: unknown): string {
  const digits = typeof code === 'string' ? code.replace(/\D/g, '') : '';
  return digits.length === 9 ? `${digits.slice(0, 3)} ${digits.slice(3, 6)} ${digits.slice(6)}` : '旧版连接未提供';
}
export const modeText = (mode: unknown) => (mode === 'request_control' ? '键鼠控制' : '仅观看');
export const statusText = (phase: unknown) => (phase === 'connected' ? '已连接' : '正在连接');

export function pill(requests: number, sessions: number): { text: string; className: string } {
  if (sessions === 0) return { text: `${requests}个请求`, className: 'is-pending' };
  if (sessions > 1) return { text: `${sessions}人协作中`, className: 'is-multi' };
  return { text: '1人受控中', className: '' };
}

export interface Point {
  x: number;
  y: number;
}
export interface Size {
  width: number;
  height: number;
}
export interface Monitor {
  workArea: { position: Point; size: Size };
  scaleFactor: number;
}
export interface Outer {
  position: Point;
  size: Size;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

// Where the window goes for a form: its logical size and its physical position.
export function placement(
  monitor: Monitor,
  windowScale: number | null,
  collapsed: boolean,
  expandedHeight: number,
  initial: boolean,
  outer: Outer | null,
): { size: Size; position: Point } {
  const s = windowScale ?? monitor.scaleFactor;
  const size = collapsed ? { width: BALL, height: BALL } : { width: EXPANDED_WIDTH, height: expandedHeight };
  const w = Math.round(size.width * s);
  const h = Math.round(size.height * s);
  const m = Math.round(MARGIN * s);
  const wa = monitor.workArea;
  let x = wa.position.x + Math.max(0, wa.size.width - w - m);
  let y = wa.position.y + Math.max(0, wa.size.height - h - m);
  if (!initial && outer) {
    const { x: px, y: py } = outer.position;
    const { width: pw, height: ph } = outer.size;
    if (collapsed) {
      x = px + pw - w;
      y = py + ph - h;
    } else {
      x = Math.round(px + pw / 2 - w / 2);
      y = py - h - m;
      if (y < wa.position.y + m) y = py + ph + m;
    }
  }
  x = clamp(x, wa.position.x, wa.position.x + Math.max(0, wa.size.width - w));
  y = clamp(y, wa.position.y, wa.position.y + Math.max(0, wa.size.height - h));
  return { size, position: { x, y } };
}

// The expanded panel's new height and physical position for its content, or null when the
// change is under 2 px. A panel resting on the bottom margin grows upward.
export function fitHeight(
  scrollHeight: number,
  currentHeight: number,
  monitor: Monitor,
  windowScale: number | null,
  outer: Outer,
): { height: number; position: Point } | null {
  const t = clamp(Math.ceil(scrollHeight), MIN_HEIGHT, MAX_HEIGHT);
  if (Math.abs(t - currentHeight) < 2) return null;
  const s = windowScale ?? monitor.scaleFactor;
  const w = Math.round(EXPANDED_WIDTH * s);
  const h = Math.round(t * s);
  const m = Math.round(MARGIN * s);
  const wa = monitor.workArea;
  const { x: px, y: py } = outer.position;
  const ph = outer.size.height;
  const bottom = wa.position.y + wa.size.height;
  const anchored = Math.abs(py + ph - bottom + m) <= 2 * m;
  const y = anchored ? py + ph - h : py;
  return {
    height: t,
    position: {
      x: Math.round(clamp(px, wa.position.x, wa.position.x + wa.size.width - w)),
      y: Math.round(clamp(y, wa.position.y, bottom - h)),
    },
  };
}

export const movedBeyondThreshold = (from: Point, to: Point) =>
  Math.hypot(to.x - from.x, to.y - from.y) > DRAG_THRESHOLD;
