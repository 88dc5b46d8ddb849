import { describe, expect, it } from 'vitest';
import { acceptsBinding, pollMayBind, readWindowParams } from './binding';

describe('session window binding', () => {
  it('reads its address', () => {
    expect(readWindowParams('?pendingId=p1&deviceCode=987%20654%20321&mode=view&approval=1')).toEqual({
      pendingId: 'p1', sessionId: null, deviceCodeDigits: '987654321', mode: 'view', approval: true,
    });
    expect(readWindowParams('?sessionId=s&mode=VIEW&approval=true')).toMatchObject({ sessionId: 's', mode: 'control', approval: false });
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
    for (const [snap, digits, want] of cases) expect(pollMayBind(snap, digits), JSON.stringify(snap) + digits).toBe(want);
  });

  it('never re-binds to another session id', () => {
    const a = { sessionId: 'a' };
    expect(acceptsBinding(null, a)).toBe(true);
    expect(acceptsBinding(a, { sessionId: 'a', phase: 'connected' })).toBe(true);
    expect(acceptsBinding(a, { sessionId: 'b' })).toBe(false);
  });
});
