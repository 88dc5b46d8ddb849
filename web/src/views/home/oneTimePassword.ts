import type { OneTimePasswordView } from '../../client/types';

// The largest delay a browser timer takes.
export const MAX_TIMER_MS = 2_147_483_647;

// The view is fetched again one second after it expires (never before now).
export function refetchDelayMs(expiresAt: number, nowMs: number): number {
  return Math.min(MAX_TIMER_MS, Math.max(0, expiresAt * 1000 - nowMs + 1000));
}

export interface OneTimePasswordDeps {
  get(): Promise<OneTimePasswordView>;
  refresh(): Promise<OneTimePasswordView>;
  nowMs(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export interface OneTimePasswordListener {
  view(view: OneTimePasswordView): void;
  loading(on: boolean): void;
  refreshed(): void;
  failed(error: unknown): void;
}

// Only the latest request may change what is shown; an older answer is dropped unseen.
export function createOneTimePasswordLoader(deps: OneTimePasswordDeps, listener: OneTimePasswordListener) {
  let counter = 0;
  let timer: unknown = null;
  let stopped = false;

  const arm = (view: OneTimePasswordView) => {
    if (timer !== null) deps.clearTimer(timer);
    timer = deps.setTimer(
      () => {
        timer = null;
        void load(false);
      },
      refetchDelayMs(view.expiresAt, deps.nowMs()),
    );
  };

  async function load(refresh: boolean): Promise<void> {
    if (stopped) return;
    const mine = ++counter;
    listener.loading(true);
    try {
      const view = await (refresh ? deps.refresh() : deps.get());
      if (mine !== counter) return;
      listener.view(view);
      arm(view);
      if (refresh) listener.refreshed();
    } catch (e) {
      if (mine !== counter) return;
      listener.failed(e);
    } finally {
      if (mine === counter) listener.loading(false);
    }
  }

  return {
    load,
    stop() {
      stopped = true;
      counter++;
      if (timer !== null) deps.clearTimer(timer);
      timer = null;
    },
  };
}

// Host snapshots after which the shown code may have been used up: the handshake is behind the
// session (connected) or the session is over.
const AFTER_HANDSHAKE = new Set(['connected', 'closing', 'closed', 'failed', 'idle']);
export function usesUpOneTimePassword(snapshot: unknown): boolean {
  if (typeof snapshot !== 'object' || snapshot === null) return false;
  const s = snapshot as { role?: unknown; phase?: unknown };
  return s.role === 'host' && typeof s.phase === 'string' && AFTER_HANDSHAKE.has(s.phase);
}

// A running session sends its snapshot again and again in the same phase: the card asks for the
// code once per phase change of each host session, not once per snapshot (each ask shows the
// loading state on the card).
const REMEMBERED_SESSIONS = 64;
export function createOneTimePasswordRereads(): (snapshot: unknown) => boolean {
  const phases = new Map<string, string>();
  return (snapshot) => {
    if (!usesUpOneTimePassword(snapshot)) {
      const s = snapshot as { role?: unknown; sessionId?: unknown; phase?: unknown } | null;
      if (s && s.role === 'host' && typeof s.sessionId === 'string' && typeof s.phase === 'string')
        phases.set(s.sessionId, s.phase);
      return false;
    }
    const { sessionId, phase } = snapshot as { sessionId?: unknown; phase: string };
    const id = typeof sessionId === 'string' ? sessionId : '';
    if (phases.get(id) === phase) return false;
    phases.delete(id);
    phases.set(id, phase);
    if (phases.size > REMEMBERED_SESSIONS) phases.delete(phases.keys().next().value as string);
    return true;
  };
}
