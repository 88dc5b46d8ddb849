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

// What a binding shows of its snapshot: the device's name and platform, beside the mode.
interface Shown {
  snapshot: RemoteSessionSnapshot;
  mode: 'control' | 'view';
}
const label = (s: RemoteSessionSnapshot, key: 'deviceName' | 'platform') =>
  typeof s[key] === 'string' ? (s[key] as string) : '';

// A refresh of the same session that shows nothing new is not a new binding: the window does
// not render again for it.
export function bindingChangesView(current: Shown | null, next: Shown): boolean {
  if (!current) return true;
  return (
    current.mode !== next.mode ||
    label(current.snapshot, 'deviceName') !== label(next.snapshot, 'deviceName') ||
    label(current.snapshot, 'platform') !== label(next.snapshot, 'platform')
  );
}

// A bound window whose device name and platform are known has nothing left to poll for.
export function bindingSettled(current: Shown | null): boolean {
  return !!current && label(current.snapshot, 'deviceName') !== '' && label(current.snapshot, 'platform') !== '';
}
