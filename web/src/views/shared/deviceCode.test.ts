import { describe, expect, it } from 'vitest';
import { formatDeviceCode, groupedCode, isPhonePlatform } from './deviceCode';

describe('device code display', () => {
  it.each([
    ['', ''],
    ['1', '1'],
    ['123', '123'],
    ['1234', '123 4'],
    ['123456', '123 456'],
    ['123456789', '123 456 789'],
    ['1234567890', '123 456 789'],
    ['12a3 45-6789', '123 456 789'],
    ['１２３', ''], // full-width digits are not digits of a code
  ])('%j shows as %j', (typed, shown) => expect(formatDeviceCode(typed)).toBe(shown));

  it.each([
    [null, '设备码未记录'],
    ['12345678', '设备码未记录'],
    ['123-456-789', '123 456 789'],
    ['1234567890', '设备码未记录'],
  ])('stored %j groups as %j', (code, shown) => expect(groupedCode(code)).toBe(shown));

  it.each([
    ['Android 14', true],
    ['iPadOS', true],
    ['华为手机', true],
    ['linux', false],
    ['', false],
  ])('platform %j is a phone: %j', (p, phone) => expect(isPhonePlatform(p)).toBe(phone));
});
