// The panel's title bar: the product, what is waiting or connected, the 协作 switch and 收缩.
import { GripVertical, Shield } from 'lucide-react';
import { pill } from './approvalLogic';

export default function DockHeader({
  pendingCount,
  sessionCount,
  collaborate,
  collabBusy,
  onToggleCollaboration,
  onCollapse,
  onPress,
}: {
  pendingCount: number;
  sessionCount: number;
  collaborate: boolean;
  collabBusy: boolean;
  onToggleCollaboration: () => void;
  onCollapse: () => void;
  onPress: (e: React.PointerEvent) => void;
}) {
  const p = pill(pendingCount, sessionCount);
  return (
    <div className="host-dock-header" title="按住标题栏可拖拽" onPointerDown={onPress}>
      <GripVertical size={14} className="host-grip" />
      <span className="host-dock-logo">
        <img src="/remote-icon.svg" alt="" width={20} height={20} />
        <span className="host-live-dot" />
      </span>
      <span className="host-dock-title">Corvane</span>
      <span className={`host-dock-pill ${p.className}`}>{p.text}</span>
      <span className="host-dock-header-actions">
        <button
          type="button"
          className={`host-collab-indicator${collaborate ? ' active' : ''}`}
          aria-label="切换控制权限"
          title={collaborate ? '屏幕与键鼠协作模式' : '仅观看模式'}
          disabled={collabBusy}
          onClick={onToggleCollaboration}
        >
          <Shield size={14} />
        </button>
        <button type="button" className="host-collapse" title="收缩为桌面悬浮球" onClick={onCollapse}>
          收缩
        </button>
      </span>
    </div>
  );
}
