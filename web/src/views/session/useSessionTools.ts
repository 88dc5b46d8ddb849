// The session toolbar's state: the host display to show, the clipboard sync and full screen.
import { useEffect, useRef, useState } from 'react';
import { remoteSessionClient } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import type { RemoteSessionSnapshot } from '../../client/types';
import { toast } from '../shared/toast';
import { currentSnapshot } from './snapshotStore';

// Display ids are the host's integers.
export interface DisplayInfo {
  id: number;
  name?: string;
  width?: number;
  height?: number;
  primary?: boolean;
  isPrimary?: boolean;
}

export const displaysOf = (s: RemoteSessionSnapshot | null): DisplayInfo[] =>
  Array.isArray(s?.displays) ? (s!.displays as DisplayInfo[]) : [];

// The display picker: the display chosen in it and the switch to it.
export function useDisplaySwitch(
  open: boolean,
  initialMode: 'control' | 'view',
  snapshot: RemoteSessionSnapshot | null,
) {
  const [popoverOpen, setPopoverOpen] = useState(false);
  const [selectedDisplay, setSelectedDisplay] = useState<number | null>(null);
  const [switching, setSwitching] = useState(false);
  const displaySeq = useRef(0);

  // Reset at opening and whenever the initial mode changes while open.
  useEffect(() => {
    if (!open) return;
    displaySeq.current = 0;
    setSelectedDisplay(null);
    setPopoverOpen(false);
  }, [open, initialMode]);
  useEffect(() => {
    setSelectedDisplay(typeof snapshot?.currentDisplayId === 'number' ? snapshot.currentDisplayId : null);
  }, [snapshot?.currentDisplayId]);

  const switchDisplay = async () => {
    const snap = currentSnapshot();
    if (!snap || snap.phase !== 'connected' || selectedDisplay === null || switching) return;
    const target = displaysOf(snap).find((d) => d.id === selectedDisplay);
    if (!target) {
      toast.error('目标显示器已不在 Host 返回的显示器列表中');
      return;
    }
    if (target.id === snap.currentDisplayId) {
      setPopoverOpen(false);
      return;
    }
    const seq = displaySeq.current + 1;
    setSwitching(true);
    try {
      await remoteSessionClient.sendDisplaySwitch({
        type: 'SWITCH_DISPLAY',
        sessionId: snap.sessionId,
        grantVersion: snap.grantVersion ?? 0,
        seq,
        displayId: target.id,
      });
      displaySeq.current = seq;
      setPopoverOpen(false);
      toast.success('已切换到 ' + (target.name ?? target.id));
    } catch (e) {
      toast.error(errorMessage(e));
    } finally {
      setSwitching(false);
    }
  };
  return { popoverOpen, setPopoverOpen, selectedDisplay, setSelectedDisplay, switching, switchDisplay };
}

export type DisplaySwitch = ReturnType<typeof useDisplaySwitch>;

// The local clipboard's text sent to the host on request.
export function useClipboardSync(clipboardEnabled: boolean) {
  const [syncing, setSyncing] = useState(false);
  const sync = async () => {
    const snap = currentSnapshot();
    if (!snap || snap.phase !== 'connected' || !clipboardEnabled || syncing) return;
    setSyncing(true);
    try {
      await remoteSessionClient.syncLocalClipboard(snap.sessionId);
      toast.success('本机剪贴板已发送到远端');
    } catch (e) {
      toast.error(errorMessage(e));
    } finally {
      setSyncing(false);
    }
  };
  return { syncing, sync };
}

// Full screen for the element of ref, and whether anything is in full screen.
export function useFullscreen(ref: React.RefObject<HTMLElement | null>) {
  const [fullscreen, setFullscreen] = useState(false);
  useEffect(() => {
    const onChange = () => setFullscreen(document.fullscreenElement !== null);
    document.addEventListener('fullscreenchange', onChange);
    return () => document.removeEventListener('fullscreenchange', onChange);
  }, []);
  const toggle = async () => {
    try {
      if (document.fullscreenElement) await document.exitFullscreen();
      else await ref.current?.requestFullscreen();
    } catch (e) {
      toast.error(errorMessage(e));
    }
  };
  return { fullscreen, toggle };
}
