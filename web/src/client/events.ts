import { emit, emitTo, listen } from './bridge';

export const EVENTS = {
  authorizationChanged: 'remote-authorization-changed',
  snapshot: 'remote-session://snapshot',
  activeSessions: 'remote-session://active-sessions',
  videoFrame: 'remote-session://video-frame-available',
  connectionRequest: 'remote-session://connection-request',
  connectionFailed: 'remote-session://connection-failed',
  failedProofs: 'remote-access://failed-proofs',
  windowBind: 'remote-session://window-bind',
  closeRequested: 'app://close-requested',
  hostListener: 'remote-service://host-listener',
  // To one window only, and only while its page intercepts its close (windowClient.interceptClose).
  windowCloseRequested: 'app://window-close-requested',
} as const;

export const listenHostListener = (cb: (p: unknown) => void) => listen(EVENTS.hostListener, cb);
export const notifyConnectionFailure = (payload: { sessionId: string; message: string }) =>
  emit(EVENTS.connectionFailed, payload);
export const bindWindow = (payload: { windowLabel: string; snapshot: unknown; mode: unknown }) =>
  emitTo(payload.windowLabel, EVENTS.windowBind, payload);
