import { describe, expect, it } from 'vitest';
import { acceptsBinding, bindingChangesView, bindingSettled, pollMayBind, readWindowParams } from './binding';
import type { RemoteSessionSnapshot } from '../../client/types';

describe('session window binding', () => {
  it('reads its address', () => {
    expect(readWindowParams('?pendingId=p1&deviceCode=987%20654%20321&mode=view&approval=1')).toEqual({
      pendingId: 'p1',
      sessionId: null,
      deviceCodeDigits: '987654321',
      mode: 'view',
      approval: true,
    });
    expect(readWindowParams('?sessionId=s&mode=VIEW&approval=true')).toMatchObject({
      sessionId: 's',
      mode: 'control',
      approval: false,
    });
    expect(readWindowParams('')).toMatchObject({ pendingId: null, sessionId: null, mode: 'control' });
  });

  it('a poll binds only a live controller snapshot of the same device code', () => {
    const ok = { sessionId: 's', role: 'controller', phase: 'connecting', deviceCode: '987 654 321' };
    const cases: [unknown, string, boolean][] = [
      [ok, '987654321', true],
      [{ ...ok, role: 'host' }, '987654321', false],
      [{ ...ok, phase: 'failed' }, '987654321', false],
      [{ ...ok, phase: 'closed' }, '987654321', false],
      [{ ...ok, deviceCode: '111 222 333' }, '987654321', false],
      [{ ...ok, deviceCode: '' }, '987654321', false],
      [ok, '', false],
      [null, '987654321', false],
    ];
    for (const [snap, digits, want] of cases)
      expect(pollMayBind(snap, digits), JSON.stringify(snap) + digits).toBe(want);
  });

  it('never re-binds to another session id', () => {
    const a = { sessionId: 'a' };
    expect(acceptsBinding(null, a)).toBe(true);
    expect(acceptsBinding(a, { sessionId: 'a', phase: 'connected' })).toBe(true);
    expect(acceptsBinding(a, { sessionId: 'b' })).toBe(false);
  });

  it('a refresh that shows nothing new is no new binding, and a window that knows its device polls no more', () => {
    type Bound = { snapshot: RemoteSessionSnapshot; mode: 'control' | 'view' };
    const at = (snapshot: object, mode: Bound['mode'] = 'control'): Bound => ({
      snapshot: snapshot as RemoteSessionSnapshot,
      mode,
    });
    const first = { sessionId: 'a', deviceName: 'pc', platform: 'Linux', fps: 3 };
    const bound = at(first);
    const cases: [Bound | null, Bound, boolean][] = [
      [null, bound, true],
      [bound, at({ ...first, fps: 5, phase: 'connected' }), false],
      [bound, at({ ...first, platform: 'Windows' }), true],
      [bound, at({ ...first, deviceName: 'other' }), true],
      [bound, at(first, 'view'), true],
    ];
    for (const [current, next, want] of cases)
      expect(bindingChangesView(current, next), JSON.stringify(next)).toBe(want);
    expect(bindingSettled(null)).toBe(false);
    expect(bindingSettled(at({ sessionId: 'a', deviceName: 'pc', platform: '' }))).toBe(false);
    expect(bindingSettled(at({ sessionId: 'a', platform: 'Linux' }))).toBe(false);
    expect(bindingSettled(bound)).toBe(true);
  });
});
