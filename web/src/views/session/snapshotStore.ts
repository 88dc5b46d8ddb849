// The session view's one-slot snapshot store: only the view writes it; every step reads it as
// it runs.
import { createStore, useStore } from 'zustand';
import type { RemoteSessionSnapshot } from '../../client/types';

interface SnapshotState {
  snapshot: RemoteSessionSnapshot | null;
  setSnapshot: (s: RemoteSessionSnapshot) => void;
  clearSnapshot: () => void;
}

export const sessionSnapshotStore = createStore<SnapshotState>((set) => ({
  snapshot: null,
  setSnapshot: (snapshot) => set({ snapshot }),
  clearSnapshot: () => set({ snapshot: null }),
}));

export const useSessionSnapshot = () => useStore(sessionSnapshotStore, (s) => s.snapshot);
export const currentSnapshot = () => sessionSnapshotStore.getState().snapshot;
