import { useState } from 'react';
import { Copy, Minus, Square, X } from 'lucide-react';
import { EVENTS } from '../../client/events';
import { windowClient } from '../../client/window';
import { useBridgeEvent } from '../shared/useBridgeEvent';
import { useWindowMaximized } from '../shared/useWindowMaximized';

// Minimise, maximise or restore, and close (which asks through the close dialog). The
// maximised state is read when the buttons appear and after every resize of the window.
export default function WindowButtons({ onClose }: { onClose: () => void }) {
  const [maximized] = useWindowMaximized();
  const [hovered, setHovered] = useState<string | null>(null);
  useBridgeEvent(EVENTS.closeRequested, () => onClose());

  const button = (key: string, title: string, icon: React.ReactNode, action: () => void) => (
    <button
      type="button"
      key={key}
      title={title}
      aria-label={title}
      className={`remote-window-button is-${key}${hovered === key ? ' is-hovered' : ''}`}
      onMouseEnter={() => setHovered(key)}
      onMouseLeave={() => setHovered(null)}
      onClick={action}
    >
      {icon}
    </button>
  );
  return (
    <div className="remote-window-buttons">
      {button('minimize', '最小化', <Minus size={14} />, () => void windowClient.minimize().catch(() => undefined))}
      {button(
        'maximize',
        maximized ? '还原' : '最大化',
        maximized ? <Copy size={12} /> : <Square size={12} />,
        () => void windowClient.toggleMaximize().catch(() => undefined),
      )}
      {button('close', '关闭', <X size={15} />, onClose)}
    </div>
  );
}
