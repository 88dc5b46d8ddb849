import { describe, expect, it } from 'vitest';
import { classifyPassword } from './passwordKind';

describe('partner password kinds', () => {
  it.each([
    ['', 'manual_approval', ''],
    ['   ', 'manual_approval', ''],
    ['123456', 'one_time', '123456'],
    ['abcde-fghjk-mnpqr-stuvw-xyz23-4', 'one_time', 'abcde-fghjk-mnpqr-stuvw-xyz23-4'],
    ['ABCDEFGHJKLMNPQRSTUVWXYZ23', 'one_time', 'ABCDEFGHJKLMNPQRSTUVWXYZ23'],
    ['ABCDEFGHIKLMNPQRSTUVWXYZ23', 'permanent', 'ABCDEFGHIKLMNPQRSTUVWXYZ23'], // I is outside the code alphabet
    ['ABCDEFGHJKLMNOQRSTUVWXYZ23', 'permanent', 'ABCDEFGHJKLMNOQRSTUVWXYZ23'], // and so is O
    ['1234567', null, null],
    ['12345678', 'permanent', '12345678'],
    ['１２３４５６', null, null], // six full-width digits: neither a code nor 8 characters
    ['abcde', null, null],
    [' abcdefghij', null, null],
    ['abcdefghij ', null, null],
    ['a'.repeat(64), 'permanent', 'a'.repeat(64)],
    ['a'.repeat(65), null, null],
    ['密码密码密码密码', 'permanent', '密码密码密码密码'],
  ])('%j', (typed, kind, text) => {
    const got = classifyPassword(typed);
    if (kind === null) expect(got).toBeNull();
    else expect(got).toEqual({ kind, text });
  });
});
