// The host's picture of one opening of the session view: the frame pipeline (snapshots in, frames
// drawn on the canvas) and what the view shows of it.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { listen } from '../../client/bridge';
import { remoteSessionClient } from '../../client/commands';
import { EVENTS, notifyConnectionFailure } from '../../client/events';
import { takeVideoFrame } from '../../client/frames';
import type { RemoteSessionSnapshot } from '../../client/types';
import { FrameDrawer } from './drawer';
import { frameTimings } from './frameTimings';
import { currentSnapshot, sessionSnapshotStore } from './snapshotStore';
import { VideoPipeline, type VideoView } from './videoPipeline';

const inShell = () => typeof window !== 'undefined' && window.location.protocol === 'app:';

export function useSessionFrames({
  open,
  sessionId,
  initialMode,
  snapshot,
  close,
}: {
  open: boolean;
  sessionId: string;
  initialMode: 'control' | 'view';
  snapshot: RemoteSessionSnapshot | null;
  close: () => void;
}) {
  const [video, setVideo] = useState<VideoView>({
    errorText: null,
    canvasVisible: false,
    firstFrameDrawn: false,
    drawnSize: null,
    canvasGeneration: 0,
  });
  const drawer = useMemo(() => new FrameDrawer(), []);
  const pipelineRef = useRef<VideoPipeline | null>(null);
  const canvasRef = useRef<HTMLCanvasElement | null>(null);

  // Reset at opening and whenever the initial mode changes while open.
  useEffect(() => {
    if (!open) return;
    pipelineRef.current?.reset();
  }, [open, initialMode]);

  // The frame pipeline, per opening and session id.
  useEffect(() => {
    if (!open) return;
    const p = new VideoPipeline(
      {
        inShell: inShell(),
        getSnapshot: (id) => remoteSessionClient.getSnapshot(id ?? undefined),
        takeFrame: takeVideoFrame,
        subscribe: (event, cb) => listen(event === 'snapshot' ? EVENTS.snapshot : EVENTS.videoFrame, cb),
        prepare: (f) => drawer.prepare(f),
        draw: (f, gpu, marks) => drawer.draw(f, gpu, marks),
        releaseGpu: () => drawer.release(),
        snapshot: currentSnapshot,
        setSnapshot: (s) => sessionSnapshotStore.getState().setSnapshot(s),
        clearSnapshot: () => sessionSnapshotStore.getState().clearSnapshot(),
        onView: setVideo,
        reportFailure: (id, message) => void notifyConnectionFailure({ sessionId: id, message }).catch(() => undefined),
        onClose: close,
        onTiming: (t) => frameTimings.add(t),
      },
      sessionId,
    );
    pipelineRef.current = p;
    p.reset();
    p.start();
    const overflow = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    return () => {
      p.dispose();
      pipelineRef.current = null;
      document.body.style.overflow = overflow;
    };
  }, [open, sessionId, drawer, close]);

  // Snapshot-driven status rules.
  useEffect(() => {
    pipelineRef.current?.onSnapshotChanged();
  }, [snapshot?.phase, snapshot?.videoError]);

  const setCanvas = useCallback(
    (el: HTMLCanvasElement | null) => {
      canvasRef.current = el;
      if (el) drawer.setCanvas(el);
    },
    [drawer],
  );

  return { video, canvasRef, setCanvas };
}
