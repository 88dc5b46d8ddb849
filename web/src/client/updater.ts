import { invoke, listen } from './bridge';
import { updaterConfigView, type UpdaterConfigView } from './updaterConfig';

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface UpdateHandle {
  version: string;
  body?: string;
  rawJson: Record<string, unknown>;
  downloadAndWatch(onEvent: (e: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
}

const compiled = updaterConfigView(__VELMAR_UPDATER__);
const PROGRESS_EVENT = 'app://update-progress';

export const updaterClient = {
  getConfig: (): UpdaterConfigView => compiled,
  getConfiguredVersion: () => __VELMAR_VERSION__,
  getCurrentVersion: () => invoke<string>('plugin:app|version'),
  async checkUpdate(): Promise<UpdateHandle | null> {
    if (!compiled.enabled) throw new Error(compiled.reason);
    const found = await invoke<{ version: string; body?: string; rawJson: Record<string, unknown> } | null>(
      'plugin:updater|check',
    );
    if (!found) return null;
    return {
      ...found,
      async downloadAndWatch(onEvent) {
        const off = await listen<DownloadEvent>(PROGRESS_EVENT, onEvent);
        try {
          await invoke('plugin:updater|download', { progressEvent: PROGRESS_EVENT });
        } finally {
          off();
        }
      },
      install: () => invoke('plugin:updater|install'),
    };
  },
  relaunch: () => invoke('plugin:process|restart'),
};
