// Device codes as the pages show them: digits only, at most 9, grouped by three.

export const deviceCodeDigits = (text: string | null | undefined) => (text ?? '').replace(/\D/g, '');

export function formatDeviceCode(text: string | null | undefined): string {
  const digits = deviceCodeDigits(text).slice(0, 9);
  return digits.replace(/(\d{3})(?=\d)/g, '$1 ');
}

export const NO_RECORDED_CODE = '设备码未记录';

// For stored codes that may be missing or malformed (session records).
export function groupedCode(text: string | null | undefined): string {
  const digits = deviceCodeDigits(text);
  return digits.length === 9 ? formatDeviceCode(digits) : NO_RECORDED_CODE;
}

const PHONE = /android|ios|iphone|ipad|手机/i;
export const isPhonePlatform = (platform: string | null | undefined) => PHONE.test(platform ?? '');
