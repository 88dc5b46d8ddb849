// Transfers of the files page over the current controller session: one file after the other,
// each with a row of its own in the list.
import { useCallback, useState } from 'react';
import { remoteFilesClient } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import type { RemoteSessionSnapshot } from '../../client/types';
import { toast } from '../shared/toast';
import { baseName, remoteJoin, type FileEntryView } from './fileRules';
import type { Listing } from './useFolders';

export interface Task {
  id: number;
  fileName: string;
  direction: 'upload' | 'download';
  totalBytes: number;
  transferredBytes: number;
  status: 'pending' | 'completed' | 'failed';
  error?: string;
}

let nextTaskId = 1;

export function useFileTransfers({
  sessionRef,
  localRef,
  remoteRef,
  openLocal,
  openRemote,
}: {
  sessionRef: React.RefObject<RemoteSessionSnapshot | null>;
  localRef: React.RefObject<Listing | null>;
  remoteRef: React.RefObject<Listing | null>;
  openLocal: (path?: string) => Promise<void>;
  openRemote: (path?: string) => Promise<void>;
}) {
  const [tasks, setTasks] = useState<Task[]>([]);
  const addTask = (t: Omit<Task, 'id' | 'transferredBytes' | 'status'>) => {
    const id = nextTaskId++;
    setTasks((list) => [...list, { ...t, id, transferredBytes: 0, status: 'pending' }]);
    return id;
  };
  const finishTask = (id: number, patch: Partial<Task>) =>
    setTasks((list) => list.map((t) => (t.id === id ? { ...t, ...patch } : t)));

  // Into the folder onto, else the remote pane's.
  const upload = useCallback(
    async (entries: FileEntryView[], onto?: string) => {
      const s = sessionRef.current;
      if (!s) {
        toast.error('请先连接远程设备');
        return;
      }
      const folder = onto ?? remoteRef.current?.path;
      if (folder === undefined) {
        toast.error('请先选择远程目标目录');
        return;
      }
      for (const e of entries) {
        const id = addTask({ fileName: e.name, direction: 'upload', totalBytes: e.sizeBytes ?? 0 });
        try {
          const sent = await remoteFilesClient.uploadLocalFile(
            s.sessionId,
            e.path,
            remoteJoin(folder, baseName(e.path, e.name)),
          );
          finishTask(id, { status: 'completed', transferredBytes: Number(sent) || 0 });
          toast.success('已上传: ' + e.name);
          void openRemote(folder);
        } catch (err) {
          finishTask(id, { status: 'failed', error: errorMessage(err) });
          toast.error(`上传失败: ${e.name} - ${errorMessage(err)}`);
        }
      }
    },
    [openRemote],
  );

  // Into the local pane's folder; a drag needs one.
  const download = useCallback(
    async (entries: FileEntryView[], byDrag: boolean) => {
      const s = sessionRef.current;
      const dir = localRef.current?.path;
      if (!s || entries.length === 0 || (byDrag && !dir)) return;
      for (const e of entries) {
        const id = addTask({ fileName: e.name, direction: 'download', totalBytes: e.sizeBytes ?? 0 });
        try {
          const saved = await remoteFilesClient.downloadRemoteFile(s.sessionId, e.path, dir);
          finishTask(id, { status: 'completed', transferredBytes: e.sizeBytes ?? 0 });
          toast.success(byDrag ? `已下载 ${e.name} 到 ${saved}` : '已下载: ' + e.name);
          if (dir) void openLocal(dir);
        } catch (err) {
          finishTask(id, { status: 'failed', error: errorMessage(err) });
          toast.error(`下载失败: ${e.name} - ${errorMessage(err)}`);
        }
      }
    },
    [openLocal],
  );

  return { tasks, upload, download };
}
