import type { AccessPasswordKind } from '../../client/types';

// Classifies the partner's password as typed; null when it cannot be any kind.
export type Classified = { kind: AccessPasswordKind; text: string };

const ONE_TIME_LETTERS = /^[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{26}$/i;
export const PASSWORD_REFUSED_TEXT = '请输入对方在被控设备上生成或设置的访问密码';

const codePoints = (s: string) => [...s].length;

export function classifyPassword(typed: string | null | undefined): Classified | null {
  const password = typed ?? '';
  if (password.trim() === '') return { kind: 'manual_approval', text: '' };
  if (/^[0-9]{6}$/.test(password)) return { kind: 'one_time', text: password };
  if (ONE_TIME_LETTERS.test(password.replaceAll('-', ''))) return { kind: 'one_time', text: password };
  const n = codePoints(password);
  if (password === password.trim() && n >= 8 && n <= 64) return { kind: 'permanent', text: password };
  return null;
}

// The permanent password this machine sets: 8 characters at least, no space at either end.
export const isAcceptablePermanentPassword = (text: string) => text === text.trim() && codePoints(text) >= 8;
