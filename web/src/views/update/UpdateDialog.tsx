import { Button, Modal, Progress } from 'antd';
import { Download } from 'lucide-react';
import { releaseNoteLines, releaseNotesText } from '../../client/releaseNotes';
import type { UpdateHandle } from '../../client/updater';
import { formatSize } from '../../stores/update';
import { updateStore, useUpdateStore } from '../../stores/updateStore';
import { errorMessage } from '../../client/errors';
import { errorDialog } from '../shared/toast';

const withV = (v: string) => (v.startsWith('v') ? v : `v${v}`);

function statusLine(status: string): string {
  switch (status) {
    case 'installing':
      return '正在安装更新并准备重启...';
    case 'ready':
      return '更新包已下载完毕，等待手动安装';
    case 'downloading':
      return '正在后台下载更新安装包...';
    case 'error':
      return '更新包下载失败';
    default:
      return '准备下载更新安装包...';
  }
}

export default function UpdateDialog({
  open,
  update: given,
  onClose,
}: {
  open: boolean;
  update?: UpdateHandle | null;
  onClose: () => void;
}) {
  const s = useUpdateStore((x) => x);
  const update = given ?? s.update;
  const busy = s.status === 'checking' || s.status === 'downloading' || s.status === 'installing';
  const install = () =>
    updateStore
      .getState()
      .installAndRelaunch()
      .catch((e) => errorDialog('安装更新失败', errorMessage(e)));

  let action;
  if (s.status === 'ready')
    action = (
      <Button type="primary" onClick={() => void install()}>
        安装并重启
      </Button>
    );
  else if (s.status === 'installing')
    action = (
      <Button type="primary" loading disabled>
        正在安装并重启...
      </Button>
    );
  else if (s.status === 'downloading')
    action = (
      <Button type="primary" loading disabled>
        正在下载 ({s.progress}%)...
      </Button>
    );
  else if (s.status === 'available' || (s.status === 'error' && update))
    action = (
      <Button type="primary" onClick={() => void updateStore.getState().downloadUpdate()}>
        {s.status === 'error' ? '重试下载' : '立即下载'}
      </Button>
    );
  else if (s.status === 'error')
    action = (
      <Button type="primary" onClick={() => void updateStore.getState().checkForUpdates(true)}>
        重新检查
      </Button>
    );
  else
    action = (
      <Button type="primary" loading={busy}>
        正在准备
      </Button>
    );

  const lines = releaseNoteLines(releaseNotesText(update));
  return (
    <Modal
      open={open}
      width={440}
      centered
      closable={false}
      maskClosable
      onCancel={onClose}
      footer={null}
      className="remote-update-dialog"
    >
      <div className="remote-update-dialog-header">
        <span>
          <Download size={16} /> Corvane 软件更新
        </span>
        <button type="button" aria-label="关闭" className="remote-update-dialog-close" onClick={onClose}>
          ×
        </button>
      </div>
      {!update ? (
        <div className="remote-update-dialog-body">
          {s.status === 'checking' && '正在检查最新版本...'}
          {s.status === 'latest' && '当前已是最新版本。'}
          {s.status === 'error' && `检查更新失败：${s.error ?? '未知错误'}`}
        </div>
      ) : (
        <div className="remote-update-dialog-body">
          <div className="remote-version-diff">
            <div>
              <span>当前运行版本</span>
              <b>{withV(s.currentVersion)}</b>
            </div>
            <span>→</span>
            <div>
              <span>发现最新版本</span>
              <b>{withV(update.version)}</b> <span className="remote-update-new">NEW</span>
            </div>
          </div>
          <div className="remote-download-box">
            <div className="remote-download-status">
              <span>{statusLine(s.status)}</span>
              <span>{s.progress}%</span>
            </div>
            <Progress percent={s.progress} showInfo={false} strokeColor={{ from: '#2563eb', to: '#10b981' }} />
            <div className="remote-download-bytes">
              <span>
                {s.totalSize > 0 ? `已下载 ${formatSize(s.downloadedSize)} / ${formatSize(s.totalSize)}` : '等待下载'}
              </span>
              <span>
                {s.status === 'ready' || s.status === 'installing'
                  ? '下载完成'
                  : s.status === 'downloading' && s.downloadSpeed > 0
                    ? `速度 ${formatSize(s.downloadSpeed)}/s`
                    : ''}
              </span>
            </div>
          </div>
          <div className="remote-changelog">
            <div className="remote-changelog-title">{withV(update.version)} 更新内容</div>
            <ul>
              {(lines.length ? lines : ['本次版本暂无更新说明']).map((l, i) => (
                <li key={i}>• {l}</li>
              ))}
            </ul>
          </div>
          {s.error && <div className="remote-update-error">{s.error}</div>}
        </div>
      )}
      <div className="remote-update-dialog-footer">
        <Button onClick={onClose}>取消</Button>
        {action}
      </div>
    </Modal>
  );
}
