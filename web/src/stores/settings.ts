import { createStore, type StoreApi } from 'zustand/vanilla';
import { readItem, writeItem, type StorageLike } from './storage';

export type ConnectionPolicy = 'p2p-first' | 'p2p-only' | 'relay-only';

export interface SettingsFields {
  language: string;
  closeBehavior: string;
  requireApproval: boolean;
  clipboardSync: boolean;
  minimizeToTray: boolean;
  hardwareAcceleration: boolean;
  connectionPolicy: ConnectionPolicy;
  autostartEnabled: boolean;
}

export interface SettingsState extends SettingsFields {
  setLanguage(v: string): void;
  setCloseBehavior(v: string): void;
  setRequireApproval(v: boolean): void;
  setClipboardSync(v: boolean): void;
  setMinimizeToTray(v: boolean): void;
  setHardwareAcceleration(v: boolean): void;
  setConnectionPolicy(v: ConnectionPolicy): void;
  setAutostartEnabled(v: boolean): void;
}

export const SETTINGS_KEY = 'corvane-settings';
export const SETTINGS_VERSION = 1;

export const DEFAULT_SETTINGS: SettingsFields = {
  language: 'zh-CN',
  closeBehavior: 'minimize',
  requireApproval: true,
  clipboardSync: true,
  minimizeToTray: true,
  hardwareAcceleration: true,
  connectionPolicy: 'p2p-first',
  autostartEnabled: false,
};

const VALID: { [K in keyof SettingsFields]: (v: unknown) => boolean } = {
  language: (v) => typeof v === 'string',
  closeBehavior: (v) => typeof v === 'string',
  requireApproval: (v) => typeof v === 'boolean',
  clipboardSync: (v) => typeof v === 'boolean',
  minimizeToTray: (v) => typeof v === 'boolean',
  hardwareAcceleration: (v) => typeof v === 'boolean',
  connectionPolicy: (v) => v === 'p2p-first' || v === 'p2p-only' || v === 'relay-only',
  autostartEnabled: (v) => typeof v === 'boolean',
};

// The stored record {"state": fields, "version": 1}: each stored field of the right kind
// replaces its default. `repaired` says a version-1 record held something else, so it is
// written back; a record of another version is left as it is until the user changes a setting.
export function loadSettings(raw: string | null): { fields: SettingsFields; repaired: boolean } {
  const fields = { ...DEFAULT_SETTINGS };
  if (raw === null) return { fields, repaired: false };
  let record: unknown;
  try {
    record = JSON.parse(raw);
  } catch {
    return { fields, repaired: true };
  }
  if (typeof record !== 'object' || record === null) return { fields, repaired: true };
  const { state, version } = record as { state?: unknown; version?: unknown };
  if (version !== SETTINGS_VERSION) return { fields, repaired: false };
  if (typeof state !== 'object' || state === null) return { fields, repaired: true };
  let repaired = false;
  const stored = state as Record<string, unknown>;
  for (const key of Object.keys(DEFAULT_SETTINGS) as (keyof SettingsFields)[]) {
    if (!(key in stored)) continue;
    if (VALID[key](stored[key])) (fields as Record<string, unknown>)[key] = stored[key];
    else repaired = true;
  }
  return { fields, repaired };
}

export const settingsRecord = (fields: SettingsFields) => JSON.stringify({ state: fields, version: SETTINGS_VERSION });

const pick = (s: SettingsState): SettingsFields => {
  const out = {} as Record<string, unknown>;
  for (const key of Object.keys(DEFAULT_SETTINGS)) out[key] = (s as unknown as Record<string, unknown>)[key];
  return out as unknown as SettingsFields;
};

export function createSettingsStore(storage: StorageLike | null): StoreApi<SettingsState> {
  const { fields, repaired } = loadSettings(readItem(storage, SETTINGS_KEY));
  if (repaired) writeItem(storage, SETTINGS_KEY, settingsRecord(fields));
  const store = createStore<SettingsState>((set) => {
    const setter =
      <K extends keyof SettingsFields>(key: K) =>
      (v: SettingsFields[K]) =>
        set({ [key]: v } as Partial<SettingsState>);
    return {
      ...fields,
      setLanguage: setter('language'),
      setCloseBehavior: setter('closeBehavior'),
      setRequireApproval: setter('requireApproval'),
      setClipboardSync: setter('clipboardSync'),
      setMinimizeToTray: setter('minimizeToTray'),
      setHardwareAcceleration: setter('hardwareAcceleration'),
      setConnectionPolicy: setter('connectionPolicy'),
      setAutostartEnabled: setter('autostartEnabled'),
    };
  });
  // Every change is written at once.
  store.subscribe((s) => writeItem(storage, SETTINGS_KEY, settingsRecord(pick(s))));
  return store;
}
