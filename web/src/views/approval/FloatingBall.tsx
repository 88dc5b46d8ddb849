// The collapsed panel: a ball with the count of requests and sessions; a tap expands it, and in
// the approval window a press drags the window.
import type { useWindowDrag } from './useWindowDrag';

export default function FloatingBall({
  full,
  count,
  windowDrag,
  onExpand,
}: {
  full: boolean;
  count: number;
  windowDrag: ReturnType<typeof useWindowDrag>;
  onExpand: () => void;
}) {
  const { dragging, onPressStart, onPressMove, onPressEnd } = windowDrag;
  return (
    <div
      className={`host-dock-widget dock-collapsed${dragging ? ' dragging' : ''}`}
      role="region"
      aria-label="被控端右下角远程连接控制栏"
    >
      <button
        type="button"
        className="host-floating-ball"
        title="单击展开，按住可拖拽"
        aria-label="展开远程连接面板"
        onPointerDown={(e) => onPressStart(e, true)}
        onPointerMove={onPressMove}
        onPointerUp={(e) => onPressEnd(e, false)}
        onPointerCancel={(e) => onPressEnd(e, true)}
        onClick={
          full
            ? undefined
            : (e) => {
                if (e.button === 0) onExpand();
              }
        }
      >
        <span className="host-ball-ring" />
        <img src="/remote-icon.svg" alt="" width={32} height={32} />
        <span className="host-ball-count">{count}</span>
      </button>
    </div>
  );
}
