import { createStore, type StoreApi } from 'zustand/vanilla';
import { normalizeCommandError } from '../client/errors';
import type { DownloadEvent, UpdateHandle } from '../client/updater';
import type { UpdaterConfigView } from '../client/updaterConfig';

export type UpdateStatus =
  'idle' | 'checking' | 'latest' | 'available' | 'downloading' | 'ready' | 'installing' | 'error';

export interface UpdateState {
  currentVersion: string;
  status: UpdateStatus;
  update: UpdateHandle | null;
  progress: number;
  downloadedSize: number;
  totalSize: number;
  downloadSpeed: number;
  error: string | null;
  checkForUpdates(autoDownload?: boolean): Promise<UpdateHandle | null>;
  downloadUpdate(): Promise<void>;
  installAndRelaunch(): Promise<void>;
  clearError(): void;
}

export interface UpdateDeps {
  config(): UpdaterConfigView;
  configuredVersion(): string;
  currentVersion(): Promise<string>;
  check(): Promise<UpdateHandle | null>;
  relaunch(): Promise<unknown>;
  nowMs(): number; // a monotonic clock
}

// The speed never divides by less than a tenth of a second.
export const MIN_ELAPSED_SECONDS = 0.1;

export function createUpdateStore(deps: UpdateDeps): StoreApi<UpdateState> {
  return createStore<UpdateState>((set, get) => ({
    currentVersion: deps.configuredVersion(),
    status: 'idle',
    update: null,
    progress: 0,
    downloadedSize: 0,
    totalSize: 0,
    downloadSpeed: 0,
    error: null,

    async checkForUpdates(autoDownload = false) {
      const { status } = get();
      if (status === 'checking' || status === 'downloading') return get().update;
      if (!deps.config().enabled) {
        set({ currentVersion: deps.configuredVersion(), status: 'latest', error: null });
        return null;
      }
      try {
        const currentVersion = await deps.currentVersion();
        set({ currentVersion, status: 'checking', error: null });
        const update = await deps.check();
        if (!update) {
          set({ status: 'latest', update: null });
          return null;
        }
        set({ status: 'available', update, progress: 0, downloadedSize: 0, totalSize: 0, downloadSpeed: 0 });
        if (autoDownload) await get().downloadUpdate();
        return update;
      } catch (e) {
        set({ status: 'error', error: normalizeCommandError(e).message });
        return null;
      }
    },

    async downloadUpdate() {
      const { update, status } = get();
      if (!update || (status !== 'available' && status !== 'error')) return;
      set({ status: 'downloading', progress: 0, downloadedSize: 0, totalSize: 0, downloadSpeed: 0, error: null });
      const start = deps.nowMs();
      try {
        await update.downloadAndWatch((e: DownloadEvent) => {
          if (e.event === 'Started') {
            set({ totalSize: e.data.contentLength ?? 0 });
          } else if (e.event === 'Progress') {
            const received = get().downloadedSize + Math.max(0, e.data.chunkLength);
            const elapsed = Math.max(MIN_ELAPSED_SECONDS, (deps.nowMs() - start) / 1000);
            const total = get().totalSize;
            const progress = total > 0 ? Math.min(100, Math.round((received / total) * 100)) : get().progress;
            set({ downloadedSize: received, progress, downloadSpeed: received / elapsed });
          } else {
            set({ progress: 100, downloadSpeed: 0 });
          }
        });
        set({ status: 'ready', progress: 100, downloadSpeed: 0 });
      } catch (e) {
        set({ status: 'error', error: normalizeCommandError(e).message });
      }
    },

    async installAndRelaunch() {
      const { update, status } = get();
      if (status !== 'ready' || !update) return;
      set({ status: 'installing', error: null });
      try {
        await update.install();
        await deps.relaunch();
      } catch (e) {
        set({ status: 'ready', error: normalizeCommandError(e).message });
        throw e;
      }
    },

    clearError() {
      set({ error: null });
    },
  }));
}

export function chipLabel(status: UpdateStatus): string {
  switch (status) {
    case 'checking':
      return '检查更新中';
    case 'downloading':
      return '正在下载更新';
    case 'installing':
      return '正在安装更新';
    case 'ready':
      return '更新已下载';
    case 'available':
      return '发现新版本';
    case 'error':
      return '更新检查失败';
    default:
      return '已是最新版本';
  }
}

export function chipText(s: Pick<UpdateState, 'status' | 'currentVersion' | 'update' | 'progress'>): string {
  let text = `v${s.currentVersion}`;
  if (s.update && ['available', 'downloading', 'ready', 'installing'].includes(s.status)) {
    text += ` → v${s.update.version}`;
  }
  if (s.status === 'downloading') text += ` ${s.progress}%`;
  if (s.status === 'ready') text += ' 待安装';
  return text;
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}
