// The keyboard, pointer, wheel and paste input of the session view, queued for the host while
// control is allowed; the canvas takes the handlers.
import { useEffect, useMemo, useRef, useState } from 'react';
import { localFilesClient, remoteFilesClient, remoteSessionClient } from '../../client/commands';
import type { RemoteSessionSnapshot } from '../../client/types';
import { toast } from '../shared/toast';
import { frameTimings } from './frameTimings';
import { clampWheel, InputQueue, mapPointer, type KeyModifiers } from './inputQueue';
import { PasteControl } from './paste';
import { currentSnapshot } from './snapshotStore';

type Size = { width: number; height: number };

const modsOf = (e: { altKey: boolean; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }): KeyModifiers => ({
  alt: e.altKey,
  ctrl: e.ctrlKey,
  meta: e.metaKey,
  shift: e.shiftKey,
});
const buttonName = (b: number) => (b === 0 ? 'left' : b === 1 ? 'middle' : b === 2 ? 'right' : null);

export function useSessionInput({
  open,
  sessionId,
  initialMode,
  clipboardEnabled,
  snapshot,
  canvasRef,
  canvasGeneration,
  drawnSize,
  close,
}: {
  open: boolean;
  sessionId: string;
  initialMode: 'control' | 'view';
  clipboardEnabled: boolean;
  snapshot: RemoteSessionSnapshot | null;
  canvasRef: React.RefObject<HTMLCanvasElement | null>;
  canvasGeneration: number;
  drawnSize: Size | null;
  close: () => void;
}) {
  const clipboardRef = useRef(clipboardEnabled);
  clipboardRef.current = clipboardEnabled;
  const [localMode, setLocalMode] = useState<'control' | 'view'>(initialMode);
  const localModeRef = useRef(localMode);
  localModeRef.current = localMode;
  const [pasteBusy, setPasteBusy] = useState(false);
  const nextMove = useRef<{ x: number; y: number } | null>(null);
  const moveHandle = useRef<number | null>(null);
  // The page's own steps of the move on its way out, for the input bench.
  const moveSteps = useRef<{ event: number; frame: number } | null>(null);
  const composing = useRef(false);

  const input = useMemo(
    () =>
      new InputQueue({
        snapshot: currentSnapshot,
        localMode: () => localModeRef.current,
        send: async (frame) => {
          const steps = frame.event.type === 'mouse_move' ? moveSteps.current : null;
          if (steps) moveSteps.current = null;
          const sent = performance.now();
          const answer = await remoteSessionClient.sendInput(frame);
          if (steps) frameTimings.addInput({ ...steps, sent, answered: performance.now() });
          return answer;
        },
        toastError: toast.error,
        onClose: close,
      }),
    [close],
  );
  const paste = useMemo(
    () =>
      new PasteControl({
        readPaths: () => localFilesClient.readClipboardFilePaths(),
        paste: (id, paths) => remoteFilesClient.pasteLocalFilesToRemote(id, paths),
        clipboardEnabled: () => clipboardRef.current,
        snapshot: currentSnapshot,
        accept: (e) => input.accept(e),
        toastError: toast.error,
        toastSuccess: toast.success,
      }),
    [input],
  );

  // Reset at opening and whenever the initial mode changes while open.
  useEffect(() => {
    if (!open) return;
    setLocalMode(initialMode);
    localModeRef.current = initialMode;
    input.reset();
    paste.reset();
  }, [open, initialMode, input, paste]);

  // Nothing goes out after the view closes or moves to another session.
  useEffect(() => {
    if (!open) return;
    return () => {
      input.tearDown();
      if (moveHandle.current !== null) cancelAnimationFrame(moveHandle.current);
      moveHandle.current = null;
      nextMove.current = null;
    };
  }, [open, sessionId, input]);

  // The send loop once control is granted.
  const phase = snapshot?.phase;
  const controlAllowed = snapshot?.controlAllowed === true;
  const grantVersion = snapshot?.grantVersion;
  useEffect(() => {
    if (phase === 'connected' && controlAllowed) void input.drain();
  }, [phase, controlAllowed, grantVersion, input]);

  // Wheel listeners must not be passive to keep the page from scrolling; React's are.
  useEffect(() => {
    const el = canvasRef.current;
    if (!open || !el) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      input.accept({ type: 'mouse_wheel', deltaX: clampWheel(e.deltaX), deltaY: clampWheel(e.deltaY) });
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, [open, canvasGeneration, input, canvasRef]);

  const pasteFiles = () => {
    setPasteBusy(true);
    void paste.filePaste().finally(() => setPasteBusy(false));
  };

  // Pointer moves go out once per animation frame, the last one of the frame.
  const onPointerMove = (e: React.PointerEvent<HTMLCanvasElement>) => {
    const snap = currentSnapshot();
    if (typeof snap?.currentDisplayId !== 'number') return;
    const rect = e.currentTarget.getBoundingClientRect();
    const ref =
      drawnSize ??
      (typeof snap.width === 'number' && typeof snap.height === 'number'
        ? { width: snap.width, height: snap.height }
        : null);
    nextMove.current = mapPointer(rect, ref, e.clientX, e.clientY);
    if (moveHandle.current !== null) return;
    const event = e.timeStamp;
    moveHandle.current = requestAnimationFrame(() => {
      moveHandle.current = null;
      moveSteps.current = { event, frame: performance.now() };
      const m = nextMove.current;
      nextMove.current = null;
      const s = currentSnapshot();
      if (m && typeof s?.currentDisplayId === 'number')
        input.accept({ type: 'mouse_move', displayId: s.currentDisplayId, x: m.x, y: m.y });
    });
  };
  const onPointerDown = (e: React.PointerEvent<HTMLCanvasElement>) => {
    const button = buttonName(e.button);
    if (!button) return;
    e.preventDefault();
    e.currentTarget.focus();
    e.currentTarget.setPointerCapture?.(e.pointerId);
    input.accept({ type: 'mouse_button', button, action: 'down' });
  };
  const onPointerUp = (e: React.PointerEvent<HTMLCanvasElement>) => {
    const button = buttonName(e.button);
    if (!button) return;
    e.preventDefault();
    if (e.currentTarget.hasPointerCapture?.(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
    input.accept({ type: 'mouse_button', button, action: 'up' });
  };
  const onKey = (e: React.KeyboardEvent<HTMLCanvasElement>, action: 'down' | 'up') => {
    if (composing.current || e.nativeEvent.isComposing || !e.code) return;
    const modifiedV = e.key.toLowerCase() === 'v' && (e.ctrlKey || e.metaKey);
    if (modifiedV) {
      e.preventDefault();
      if (action === 'down') {
        if (!e.repeat) paste.modifiedVDown();
      } else void paste.modifiedVUp(modsOf(e));
      return;
    }
    if (action === 'down' && e.repeat) return;
    e.preventDefault();
    input.accept({ type: 'key', code: e.code, action, modifiers: modsOf(e) });
  };
  const onPaste = (e: React.ClipboardEvent<HTMLCanvasElement>) => {
    if (paste.checking) {
      e.preventDefault();
      return;
    }
    if (e.clipboardData?.files?.length) e.preventDefault();
    pasteFiles();
  };

  const canvasHandlers = {
    onPointerMove,
    onPointerDown,
    onPointerUp,
    onContextMenu: (e: React.MouseEvent<HTMLCanvasElement>) => e.preventDefault(),
    onKeyDown: (e: React.KeyboardEvent<HTMLCanvasElement>) => onKey(e, 'down'),
    onKeyUp: (e: React.KeyboardEvent<HTMLCanvasElement>) => onKey(e, 'up'),
    onCompositionStart: () => {
      composing.current = true;
    },
    onCompositionEnd: (e: React.CompositionEvent<HTMLCanvasElement>) => {
      composing.current = false;
      if (e.data) input.accept({ type: 'text', text: e.data });
    },
    onPaste,
  };
  return { localMode, setLocalMode, pasteBusy, pasteFiles, canvasHandlers };
}
