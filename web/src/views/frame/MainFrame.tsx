import { useCallback, useEffect, useRef, useState } from 'react';
import { Outlet, useLocation, useNavigate } from 'react-router-dom';
import { Settings } from 'lucide-react';
import type { UpdateHandle } from '../../client/updater';
import { windowClient } from '../../client/window';
import { useThemeStore } from '../../stores/pageStores';
import { updateStore } from '../../stores/updateStore';
import SkinPicker from '../theme/SkinPicker';
import ReadyCard from '../update/ReadyCard';
import UpdateChip from '../update/UpdateChip';
import UpdateDialog from '../update/UpdateDialog';
import CloseDialog, { type CloseDialogHandle } from './CloseDialog';
import { useServiceStatus } from './serviceStatus';
import Sidebar from './Sidebar';
import WindowButtons from './WindowButtons';

export const AUTO_UPDATE_CHECK_DELAY_MS = 900;

// Only the primary button counts: a double click toggles maximise, any other click drags.
function onDragRegionMouseDown(e: React.MouseEvent) {
  if (e.buttons !== 1) return;
  if (e.detail === 2) void windowClient.toggleMaximize().catch(() => undefined);
  else void windowClient.startDragging().catch(() => undefined);
}

export default function MainFrame() {
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const collapsed = useThemeStore((s) => s.sidebarCollapsed);
  const [updateOpen, setUpdateOpen] = useState(false);
  const [updateGiven, setUpdateGiven] = useState<UpdateHandle | null>(null);
  const closeDialog = useRef<CloseDialogHandle>(null);
  const service = useServiceStatus();
  const requestClose = useCallback(() => closeDialog.current?.request(), []);

  useEffect(() => {
    const timer = setTimeout(() => void updateStore.getState().checkForUpdates(true), AUTO_UPDATE_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  const openUpdate = useCallback((u?: UpdateHandle | null) => {
    setUpdateGiven(u ?? null);
    setUpdateOpen(true);
  }, []);

  return (
    <div className={`remote-app-shell${collapsed ? ' is-collapsed' : ''}`} data-testid="main-frame">
      <header className="remote-titlebar">
        <img src="/remote-icon.svg" alt="" width={20} height={20} />
        <span className="remote-titlebar-name">Corvane</span>
        <div className="remote-titlebar-drag" data-testid="drag-region" onMouseDown={onDragRegionMouseDown} />
        <div className="remote-titlebar-actions">
          <span
            className={`remote-service-chip is-${service.tone}`}
            data-testid="service-chip"
            title={service.detail ?? undefined}
          >
            <span className={`remote-status-dot is-${service.tone}`} /> {service.chip}
          </span>
          <UpdateChip onOpen={() => openUpdate()} />
          <SkinPicker />
          <button
            type="button"
            className="remote-icon-button"
            title="设置"
            aria-label="设置"
            onClick={() => navigate('/settings')}
          >
            <Settings size={16} />
          </button>
          <WindowButtons onClose={requestClose} />
        </div>
      </header>
      <div className="remote-main-body">
        <Sidebar />
        <main className="remote-main-shell">
          <div className="remote-workspace">
            <div className="remote-page-enter" key={pathname}>
              <Outlet context={{ openUpdate }} />
            </div>
          </div>
        </main>
      </div>
      <UpdateDialog open={updateOpen} update={updateGiven} onClose={() => setUpdateOpen(false)} />
      <ReadyCard onOpenDialog={() => openUpdate()} />
      <CloseDialog ref={closeDialog} />
    </div>
  );
}

export interface FrameContext {
  openUpdate(update?: UpdateHandle | null): void;
}
