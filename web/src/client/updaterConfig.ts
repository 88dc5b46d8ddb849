export type UpdaterSettings = { endpoints: unknown; pubkey: unknown };
export type UpdaterConfigView =
  | { enabled: true; endpointConfigured: true; publicKeyConfigured: true }
  | { enabled: false; endpointConfigured: boolean; publicKeyConfigured: boolean; reason: string };

// The build settings VELMAR_UPDATE_ENDPOINTS and VELMAR_UPDATE_PUBKEY live in the CMake cache.
export const CONFIG_FILE_NAME = 'CMakeCache.txt';

const PLACEHOLDER = /<[^>]+>|YOUR_|CHANGE_ME|example\.(com|invalid)/i;

export function isPlaceholder(value: string): boolean {
  return value === '' || PLACEHOLDER.test(value);
}

export function updaterConfigView(settings: UpdaterSettings): UpdaterConfigView {
  const endpoint =
    Array.isArray(settings.endpoints) && typeof settings.endpoints[0] === 'string' ? settings.endpoints[0].trim() : '';
  const key = typeof settings.pubkey === 'string' ? settings.pubkey.trim() : '';
  const endpointConfigured = !isPlaceholder(endpoint);
  const publicKeyConfigured = !isPlaceholder(key);
  if (endpointConfigured && publicKeyConfigured) return { enabled: true, endpointConfigured, publicKeyConfigured };
  return {
    enabled: false,
    endpointConfigured,
    publicKeyConfigured,
    reason: `自动更新未启用：${CONFIG_FILE_NAME} 缺少有效的 endpoint 或签名公钥。`,
  };
}
