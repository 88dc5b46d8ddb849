import { createStore, type StoreApi } from 'zustand/vanilla';
import { readItem, writeItem, type StorageLike } from './storage';

export type ThemeMode = 'light' | 'dark' | 'system';
export type ResolvedMode = 'light' | 'dark';

export interface Accent {
  key: AccentKey;
  name: string;
  brand: string;
  hover: string;
  active: string;
  bgLight: string;
}
export type AccentKey = 'blue' | 'green' | 'purple' | 'orange' | 'pink' | 'slate';

// In the order of the picker's grid.
export const ACCENTS: readonly Accent[] = [
  { key: 'blue', name: '科技蓝', brand: '#2563eb', hover: '#3b82f6', active: '#1d4ed8', bgLight: '#eff6ff' },
  { key: 'green', name: '翡翠绿', brand: '#10b981', hover: '#34d399', active: '#059669', bgLight: '#ecfdf5' },
  { key: 'purple', name: '星空紫', brand: '#8b5cf6', hover: '#a78bfa', active: '#7c3aed', bgLight: '#f5f3ff' },
  { key: 'orange', name: '活力橙', brand: '#f97316', hover: '#fb923c', active: '#ea580c', bgLight: '#fff7ed' },
  { key: 'pink', name: '樱花粉', brand: '#ec4899', hover: '#f472b6', active: '#db2777', bgLight: '#fdf2f8' },
  { key: 'slate', name: '极客黑', brand: '#334155', hover: '#475569', active: '#1e293b', bgLight: '#f8fafc' },
];

export const THEME_MODE_KEY = 'corvane_themeMode';
export const ACCENT_KEY = 'corvane_accentColor';
export const DEFAULT_THEME: ThemeMode = 'light';
export const DEFAULT_ACCENT: AccentKey = 'blue';

export const isThemeMode = (v: unknown): v is ThemeMode => v === 'light' || v === 'dark' || v === 'system';
export const isAccentKey = (v: unknown): v is AccentKey => ACCENTS.some((a) => a.key === v);
export const accentOf = (key: AccentKey): Accent => ACCENTS.find((a) => a.key === key) ?? ACCENTS[0];

export interface ThemeState {
  // The stored values were missing or not ours when the page loaded: they are written back.
  storedNeedsRepair: boolean;
  theme: ThemeMode;
  accentColor: AccentKey;
  sidebarCollapsed: boolean;
  setTheme(mode: ThemeMode): void;
  setAccentColor(key: AccentKey): void;
  toggleSidebar(): void;
}

// Values that are not one of ours start as the defaults; the root view writes them back.
export function createThemeStore(storage: StorageLike | null): StoreApi<ThemeState> {
  const mode = readItem(storage, THEME_MODE_KEY);
  const accent = readItem(storage, ACCENT_KEY);
  return createStore<ThemeState>((set) => ({
    storedNeedsRepair: !isThemeMode(mode) || !isAccentKey(accent),
    theme: isThemeMode(mode) ? mode : DEFAULT_THEME,
    accentColor: isAccentKey(accent) ? accent : DEFAULT_ACCENT,
    sidebarCollapsed: false,
    setTheme: (theme) => set({ theme }),
    setAccentColor: (accentColor) => set({ accentColor }),
    toggleSidebar: () => set((s) => ({ sidebarCollapsed: !s.sidebarCollapsed })),
  }));
}

// The chosen mode is stored ("system" too), not the resolved one.
export function persistTheme(storage: StorageLike | null, theme: ThemeMode, accent: AccentKey): void {
  writeItem(storage, THEME_MODE_KEY, theme);
  writeItem(storage, ACCENT_KEY, accent);
}

export const resolveMode = (theme: ThemeMode, systemDark: boolean): ResolvedMode =>
  theme === 'system' ? (systemDark ? 'dark' : 'light') : theme;
