import type { FailedProofStatus, OneTimePasswordView } from '../../client/types';
import { clockText } from '../shared/clockText';

// The host card's lines about wrong passwords: how many were tried since a new device last got in
// with a good one (a partner's visit leaves the count alone), how many requests ended before
// their password was checked, until when only devices that connected before get in, and why the
// one-time code changed by itself.

export function parseFailedProofStatus(p: unknown): FailedProofStatus | null {
  if (typeof p !== 'object' || p === null) return null;
  const v = p as Record<string, unknown>;
  const count = (x: unknown) => typeof x === 'number' && Number.isInteger(x) && x >= 0;
  if (!count(v.failedAttempts)) return null;
  // An older core sends no count of unfinished requests.
  if (v.unfinishedStarts !== undefined && !count(v.unfinishedStarts)) return null;
  if (v.pausedUntil !== null && !count(v.pausedUntil)) return null;
  if (v.renewedGeneration !== null && !count(v.renewedGeneration)) return null;
  return {
    failedAttempts: v.failedAttempts as number,
    unfinishedStarts: (v.unfinishedStarts as number | undefined) ?? 0,
    pausedUntil: v.pausedUntil as number | null,
    renewedGeneration: v.renewedGeneration as number | null,
  };
}

export function isPaused(status: FailedProofStatus, nowMs: number): boolean {
  return status.pausedUntil !== null && status.pausedUntil * 1000 > nowMs;
}

// "3 次错误的访问密码尝试、2 次未完成验证的连接请求": what held the host.
function whyText(status: FailedProofStatus): string {
  const parts: string[] = [];
  if (status.failedAttempts > 0) parts.push(`${status.failedAttempts} 次错误的访问密码尝试`);
  if (status.unfinishedStarts > 0) parts.push(`${status.unfinishedStarts} 次未完成验证的连接请求`);
  return parts.join('、');
}

export function failedProofLine(status: FailedProofStatus, nowMs: number): string | null {
  const why = whyText(status);
  if (isPaused(status, nowMs))
    return `已有 ${why || '多次失败的连接请求'}，${clockText(status.pausedUntil!)} 前本机只接受连接过本机的设备`;
  if (why === '') return null;
  return `自上次新设备成功连接以来，已有 ${why}`;
}

export const RENEWED_TEXT = '原验证码连续输错 5 次已作废，已自动更换为新验证码';

// Shown beside the code that took the voided one's place, and only beside it.
export function renewedLine(status: FailedProofStatus, otp: OneTimePasswordView | null): string | null {
  return status.renewedGeneration !== null && otp?.generation === status.renewedGeneration ? RENEWED_TEXT : null;
}

// The card still shows a code older than the one the core put in place of a voided code.
export function needsReload(status: FailedProofStatus, otp: OneTimePasswordView | null): boolean {
  return status.renewedGeneration !== null && (otp === null || otp.generation < status.renewedGeneration);
}
