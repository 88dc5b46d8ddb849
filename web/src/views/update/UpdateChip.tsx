import { AlertCircle, CheckCircle2, Download, RefreshCw } from 'lucide-react';
import { chipLabel, chipText } from '../../stores/update';
import { useUpdateStore } from '../../stores/updateStore';
import { toast } from '../shared/toast';

export default function UpdateChip({ onOpen }: { onOpen: () => void }) {
  const state = useUpdateStore((s) => s);
  const label = chipLabel(state.status);
  const busy = state.status === 'checking' || state.status === 'downloading' || state.status === 'installing';
  const Icon = busy
    ? RefreshCw
    : state.status === 'error'
      ? AlertCircle
      : state.status === 'available'
        ? Download
        : CheckCircle2;
  const click = () => {
    if (state.status === 'latest') toast.success('当前已是最新版本');
    else if (state.status === 'idle') toast.info('正在检查更新，请稍候');
    else onOpen();
  };
  return (
    <button
      type="button"
      data-testid="update-chip"
      aria-label={label}
      title={state.error ?? label}
      className={`remote-update-chip ${state.status}`}
      onClick={click}
    >
      <Icon size={14} className={busy ? 'spin' : undefined} />
      <span>{chipText(state)}</span>
    </button>
  );
}
