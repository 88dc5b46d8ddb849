// The picture's box inside the stage: the reference size scaled to fit the stage's content box,
// kept fitted as the stage or the window resizes.
import { useLayoutEffect, useState } from 'react';

export function useStageFit(
  stage: React.RefObject<HTMLDivElement | null>,
  reference: { width: number; height: number },
) {
  const [box, setBox] = useState<{ width: number; height: number } | null>(null);
  useLayoutEffect(() => {
    const el = stage.current;
    if (!el) return;
    const measure = () => {
      const cs = getComputedStyle(el);
      const w = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      const h = el.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
      if (w > 0 && h > 0) {
        const scale = Math.min(w / reference.width, h / reference.height);
        setBox({
          width: Math.max(1, Math.floor(reference.width * scale)),
          height: Math.max(1, Math.floor(reference.height * scale)),
        });
      }
    };
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    window.addEventListener('resize', measure);
    return () => {
      ro.disconnect();
      window.removeEventListener('resize', measure);
    };
  }, [stage, reference.width, reference.height]);
  return box;
}
