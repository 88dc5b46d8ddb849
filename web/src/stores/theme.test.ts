import { describe, expect, it } from 'vitest';
import { ACCENT_KEY, createThemeStore, persistTheme, resolveMode, THEME_MODE_KEY } from './theme';
import type { StorageLike } from './storage';

const memory = (items: Record<string, string> = {}): StorageLike & { items: Record<string, string> } => ({
  items,
  getItem: (k) => (k in items ? items[k] : null),
  setItem: (k, v) => {
    items[k] = v;
  },
});

describe('theme store', () => {
  it.each([
    [{}, 'light', 'blue'],
    [{ [THEME_MODE_KEY]: 'dark', [ACCENT_KEY]: 'slate' }, 'dark', 'slate'],
    [{ [THEME_MODE_KEY]: 'system', [ACCENT_KEY]: 'pink' }, 'system', 'pink'],
    [{ [THEME_MODE_KEY]: 'blue', [ACCENT_KEY]: 'red' }, 'light', 'blue'],
    [{ [THEME_MODE_KEY]: 'Dark', [ACCENT_KEY]: '' }, 'light', 'blue'],
  ])('stored %j starts as %s / %s and is written back so', (items, theme, accent) => {
    const storage = memory({ ...items });
    const s = createThemeStore(storage).getState();
    expect([s.theme, s.accentColor, s.sidebarCollapsed]).toEqual([theme, accent, false]);
    expect(s.storedNeedsRepair).toBe(
      items[THEME_MODE_KEY as keyof typeof items] !== theme || items[ACCENT_KEY as keyof typeof items] !== accent,
    );
    persistTheme(storage, s.theme, s.accentColor);
    expect(storage.items).toEqual({ [THEME_MODE_KEY]: theme, [ACCENT_KEY]: accent });
  });

  it('unreadable storage gives the defaults; failed writes are ignored', () => {
    const broken: StorageLike = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('full');
      },
    };
    const store = createThemeStore(broken);
    expect(store.getState().theme).toBe('light');
    expect(() => persistTheme(broken, 'dark', 'green')).not.toThrow();
    expect(createThemeStore(null).getState().accentColor).toBe('blue');
  });

  it.each([
    ['light', true, 'light'],
    ['dark', false, 'dark'],
    ['system', true, 'dark'],
    ['system', false, 'light'],
  ] as const)('%s with a dark system %j resolves to %s', (mode, dark, resolved) =>
    expect(resolveMode(mode, dark)).toBe(resolved),
  );
});
