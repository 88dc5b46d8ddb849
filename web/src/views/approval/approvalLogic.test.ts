import { describe, expect, it } from 'vitest';
import type { ConnectionApprovalRequest, RemoteSessionSnapshot } from '../../client/types';
import {
  deviceCodeText,
  displayedSessions,
  fitHeight,
  isActiveHost,
  keepRequests,
  keepShown,
  mergePolled,
  movedBeyondThreshold,
  pill,
  placement,
  withoutSessions,
} from './approvalLogic';

const monitor = { workArea: { position: { x: 0, y: 0 }, size: { width: 1920, height: 1040 } }, scaleFactor: 1 };
const hidpi = { workArea: { position: { x: 0, y: 0 }, size: { width: 3840, height: 2080 } }, scaleFactor: 2 };

describe('approval lists and texts', () => {
  it('keeps active host sessions and adds a placeholder per accepted request without one', () => {
    const req = (id: string) => ({
      sessionId: id,
      controllerDeviceId: 'd',
      controllerDeviceCode: '123456789',
      mode: 'request_control',
      requestedCapabilities: [],
      expiresInSeconds: 60,
      firstContact: false,
      identityChanged: false,
    });
    const shown = displayedSessions([{ sessionId: 'a', role: 'host', phase: 'connected' }], [req('a'), req('b')]);
    expect(shown.map((s) => [s.sessionId, s.deviceName ?? null, s.controlAllowed ?? null])).toEqual([
      ['a', null, null],
      ['b', '连接建立中', true],
    ]);
    expect(
      [
        ['host', 'connected'],
        ['host', 'awaiting_approval'],
        ['host', 'idle'],
        ['controller', 'connected'],
      ].map(([role, phase]) => isActiveHost({ sessionId: 'x', role, phase })),
    ).toEqual([true, false, false, false]);
    expect([deviceCodeText('123456789'), deviceCodeText('12345678'), deviceCodeText(null)]).toEqual([
      '123 456 789',
      '旧版连接未提供',
      '旧版连接未提供',
    ]);
    expect([pill(2, 0).text, pill(0, 1).text, pill(1, 2).text]).toEqual(['2个请求', '1人受控中', '2人协作中']);
  });
});

describe('the poll beside the active-sessions event', () => {
  const s = (sessionId: string, role = 'host', phase = 'connected') => ({ sessionId, role, phase });
  const listed = [s('a'), s('b')];
  it.each([
    ['no session at all empties the list', null, []],
    [
      'a listed session is updated in place',
      s('b', 'host', 'connecting'),
      [
        ['a', 'connected'],
        ['b', 'connecting'],
      ],
    ],
    [
      'an unlisted active host session is added',
      s('c'),
      [
        ['a', 'connected'],
        ['b', 'connected'],
        ['c', 'connected'],
      ],
    ],
    ['an ended host session is dropped, the others stay', s('a', 'host', 'closed'), [['b', 'connected']]],
    [
      "the controller's own session leaves the host's list alone",
      s('k', 'controller'),
      [
        ['a', 'connected'],
        ['b', 'connected'],
      ],
    ],
  ])('%s', (_, polled, expected) => {
    expect(mergePolled(listed, polled).map((x) => [x.sessionId, x.phase])).toEqual(expected);
  });
});

describe('a new list only when what the panel shows changed', () => {
  const s = (sessionId: string, extra: Record<string, unknown> = {}) =>
    ({
      sessionId,
      role: 'host',
      phase: 'connected',
      mode: 'view',
      fps: 25,
      ...extra,
    }) as unknown as RemoteSessionSnapshot;
  const shown = [s('a'), s('b')];
  it.each([
    ['a new frame rate keeps the shown list', [s('a', { fps: 24 }), s('b', { videoMetrics: { rtpPackets: 9 } })], true],
    ['another phase replaces it', [s('a', { phase: 'reconnecting' }), s('b')], false],
    ['another mode replaces it', [s('a'), s('b', { mode: 'request_control' })], false],
    ['one more session replaces it', [s('a'), s('b'), s('c')], false],
    ['another order replaces it', [s('b'), s('a')], false],
  ])('%s', (_, next, kept) => {
    expect(keepShown(shown, next) === shown).toBe(kept);
  });
});

