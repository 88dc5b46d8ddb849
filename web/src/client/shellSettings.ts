// The shell's settings file "settings.json" (a JSON object of keys and values).
import { invoke } from './bridge';

export const SETTINGS_FILE = 'settings.json';

export interface SettingsFile {
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<void>;
  save(): Promise<void>;
}

// Loaded with an empty default object and automatic saving off: a write lasts only after save().
export async function loadSettingsFile(): Promise<SettingsFile> {
  await invoke('plugin:store|load', { path: SETTINGS_FILE, options: { defaults: {}, autoSave: false } });
  return {
    async get(key) {
      const [value, present] = await invoke<[unknown, boolean]>('plugin:store|get', { key });
      return present ? value : undefined;
    },
    set: (key, value) => invoke<void>('plugin:store|set', { key, value }),
    save: () => invoke<void>('plugin:store|save'),
  };
}
