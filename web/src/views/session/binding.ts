// Which snapshot may bind a pending session window, and the window's address parameters.
import type { RemoteSessionSnapshot } from '../../client/types';

export interface WindowParams {
  pendingId: string | null;
  sessionId: string | null;
  deviceCodeDigits: string;
  mode: 'control' | 'view';
  approval: boolean;
}

export function readWindowParams(search: string): WindowParams {
  const q = new URLSearchParams(search);
  const nonEmpty = (v: string | null) => (v && v.trim() !== '' ? v : null);
  return {
    pendingId: nonEmpty(q.get('pendingId')),
    sessionId: nonEmpty(q.get('sessionId')),
    deviceCodeDigits: (q.get('deviceCode') ?? '').replace(/\D/g, ''),
    mode: q.get('mode') === 'view' ? 'view' : 'control',
    approval: q.get('approval') === '1',
  };
}

// A polled snapshot binds only a live controller session of this window's device: the core's
// current snapshot may be a host session this machine serves, or another window's session.
export function pollMayBind(snapshot: unknown, deviceCodeDigits: string): snapshot is RemoteSessionSnapshot {
  if (typeof snapshot !== 'object' || snapshot === null) return false;
  const s = snapshot as RemoteSessionSnapshot;
  if (typeof s.sessionId !== 'string' || s.sessionId === '') return false;
  if (s.role !== 'controller' || s.phase === 'failed' || s.phase === 'closed') return false;
  const digits = typeof s.deviceCode === 'string' ? s.deviceCode.replace(/\D/g, '') : '';
  return digits !== '' && deviceCodeDigits !== '' && digits === deviceCodeDigits;
}

// Once bound to a session id, a window keeps it: a binding for another id is refused; one for
// the same id refreshes the snapshot.
export function acceptsBinding(current: RemoteSessionSnapshot | null, next: RemoteSessionSnapshot): boolean {
  return !current || current.sessionId === next.sessionId;
}
