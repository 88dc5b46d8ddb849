// The frameless session window's top bar, drag strip and minimise / maximise buttons, shared by
// the pending screen and the session view.
import { type ReactNode } from 'react';
import { Copy, Minus, MonitorSmartphone, Square, TriangleAlert } from 'lucide-react';
import { windowClient } from '../../client/window';
import { useWindowMaximized } from '../shared/useWindowMaximized';

export function DragStrip() {
  return (
    <div
      className="remote-session-drag-region"
      data-window-drag-region=""
      aria-hidden="true"
      onMouseDown={(e) => {
        if (e.buttons !== 1) return;
        if (e.detail === 2) void windowClient.toggleMaximize().catch(() => undefined);
        else void windowClient.startDragging().catch(() => undefined);
      }}
    />
  );
}

// The device the window shows, the drag strip, then the tools (children).
export function SessionTopbar({
  deviceName,
  platform,
  children,
}: {
  deviceName: string;
  platform: string;
  children: ReactNode;
}) {
  return (
    <header className="remote-session-topbar">
      <div className="remote-session-device">
        <span className="remote-session-status-dot" />
        <span className="remote-session-device-name">{deviceName}</span>
        <span className="remote-session-platform">· {platform}</span>
      </div>
      <DragStrip />
      <div className="remote-session-toolbar">{children}</div>
    </header>
  );
}

export function SessionWindowControls({ className }: { className?: string }) {
  const [maximized, reread] = useWindowMaximized();
  const label = maximized ? '还原窗口' : '最大化窗口';
  return (
    <div className={`remote-session-window-controls${className ? ' ' + className : ''}`}>
      <button
        type="button"
        className="remote-session-window-button"
        aria-label="最小化窗口"
        title="最小化"
        onClick={() => void windowClient.minimize().catch(() => undefined)}
      >
        <Minus size={14} />
      </button>
      <button
        type="button"
        className="remote-session-window-button"
        aria-label={label}
        title={maximized ? '还原' : '最大化'}
        onClick={() => void windowClient.toggleMaximize().then(reread, () => undefined)}
      >
        {maximized ? <Copy size={12} /> : <Square size={12} />}
      </button>
    </div>
  );
}

// The connecting overlay's pulse around its round icon.
export function OverlayPulse({ error = false }: { error?: boolean }) {
  return (
    <div className="remote-session-pulse">
      <span />
      <span />
      <div className="remote-session-pulse-icon">
        {error ? <TriangleAlert size={26} /> : <MonitorSmartphone size={26} />}
      </div>
    </div>
  );
}
