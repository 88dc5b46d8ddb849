// The host side of connection requests: pending requests with 接受 / 拒绝 and the connected
// controllers. "full" is the approval window's whole content (it places, sizes, shows and hides
// its window); "dock" is the same panel over the main window's corner.
import { useState } from 'react';
import DockHeader from './DockHeader';
import DockTools from './DockTools';
import FloatingBall from './FloatingBall';
import HostSessions from './HostSessions';
import RequestCards from './RequestCards';
import { useApprovalQueue } from './useApprovalQueue';
import { useApprovalWindow } from './useApprovalWindow';
import { useCollaboration } from './useCollaboration';
import { useWindowDrag } from './useWindowDrag';

export default function ApprovalView({ form }: { form: 'full' | 'dock' }) {
  const full = form === 'full';
  const [collapsed, setCollapsed] = useState(false);
  const [optionsOpen, setOptionsOpen] = useState(false);
  const expand = () => setCollapsed(false);
  const queue = useApprovalQueue(expand);
  const { pending, sessions } = queue;
  const count = pending.length + sessions.length;
  const hasContent = count > 0;
  const panelRef = useApprovalWindow({
    full,
    collapsed,
    hasContent,
    pendingCount: pending.length,
    sessionCount: sessions.length,
  });
  const windowDrag = useWindowDrag(full, expand);
  const collaboration = useCollaboration();
  const toggleCollaboration = () => void collaboration.toggle();

  if (!hasContent) return <div data-view={`approval-${form}`} className="host-approval-idle" />;
  const layer = `host-dock-layer${full ? '' : ' host-dock-fallback'}`;
  if (collapsed) {
    return (
      <div className={layer} data-view={`approval-${form}`}>
        <FloatingBall full={full} count={count} windowDrag={windowDrag} onExpand={expand} />
      </div>
    );
  }
  return (
    <div className={layer} data-view={`approval-${form}`}>
      <div
        ref={panelRef}
        className={`host-dock-widget${windowDrag.dragging ? ' dragging' : ''}`}
        role="region"
        aria-label="被控端右下角远程连接控制栏"
      >
        <DockHeader
          pendingCount={pending.length}
          sessionCount={sessions.length}
          collaborate={collaboration.collaborate}
          collabBusy={collaboration.collabBusy}
          onToggleCollaboration={toggleCollaboration}
          onCollapse={() => setCollapsed(true)}
          onPress={windowDrag.onHeaderPress}
        />
        <div className="host-dock-content">
          <RequestCards
            pending={pending}
            busy={queue.busy}
            onAnswer={(r, approved) => void queue.answer(r, approved)}
          />
          <HostSessions queue={queue} collaborate={collaboration.collaborate} />
          <DockTools
            collaborate={collaboration.collaborate}
            collabBusy={collaboration.collabBusy}
            onToggleCollaboration={toggleCollaboration}
            optionsOpen={optionsOpen}
            onToggleOptions={() => setOptionsOpen((o) => !o)}
          />
        </div>
      </div>
    </div>
  );
}
