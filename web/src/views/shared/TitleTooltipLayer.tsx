import { useEffect, useRef, useState } from 'react';
import { Tooltip } from 'antd';

const SHOW_DELAY_MS = 150;

interface Shown {
  text: string;
  rect: { left: number; top: number; width: number; height: number };
}

// Native title tooltips become the kit's: the title moves to data-native-title (and the
// accessible name) and shows after a short hover above the element.
export default function TitleTooltipLayer() {
  const [shown, setShown] = useState<Shown | null>(null);
  const tracked = useRef<Element | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    const cancel = () => {
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
    };
    const forget = () => {
      cancel();
      tracked.current = null;
      setShown(null);
    };
    const over = (e: PointerEvent) => {
      const target = e.target instanceof Element ? e.target.closest('[title], [data-native-title]') : null;
      if (target === tracked.current) return;
      tracked.current = target;
      cancel();
      setShown(null);
      if (!target) return;
      const title = target.getAttribute('title');
      if (title !== null) {
        target.setAttribute('data-native-title', title);
        if (title !== '' && !target.hasAttribute('aria-label')) target.setAttribute('aria-label', title);
        target.removeAttribute('title');
      }
      const text = (target.getAttribute('data-native-title') ?? '').trim();
      if (text === '') return;
      const r = target.getBoundingClientRect();
      const rect = { left: r.left, top: r.top, width: Math.max(1, r.width), height: Math.max(1, r.height) };
      timer.current = setTimeout(() => setShown({ text, rect }), SHOW_DELAY_MS);
    };
    const out = (e: PointerEvent) => {
      if (e.relatedTarget === null) forget();
    };
    document.addEventListener('pointerover', over, true);
    document.addEventListener('pointerout', out, true);
    window.addEventListener('scroll', forget, true);
    window.addEventListener('wheel', forget, { passive: true });
    window.addEventListener('mousedown', forget);
    return () => {
      cancel();
      document.removeEventListener('pointerover', over, true);
      document.removeEventListener('pointerout', out, true);
      window.removeEventListener('scroll', forget, true);
      window.removeEventListener('wheel', forget);
      window.removeEventListener('mousedown', forget);
    };
  }, []);

  if (!shown) return null;
  const { rect } = shown;
  return (
    <Tooltip open title={shown.text} key={`${Math.round(rect.left)}:${Math.round(rect.top)}`} trigger={[]}>
      <span
        aria-hidden
        style={{
          position: 'fixed',
          left: rect.left,
          top: rect.top,
          width: rect.width,
          height: rect.height,
          pointerEvents: 'none',
        }}
      />
    </Tooltip>
  );
}
