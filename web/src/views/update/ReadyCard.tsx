import { useEffect, useState } from 'react';
import { Button } from 'antd';
import { Download, RefreshCw, X } from 'lucide-react';
import { errorMessage } from '../../client/errors';
import { releaseNotesText } from '../../client/releaseNotes';
import { updateStore, useUpdateStore } from '../../stores/updateStore';
import { toast } from '../shared/toast';

// Bottom right of the main window while a downloaded update waits; dismissed until the status
// leaves "ready" and comes back.
export default function ReadyCard({ onOpenDialog }: { onOpenDialog: () => void }) {
  const status = useUpdateStore((s) => s.status);
  const update = useUpdateStore((s) => s.update);
  const [dismissed, setDismissed] = useState(false);
  useEffect(() => {
    if (status !== 'ready') setDismissed(false);
  }, [status]);
  if (status !== 'ready' || !update || dismissed) return null;
  const firstLine = (releaseNotesText(update) ?? '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .find((l) => l !== '');
  return (
    <div className="remote-update-ready-card" role="status">
      <div className="remote-update-ready-header">
        <span className="remote-update-ready-dot" />
        <Download size={14} />
        <b>新版本就绪</b>
        <span>v{update.version}</span>
        <button type="button" title="稍后处理" className="remote-icon-button" onClick={() => setDismissed(true)}>
          <X size={14} />
        </button>
      </div>
      <div className="remote-update-ready-body">
        <div>新版本安装包已自动下载完毕</div>
        <div>{firstLine ?? '包含远程连接稳定性和画面传输优化。'}</div>
      </div>
      <div className="remote-update-ready-footer">
        <Button
          size="small"
          onClick={() => {
            setDismissed(true);
            onOpenDialog();
          }}
        >
          查看更新内容
        </Button>
        <Button
          size="small"
          type="primary"
          icon={<RefreshCw size={13} />}
          onClick={() => {
            setDismissed(true);
            updateStore
              .getState()
              .installAndRelaunch()
              .catch((e) => {
                toast.error(errorMessage(e));
                setDismissed(false);
              });
          }}
        >
          安装并重启
        </Button>
      </div>
    </div>
  );
}
