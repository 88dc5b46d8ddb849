import { describe, expect, it } from 'vitest';
import type { FailedProofStatus, OneTimePasswordView } from '../../client/types';
import { failedProofLine, needsReload, parseFailedProofStatus, RENEWED_TEXT, renewedLine } from './failedProofs';

const status = (
  failedAttempts: number,
  pausedUntil: number | null = null,
  renewedGeneration: number | null = null,
  unfinishedStarts = 0,
): FailedProofStatus => ({ failedAttempts, unfinishedStarts, pausedUntil, renewedGeneration });
const otp = (generation: number): OneTimePasswordView => ({ password: '123456', generation, expiresAt: 2e9 });

describe('the host card on wrong passwords', () => {
  // A local time of day, so that the expected clock text does not depend on the time zone.
  const pausedUntil = Math.floor(new Date(2026, 0, 2, 3, 4, 5).getTime() / 1000);
  it.each([
    ['nothing tried', status(0), pausedUntil * 1000, null],
    ['tried, no pause', status(3), pausedUntil * 1000, '自上次新设备成功连接以来，已有 3 次错误的访问密码尝试'],
    [
      'paused',
      status(5, pausedUntil),
      (pausedUntil - 30) * 1000,
      '已有 5 次错误的访问密码尝试，03:04:05 前本机只接受连接过本机的设备',
    ],
    [
      'paused by requests left unfinished',
      status(0, pausedUntil, null, 10),
      (pausedUntil - 30) * 1000,
      '已有 10 次未完成验证的连接请求，03:04:05 前本机只接受连接过本机的设备',
    ],
    [
      'both, no pause',
      status(2, null, null, 3),
      pausedUntil * 1000,
      '自上次新设备成功连接以来，已有 2 次错误的访问密码尝试、3 次未完成验证的连接请求',
    ],
    [
      'the pause is over',
      status(5, pausedUntil),
      pausedUntil * 1000,
      '自上次新设备成功连接以来，已有 5 次错误的访问密码尝试',
    ],
  ])('%s', (_name, s, now, line) => expect(failedProofLine(s, now)).toBe(line));

  it('says why the code changed beside the replacement only, and reloads an older code', () => {
    const renewed = status(5, null, 4);
    expect(renewedLine(renewed, otp(4))).toBe(RENEWED_TEXT);
    expect(renewedLine(renewed, otp(5))).toBeNull(); // refreshed since
    expect(renewedLine(status(5), otp(4))).toBeNull();
    expect(needsReload(renewed, otp(3))).toBe(true);
    expect(needsReload(renewed, null)).toBe(true);
    expect(needsReload(renewed, otp(4))).toBe(false);
    expect(needsReload(status(5), otp(3))).toBe(false);
  });

  it.each([
    [{ failedAttempts: 2, pausedUntil: null, renewedGeneration: null }, status(2)],
    [
      { failedAttempts: 5, unfinishedStarts: 2, pausedUntil: 1700000030, renewedGeneration: 3 },
      status(5, 1700000030, 3, 2),
    ],
    [{ failedAttempts: 1, unfinishedStarts: -1, pausedUntil: null, renewedGeneration: null }, null],
    [{ failedAttempts: -1, pausedUntil: null, renewedGeneration: null }, null],
    [{ failedAttempts: 1, pausedUntil: '1', renewedGeneration: null }, null],
    [{ failedAttempts: 1 }, null],
    [null, null],
  ])('reads %j', (payload, expected) => expect(parseFailedProofStatus(payload)).toEqual(expected));
});
