// The approval window around its panel ("full" form only): placed at the work area's corner,
// shown on top while there is something to show, its height fitted to the panel's.
import { useCallback, useEffect, useRef } from 'react';
import { geometryClient, windowClient } from '../../client/window';
import { fitHeight, MAX_HEIGHT, placement } from './approvalLogic';
import { monitor, nothrow, outer } from './windowGeometry';

export function useApprovalWindow({
  full,
  collapsed,
  hasContent,
  pendingCount,
  sessionCount,
}: {
  full: boolean;
  collapsed: boolean;
  hasContent: boolean;
  pendingCount: number;
  sessionCount: number;
}) {
  const panelRef = useRef<HTMLDivElement | null>(null);
  const expandedHeight = useRef(MAX_HEIGHT);
  const collapsedRef = useRef(false);
  collapsedRef.current = collapsed;

  const place = useCallback(
    async (toCollapsed: boolean, initial: boolean) => {
      if (!full) return;
      const m = await monitor();
      if (!m) return;
      const [scale, o] = await Promise.all([
        nothrow(geometryClient.scaleFactor()),
        initial ? Promise.resolve(null) : outer(),
      ]);
      const p = placement(m, typeof scale === 'number' ? scale : null, toCollapsed, expandedHeight.current, initial, o);
      await nothrow(geometryClient.setSize(p.size.width, p.size.height));
      await nothrow(geometryClient.setPosition(p.position.x, p.position.y));
    },
    [full],
  );

  useEffect(() => {
    void place(false, true);
  }, [place]);

  // The window shows itself while there is something to show.
  useEffect(() => {
    if (!full) return;
    if (hasContent) {
      void nothrow(geometryClient.setAlwaysOnTop(true));
      void nothrow(windowClient.show());
    } else void nothrow(windowClient.hide());
  }, [full, hasContent, pendingCount, sessionCount]);

  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    void place(collapsed, false);
  }, [collapsed, place]);

  // Height fitting, once per animation frame.
  useEffect(() => {
    const el = panelRef.current;
    if (!full || collapsed || !el) return;
    let handle: number | null = null;
    const fit = async () => {
      handle = null;
      const [m, o, scale] = await Promise.all([monitor(), outer(), nothrow(geometryClient.scaleFactor())]);
      if (!m || !o || collapsedRef.current) return;
      const next = fitHeight(el.scrollHeight, expandedHeight.current, m, typeof scale === 'number' ? scale : null, o);
      if (!next) return;
      expandedHeight.current = next.height;
      await nothrow(geometryClient.setSize(350, next.height));
      await nothrow(geometryClient.setPosition(next.position.x, next.position.y));
    };
    const ro = new ResizeObserver(() => {
      if (handle === null) handle = requestAnimationFrame(() => void fit());
    });
    ro.observe(el);
    return () => {
      ro.disconnect();
      if (handle !== null) cancelAnimationFrame(handle);
    };
  }, [full, collapsed, hasContent]);

  return panelRef;
}
