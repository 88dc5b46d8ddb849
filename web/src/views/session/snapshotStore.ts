// The session view's one-slot snapshot store: only the view writes it; every step reads it as
// it runs.
import { useRef } from 'react';
import { createStore, useStore } from 'zustand';
import type { RemoteSessionSnapshot } from '../../client/types';
import { sameJson } from '../shared/sameJson';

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

export const currentSnapshot = () => sessionSnapshotStore.getState().snapshot;

type Snapshot = RemoteSessionSnapshot | null;

// The figures that only the footer shows. Most change with every snapshot of a running session
// (about once a second), and the rest of the view does not follow them.
const FOOTER_FIGURES = new Set(['latencyMs', 'fps', 'transportPath', 'videoMetrics']);

// Whether the view outside its footer shows the same for both snapshots: every field but the
// footer's figures is compared, so a field the view comes to read later is followed too.
export function sameForView(a: Snapshot, b: Snapshot): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  for (const k of keys) if (!FOOTER_FIGURES.has(k) && !sameJson(a[k], b[k])) return false;
  return true;
}

const METRICS_SHOWN = ['rtpPackets', 'accessUnits', 'decoderInputs', 'decoderOutputs', 'presentedFrames'];

// Whether the footer shows the same for both snapshots: what it reads of them, and of the
// video counters the five it shows (the last packet's time changes with every packet).
export function sameForFooter(a: Snapshot, b: Snapshot): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  for (const k of ['phase', 'controlAllowed', 'mode', 'latencyMs', 'fps', 'transportPath'])
    if (!sameJson(a[k], b[k])) return false;
  const ma = a.videoMetrics as Record<string, unknown> | null | undefined;
  const mb = b.videoMetrics as Record<string, unknown> | null | undefined;
  if (!ma || !mb) return !ma === !mb;
  return METRICS_SHOWN.every((k) => ma[k] === mb[k]);
}

// The store's snapshot for a part of the view: the one it last rendered as long as `same` holds
// against the newest, so a snapshot that changes nothing the part shows renders nothing.
export function useSnapshotFor(same: (shown: Snapshot, next: Snapshot) => boolean): Snapshot {
  const shown = useRef<Snapshot>(null);
  return useStore(sessionSnapshotStore, (s) => {
    if (!same(shown.current, s.snapshot)) shown.current = s.snapshot;
    return shown.current;
  });
}
