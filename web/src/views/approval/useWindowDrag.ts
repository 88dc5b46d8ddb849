// Moving the approval window ("full" form only): the collapsed window by its ball, where a tap
// that never moved expands; the panel by its header, whose drag the shell follows.
import { useRef, useState } from 'react';
import { geometryClient, windowClient } from '../../client/window';
import { movedBeyondThreshold } from './approvalLogic';
import { monitor, nothrow, outer } from './windowGeometry';

interface Drag {
  id: number;
  start: { x: number; y: number };
  ready: boolean;
  moved: boolean;
  onBall: boolean;
  origin?: { x: number; y: number };
  bounds?: { x0: number; x1: number; y0: number; y1: number };
  scale: number;
  cancelled: boolean;
}

export function useWindowDrag(full: boolean, expand: () => void) {
  const [dragging, setDragging] = useState(false);
  const drag = useRef<Drag | null>(null);
  const onPressStart = (e: React.PointerEvent, onBall: boolean) => {
    if (e.button !== 0) return;
    if (!full) return;
    if (!onBall && (e.target as HTMLElement).closest('button, input, label')) return;
    if (drag.current) drag.current.cancelled = true;
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    const d: Drag = {
      id: e.pointerId,
      start: { x: e.screenX, y: e.screenY },
      ready: false,
      moved: false,
      onBall,
      scale: 1,
      cancelled: false,
    };
    drag.current = d;
    setDragging(true);
    void Promise.all([monitor(), outer(), nothrow(geometryClient.scaleFactor())]).then(([m, o, s]) => {
      if (d.cancelled || drag.current !== d) return;
      if (!m || !o) {
        d.cancelled = true;
        drag.current = null;
        setDragging(false);
        return;
      }
      const wa = m.workArea;
      d.origin = o.position;
      d.bounds = {
        x0: wa.position.x,
        x1: wa.position.x + Math.max(0, wa.size.width - o.size.width),
        y0: wa.position.y,
        y1: wa.position.y + Math.max(0, wa.size.height - o.size.height),
      };
      d.scale = typeof s === 'number' ? s : m.scaleFactor;
      d.ready = true;
    });
  };
  const target = (d: Drag, e: React.PointerEvent) => ({
    x: Math.min(Math.max(d.origin!.x + (e.screenX - d.start.x) * d.scale, d.bounds!.x0), d.bounds!.x1),
    y: Math.min(Math.max(d.origin!.y + (e.screenY - d.start.y) * d.scale, d.bounds!.y0), d.bounds!.y1),
  });
  const onPressMove = (e: React.PointerEvent) => {
    const d = drag.current;
    if (!d || d.id !== e.pointerId) return;
    if (movedBeyondThreshold(d.start, { x: e.screenX, y: e.screenY })) d.moved = true;
    if (d.ready && d.moved) {
      const p = target(d, e);
      requestAnimationFrame(() => void nothrow(geometryClient.setPosition(Math.round(p.x), Math.round(p.y))));
    }
  };
  const onPressEnd = (e: React.PointerEvent, cancelled: boolean) => {
    const d = drag.current;
    if (!d || d.id !== e.pointerId) return;
    drag.current = null;
    setDragging(false);
    if (cancelled) return;
    if (d.ready && d.moved)
      void nothrow(geometryClient.setPosition(...(Object.values(target(d, e)).map(Math.round) as [number, number])));
    else if (!d.moved && d.onBall) expand();
  };

  // The header hands the drag to the shell (its window move follows the pointer until the
  // release); its buttons keep their clicks.
  const onHeaderPress = (e: React.PointerEvent) => {
    if (e.button !== 0 || !full) return;
    if ((e.target as HTMLElement).closest('button, input, label')) return;
    void nothrow(windowClient.startDragging());
  };

  return { dragging, onPressStart, onPressMove, onPressEnd, onHeaderPress };
}
