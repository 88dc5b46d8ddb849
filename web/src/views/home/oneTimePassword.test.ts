import { describe, expect, it } from 'vitest';
import type { OneTimePasswordView } from '../../client/types';
import {
  createOneTimePasswordLoader,
  createOneTimePasswordRereads,
  MAX_TIMER_MS,
  refetchDelayMs,
} from './oneTimePassword';

describe('one-time password re-fetch', () => {
  it.each([
    [1_000, 1_000_000, 1_000], // expires now: one second later
    [1_010, 1_000_000, 11_000],
    [990, 1_000_000, 0], // already past expiry and the second after it
    [999, 1_000_000, 0],
    [1e12, 0, MAX_TIMER_MS],
  ])('expiresAt %d at %d ms waits %d ms', (expiresAt, now, delay) =>
    expect(refetchDelayMs(expiresAt, now)).toBe(delay),
  );

  function harness() {
    const pending: { refresh: boolean; resolve: (v: OneTimePasswordView) => void; reject: (e: unknown) => void }[] = [];
    const timers: { fn: () => void; ms: number; cleared: boolean }[] = [];
    const shown: string[] = [];
    const events: string[] = [];
    const call = (refresh: boolean) =>
      new Promise<OneTimePasswordView>((resolve, reject) => pending.push({ refresh, resolve, reject }));
    const loader = createOneTimePasswordLoader(
      {
        get: () => call(false),
        refresh: () => call(true),
        nowMs: () => 1_000_000,
        setTimer: (fn, ms) => {
          const t = { fn, ms, cleared: false };
          timers.push(t);
          return t;
        },
        clearTimer: (t) => {
          (t as { cleared: boolean }).cleared = true;
        },
      },
      {
        view: (v) => shown.push(v.password),
        loading: (on) => events.push(on ? 'loading' : 'idle'),
        refreshed: () => events.push('refreshed'),
        failed: () => events.push('failed'),
      },
    );
    return { loader, pending, timers, shown, events };
  }
  const view = (password: string, expiresAt = 1_030): OneTimePasswordView => ({ password, generation: 1, expiresAt });

  it('a stale answer is dropped: only the refresh started later is shown', async () => {
    const h = harness();
    const first = h.loader.load(false);
    const second = h.loader.load(true);
    h.pending[1].resolve(view('222222'));
    await second;
    h.pending[0].resolve(view('111111'));
    await first;
    expect(h.shown).toEqual(['222222']);
    expect(h.events).toEqual(['loading', 'loading', 'refreshed', 'idle']);
    expect(h.timers.filter((t) => !t.cleared).map((t) => t.ms)).toEqual([31_000]);
  });

  it('a stale failure is dropped too; the timer fetches without refreshing; stop drops what is in flight', async () => {
    const h = harness();
    const first = h.loader.load(false);
    const second = h.loader.load(false);
    h.pending[0].reject({ code: 'X', message: 'old' });
    await first;
    h.pending[1].resolve(view('333333'));
    await second;
    expect(h.events).not.toContain('failed');
    h.timers[0].fn();
    expect(h.pending[2].refresh).toBe(false);
    h.loader.stop();
    h.pending[2].resolve(view('444444'));
    await Promise.resolve();
    expect(h.shown).toEqual(['333333']);
  });
});

describe('one-time password re-reads on host snapshots', () => {
  it('asks once per phase change of each host session, not per snapshot', () => {
    const rereads = createOneTimePasswordRereads();
    const snap = (sessionId: string, phase: string, role = 'host') => ({ sessionId, phase, role, fps: 25 });
    const asked = [
      snap('a', 'connecting'),
      snap('a', 'connected'),
      snap('a', 'connected'),
      snap('a', 'connected'),
      snap('b', 'connected'),
      snap('c', 'connected', 'controller'),
      snap('a', 'reconnecting'),
      snap('a', 'connected'),
      snap('a', 'closing'),
      snap('a', 'closed'),
      snap('a', 'closed'),
      null,
      'x',
    ].map((s) => rereads(s));
    expect(asked).toEqual([false, true, false, false, true, false, false, true, true, true, false, false, false]);
  });
});
