// The dialog of the remote pane's 选择: the host's folders, walked from its drive list down, and
// the one chosen as the remote folder.
import { useState } from 'react';
import { Button, Modal } from 'antd';
import { Folder } from 'lucide-react';
import { remoteFilesClient } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import type { RemoteSessionSnapshot } from '../../client/types';
import { toast } from '../shared/toast';
import { remoteParent, type FileEntryView } from './fileRules';

interface PickerState {
  open: boolean;
  path: string;
  folders: FileEntryView[];
  loading: boolean;
  selected: string | null;
}

export function useRemotePicker(sessionRef: React.RefObject<RemoteSessionSnapshot | null>) {
  const [picker, setPicker] = useState<PickerState>({
    open: false,
    path: '/',
    folders: [],
    loading: false,
    selected: null,
  });
  const list = async (path: string) => {
    const s = sessionRef.current;
    if (!s) return;
    setPicker((p) => ({ ...p, loading: true }));
    try {
      const entries = (await remoteFilesClient.listRemoteDirectory(s.sessionId, path)) as FileEntryView[];
      setPicker((p) => ({
        ...p,
        path,
        folders: (entries ?? []).filter((e) => e.entryType === 'folder'),
        loading: false,
        selected: null,
      }));
    } catch (e) {
      toast.error(errorMessage(e));
      setPicker((p) => ({ ...p, loading: false }));
    }
  };
  return {
    picker,
    list,
    show: () => {
      setPicker({ open: true, path: '/', folders: [], loading: false, selected: null });
      void list('/');
    },
    close: () => setPicker((p) => ({ ...p, open: false })),
    select: (path: string) => setPicker((p) => ({ ...p, selected: path })),
  };
}

export default function RemoteFolderPicker({
  state,
  onChoose,
}: {
  state: ReturnType<typeof useRemotePicker>;
  onChoose: (path: string) => void;
}) {
  const { picker, list, close, select } = state;
  return (
    <Modal
      open={picker.open}
      title="选择远程文件夹"
      maskClosable={false}
      onCancel={close}
      footer={[
        <Button key="c" onClick={close}>
          取消
        </Button>,
        <Button
          key="ok"
          type="primary"
          disabled={picker.loading}
          onClick={() => {
            close();
            onChoose(picker.selected ?? picker.path);
          }}
        >
          选择此目录
        </Button>,
      ]}
    >
      <div className="remote-files-picker-bar">
        <Button size="small" type={picker.path === '/' ? 'primary' : 'default'} onClick={() => void list('/')}>
          磁盘根目录
        </Button>
        <Button
          size="small"
          disabled={!remoteParent(picker.path) || picker.loading}
          onClick={() => {
            const p = remoteParent(picker.path);
            if (p) void list(p);
          }}
        >
          上级目录
        </Button>
        <code>{picker.selected ?? picker.path}</code>
      </div>
      <div className="remote-files-picker-list">
        {picker.loading
          ? '正在读取远程目录...'
          : picker.folders.length === 0
            ? '当前目录没有子文件夹'
            : picker.folders.map((f) => (
                <div
                  key={f.path}
                  className={`remote-files-picker-item${picker.selected === f.path ? ' is-selected' : ''}`}
                  onClick={() => select(f.path)}
                  onDoubleClick={() => void list(f.path)}
                >
                  <Folder size={14} color="#f59e0b" /> {f.name}
                </div>
              ))}
      </div>
      <div className="remote-files-picker-hint">双击文件夹进入，选择此目录作为远程文件目标位置。</div>
    </Modal>
  );
}
