// Between the panes, the buttons that send the selected files each way; under them, the list
// of the transfers so far.
import { Button, Progress, Tooltip } from 'antd';
import { ArrowDown, ArrowUp } from 'lucide-react';
import type { Task } from './useFileTransfers';

export function TransferButtons({
  connected,
  canUpload,
  canDownload,
  localCount,
  remoteCount,
  onUpload,
  onDownload,
}: {
  connected: boolean;
  canUpload: boolean;
  canDownload: boolean;
  localCount: number;
  remoteCount: number;
  onUpload: () => void;
  onDownload: () => void;
}) {
  return (
    <div className="remote-files-actions">
      <Tooltip title="发送到远程设备">
        <Button
          type={connected ? 'primary' : 'default'}
          disabled={!connected || !canUpload}
          icon={<ArrowUp size={16} />}
          onClick={onUpload}
        >
          上传
        </Button>
      </Tooltip>
      {/* Below its button: above it, the hint would lie over 上传. */}
      <Tooltip title="从远程设备下载" placement="bottom">
        <Button
          type={connected ? 'primary' : 'default'}
          disabled={!connected || !canDownload}
          icon={<ArrowDown size={16} />}
          onClick={onDownload}
        >
          下载
        </Button>
      </Tooltip>
      <div className="remote-files-counters">
        {localCount > 0 && <span>本地已选 {localCount} 项</span>}
        {remoteCount > 0 && <span>远程已选 {remoteCount} 项</span>}
      </div>
    </div>
  );
}

export function TransferList({ tasks }: { tasks: Task[] }) {
  if (tasks.length === 0) return null;
  return (
    <div className="remote-files-tasks">
      <div>
        <b>传输任务</b> <span>共 {tasks.length} 项</span>
      </div>
      {tasks.map((t) => (
        <div key={t.id} className="remote-files-task" data-status={t.status}>
          {t.direction === 'upload' ? <ArrowUp size={14} /> : <ArrowDown size={14} />}
          <span className="remote-files-name">{t.fileName}</span>
          <span>{t.status === 'completed' ? '完成' : t.status === 'failed' ? '失败' : '等待中'}</span>
          {t.status === 'failed' && <span className="remote-files-error">{t.error}</span>}
          {t.totalBytes > 0 && (
            <Progress
              size="small"
              percent={Math.round((t.transferredBytes / t.totalBytes) * 100)}
              status={t.status === 'failed' ? 'exception' : undefined}
            />
          )}
        </div>
      ))}
    </div>
  );
}
