import { useStore } from 'zustand';
import { updaterClient } from '../client/updater';
import { createUpdateStore, type UpdateState } from './update';

export const updateStore = createUpdateStore({
  config: updaterClient.getConfig,
  configuredVersion: updaterClient.getConfiguredVersion,
  currentVersion: updaterClient.getCurrentVersion,
  check: updaterClient.checkUpdate,
  relaunch: updaterClient.relaunch,
  nowMs: () => performance.now(),
});

export function useUpdateStore<T>(selector: (s: UpdateState) => T): T {
  return useStore(updateStore, selector);
}
