import { describe, expect, it } from 'vitest';
import { createSettingsStore, DEFAULT_SETTINGS, SETTINGS_KEY } from './settings';
import type { StorageLike } from './storage';

const memory = (raw?: string) => {
  const items: Record<string, string> = raw === undefined ? {} : { [SETTINGS_KEY]: raw };
  const storage: StorageLike = {
    getItem: (k) => items[k] ?? null,
    setItem: (k, v) => {
      items[k] = v;
    },
  };
  return { storage, items };
};
const rec = (state: unknown, version: unknown = 1) => JSON.stringify({ state, version });

describe('settings store', () => {
  it.each<[string, string | undefined, Partial<typeof DEFAULT_SETTINGS>, 'written' | 'untouched']>([
    ['nothing stored', undefined, {}, 'untouched'],
    [
      'stored fields replace defaults one by one',
      rec({ clipboardSync: false, connectionPolicy: 'relay-only' }),
      { clipboardSync: false, connectionPolicy: 'relay-only' },
      'untouched',
    ],
    [
      'a field of the wrong kind is replaced and written back',
      rec({ clipboardSync: 'no', minimizeToTray: false }),
      { minimizeToTray: false },
      'written',
    ],
    ['an unknown policy', rec({ connectionPolicy: 'tor' }), {}, 'written'],
    ['not JSON', '{oops', {}, 'written'],
    ['version 2 is ignored and kept', rec({ clipboardSync: false }, 2), {}, 'untouched'],
  ])('%s', (_name, raw, changed, effect) => {
    const { storage, items } = memory(raw);
    const s = createSettingsStore(storage).getState();
    const fields = Object.fromEntries(
      Object.keys(DEFAULT_SETTINGS).map((k) => [k, (s as unknown as Record<string, unknown>)[k]]),
    );
    expect(fields).toEqual({ ...DEFAULT_SETTINGS, ...changed });
    if (effect === 'untouched') expect(items[SETTINGS_KEY]).toBe(raw);
    else expect(JSON.parse(items[SETTINGS_KEY])).toEqual({ state: { ...DEFAULT_SETTINGS, ...changed }, version: 1 });
  });

  it('every change is written at once as a version 1 record', () => {
    const { storage, items } = memory(rec({ clipboardSync: false }, 2));
    const store = createSettingsStore(storage);
    store.getState().setClipboardSync(false);
    store.getState().setConnectionPolicy('p2p-only');
    expect(JSON.parse(items[SETTINGS_KEY])).toEqual({
      state: { ...DEFAULT_SETTINGS, clipboardSync: false, connectionPolicy: 'p2p-only' },
      version: 1,
    });
  });
});