// A poll or an event that changes nothing hands back the list already shown, so the panel does
// not render again for it (a session sends both about once a second).
describe('lists that stay the same', () => {
  const req = (id: string, expiresInSeconds = 60) =>
    ({
      sessionId: id,
      controllerDeviceId: 'd',
      controllerDeviceCode: '123456789',
      mode: 'view',
      requestedCapabilities: ['view_screen'],
      expiresInSeconds,
    }) as unknown as ConnectionApprovalRequest;
  const shown = [req('a'), req('b')];
  it.each([
    ['the same requests polled again keep the list', [req('a'), req('b')], true],
    ['no requests after none keep it', null, true],
    ['a request that now expires sooner replaces it', [req('a', 59), req('b')], false],
    ['other capabilities replace it', [{ ...req('a'), requestedCapabilities: [] }, req('b')], false],
    ['one request fewer replaces it', [req('a')], false],
  ])('%s', (_, polled, kept) => {
    const before = polled === null ? [] : shown;
    expect(keepRequests(before, polled ?? []) === before).toBe(kept);
  });
  it('drops the given sessions, and hands back the same list when it holds none of them', () => {
    expect(withoutSessions(shown, (id) => id === 'c')).toBe(shown);
    expect(withoutSessions(shown, (id) => id === 'a').map((r) => r.sessionId)).toEqual(['b']);
    expect(withoutSessions(shown, () => true)).toEqual([]);
  });
});

describe('approval window geometry', () => {
  it('places at the lower right corner, keeps the ball corner, opens below a ball near the top', () => {
    expect(placement(monitor, null, false, 520, true, null)).toEqual({
      size: { width: 350, height: 520 },
      position: { x: 1554, y: 504 },
    });
    expect(placement(hidpi, 2, false, 520, true, null).position).toEqual({ x: 3108, y: 1008 });
    const panel = { position: { x: 1554, y: 504 }, size: { width: 350, height: 520 } };
    expect(placement(monitor, 1, true, 520, false, panel).position).toEqual({ x: 1840, y: 960 });
    const ball = { position: { x: 900, y: 500 }, size: { width: 64, height: 64 } };
    expect(placement(monitor, 1, false, 300, false, ball).position).toEqual({ x: 757, y: 184 });
    const nearTop = { position: { x: 900, y: 40 }, size: { width: 64, height: 64 } };
    expect(placement(monitor, 1, false, 300, false, nearTop).position).toEqual({ x: 757, y: 120 });
    const farRight = { position: { x: 1900, y: 40 }, size: { width: 64, height: 64 } };
    expect(placement(monitor, 1, false, 300, false, farRight).position.x).toBe(1570); // clamped into the work area
  });

  it('fits the height between 184 and 520, ignores changes under 2 px, grows upward from the bottom margin', () => {
    const resting = { position: { x: 1554, y: 504 }, size: { width: 350, height: 520 } };
    expect(fitHeight(519.2, 520, monitor, 1, resting)).toBeNull();
    expect(fitHeight(300, 520, monitor, 1, resting)).toEqual({ height: 300, position: { x: 1554, y: 724 } });
    expect(fitHeight(100, 520, monitor, 1, resting)).toEqual({ height: 184, position: { x: 1554, y: 840 } });
    expect(
      fitHeight(900, 300, monitor, 1, { position: { x: 1554, y: 724 }, size: { width: 350, height: 300 } })?.height,
    ).toBe(520);
    const floating = { position: { x: 100, y: 100 }, size: { width: 350, height: 300 } };
    expect(fitHeight(400, 300, monitor, 1, floating)).toEqual({ height: 400, position: { x: 100, y: 100 } });
  });

  it('a press counts as a drag only beyond 4 px', () => {
    expect(movedBeyondThreshold({ x: 0, y: 0 }, { x: 4, y: 0 })).toBe(false);
    expect(movedBeyondThreshold({ x: 0, y: 0 }, { x: 3, y: 3 })).toBe(true);
  });
});
