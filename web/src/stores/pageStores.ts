// The stores of this page: one of each per window's page, not shared between windows.
import { useStore } from 'zustand';
import { createSettingsStore, type SettingsState } from './settings';
import { pageStorage } from './storage';
import { createThemeStore, type ThemeState } from './theme';

export const themeStore = createThemeStore(pageStorage());
export const settingsStore = createSettingsStore(pageStorage());

export const useThemeStore = <T>(selector: (s: ThemeState) => T): T => useStore(themeStore, selector);
export const useSettingsStore = <T>(selector: (s: SettingsState) => T): T => useStore(settingsStore, selector);
