// Route "/files": local and remote folders side by side; files move one at a time over the
// current controller session, by the buttons, by dragging between the panes or by dropping
// files from the desktop onto the window.
import { Button, Tag } from 'antd';
import { FolderOpen } from 'lucide-react';
import { errorMessage } from '../../client/errors';
import { chooseFolder, openFolder } from '../../client/opener';
import { toast } from '../shared/toast';
import FilePane from './FilePane';
import RemoteFolderPicker, { useRemotePicker } from './RemoteFolderPicker';
import { TransferButtons, TransferList } from './Transfers';
import { useDesktopDrop, usePaneDrag } from './useDrops';
import { useFileTransfers } from './useFileTransfers';
import { useLocalFolder, useRemoteFolder } from './useFolders';

export default function FilesPage() {
  const { folder: local, localRef } = useLocalFolder();
  const { folder: remote, session, sessionRef, remoteRef } = useRemoteFolder();
  const { tasks, upload, download } = useFileTransfers({
    sessionRef,
    localRef,
    remoteRef,
    openLocal: local.open,
    openRemote: remote.open,
  });
  const systemDrag = useDesktopDrop({ sessionRef, remoteRef, upload });
  const drag = usePaneDrag({ upload, download });
  const picker = useRemotePicker(sessionRef);
  // A session without control has no file rights: the host refuses every listing and transfer.
  const noFileRights =
    session?.phase === 'connected' && session.controlAllowed === false
      ? '当前会话没有控制权限，不能访问远端文件'
      : undefined;

  const selectedRemote = (remote.listing?.entries ?? []).filter((e) => remote.selection.includes(e.path));
  // Folders are not sent: a transfer moves one file.
  const selectedLocal = (local.listing?.entries ?? []).filter(
    (e) => local.selection.includes(e.path) && e.entryType === 'file',
  );
  const chooseLocal = () => {
    void chooseFolder('选择文件夹').then(
      (c) => {
        const f = Array.isArray(c) ? c[0] : c;
        if (f) void local.open(f);
      },
      () => undefined,
    );
  };
  return (
    <div className="remote-files-page" data-view="files">
      <div className="remote-files-guide">
        <div>
          <h2>文件中心</h2>
          <span>浏览本机目录，通过远程会话传输文件。</span>
        </div>
        {session ? (
          <Tag color="green">已连接: {(session.deviceName as string) || session.deviceCode}</Tag>
        ) : (
          <Tag>未连接远程设备</Tag>
        )}
      </div>
      <div className="remote-files-manager">
        <div className="remote-files-panes">
          <FilePane
            side="local"
            folder={local}
            waiting="正在加载..."
            disabled={false}
            dropReady={!!session && !!remote.listing}
            systemDrag={systemDrag}
            drag={drag}
            onChoose={chooseLocal}
          />
          <TransferButtons
            connected={!!session && !noFileRights}
            canUpload={selectedLocal.length > 0}
            canDownload={selectedRemote.length > 0}
            localCount={local.selection.length}
            remoteCount={remote.selection.length}
            onUpload={() => void upload(selectedLocal)}
            onDownload={() => void download(selectedRemote, false)}
          />
          <FilePane
            side="remote"
            folder={remote}
            waiting={session ? '等待连接...' : '暂未连接设备'}
            disabled={!session}
            refused={noFileRights}
            dropReady
            systemDrag={systemDrag}
            drag={drag}
            onChoose={picker.show}
          />
        </div>
        <TransferList tasks={tasks} />
        <div className="remote-files-options">
          <span>当前本机目录:</span> <code>{local.listing?.path ?? '-'}</code>
          <Button
            size="small"
            icon={<FolderOpen size={14} />}
            disabled={!local.listing}
            onClick={() =>
              local.listing && void openFolder(local.listing.path).catch((e) => toast.error(errorMessage(e)))
            }
          >
            打开当前目录
          </Button>
        </div>
      </div>
      <div className="remote-files-footer">
        <b>文件传输安全说明：</b>文件通过 WebRTC DataChannel 点对点传输，仅在有活跃远程会话时可用。
      </div>
      <RemoteFolderPicker state={picker} onChoose={(path) => void remote.open(path)} />
    </div>
  );
}
