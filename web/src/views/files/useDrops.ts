// What lands on the files page: files dragged from the desktop onto the window (uploaded), and a
// file dragged from one pane onto the other (uploaded or downloaded).
import { useEffect, useRef, useState } from 'react';
import { localFilesClient } from '../../client/commands';
import { FILE_DROP_EVENT, type FileDropPayload } from '../../client/opener';
import type { RemoteSessionSnapshot } from '../../client/types';
import { toast } from '../shared/toast';
import { useBridgeEvent } from '../shared/useBridgeEvent';
import { baseName, localParent, type FileEntryView, type LocalDirectoryView } from './fileRules';
import type { Listing, Side } from './useFolders';

// Files dropped from the desktop; systemDrag: such a drag is over the window.
export function useDesktopDrop({
  sessionRef,
  remoteRef,
  upload,
}: {
  sessionRef: React.RefObject<RemoteSessionSnapshot | null>;
  remoteRef: React.RefObject<Listing | null>;
  upload: (entries: FileEntryView[]) => Promise<void>;
}) {
  const [systemDrag, setSystemDrag] = useState(false);
  useBridgeEvent<FileDropPayload>(FILE_DROP_EVENT, (p) => {
    if (p?.type === 'enter' || p?.type === 'over') return setSystemDrag(true);
    setSystemDrag(false);
    if (p?.type !== 'drop') return;
    void (async () => {
      if (!sessionRef.current) {
        toast.error('请先连接远程设备，再拖拽文件上传');
        return;
      }
      if (!remoteRef.current) {
        toast.error('请先选择远程目标目录，再拖拽文件上传');
        return;
      }
      const listings = new Map<string, FileEntryView[] | null>();
      const files: FileEntryView[] = [];
      let folders = 0;
      let unreadable = 0;
      for (const raw of p.paths ?? []) {
        const path = raw.trim();
        const parent = localParent(path);
        if (!parent) {
          unreadable++;
          continue;
        }
        if (!listings.has(parent)) {
          listings.set(
            parent,
            await localFilesClient.listLocalDirectory(parent).then(
              (v) => (v as LocalDirectoryView).entries,
              () => null,
            ),
          );
        }
        const entries = listings.get(parent);
        const name = baseName(path, '');
        const hit = entries?.find((e) => e.path === path || e.name === name);
        if (!hit) unreadable++;
        else if (hit.entryType === 'folder') folders++;
        else files.push(hit);
      }
      if (folders > 0) toast.warning('暂不支持拖拽文件夹，请选择文件上传');
      if (unreadable > 0) toast.warning(`${unreadable} 个拖入路径无法读取，已跳过`);
      await upload(files);
    })();
  });
  return systemDrag;
}

// A file pressed in one pane and released over the other.
export function usePaneDrag({
  upload,
  download,
}: {
  upload: (entries: FileEntryView[]) => Promise<void>;
  download: (entries: FileEntryView[], byDrag: boolean) => Promise<void>;
}) {
  const [drag, setDrag] = useState<{ source: Side; entry: FileEntryView } | null>(null);
  const dragRef = useRef(drag);
  dragRef.current = drag;
  const [dragOver, setDragOver] = useState<Side | null>(null);
  const suppressClick = useRef(false);

  // The drag ends on release anywhere.
  useEffect(() => {
    const end = () => {
      setDrag(null);
      setDragOver(null);
    };
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', end);
    return () => {
      window.removeEventListener('pointerup', end);
      window.removeEventListener('pointercancel', end);
    };
  }, []);

  const dropOn = (side: Side) => {
    const d = dragRef.current;
    if (!d || d.source === side) return;
    suppressClick.current = true;
    setTimeout(() => {
      suppressClick.current = false;
    }, 0);
    if (side === 'remote') void upload([d.entry]);
    else void download([d.entry], true);
  };

  return {
    // The pane a drag is over.
    over: (side: Side) => drag !== null && dragOver === side,
    start: (side: Side, entry: FileEntryView) => setDrag({ source: side, entry }),
    enter: (side: Side) => drag && setDragOver(side),
    leave: (side: Side) => setDragOver((o) => (o === side ? null : o)),
    dropOn,
    // A release that dropped a file is no click on what lies under it.
    clickSuppressed: () => suppressClick.current,
  };
}

export type PaneDrag = ReturnType<typeof usePaneDrag>;
