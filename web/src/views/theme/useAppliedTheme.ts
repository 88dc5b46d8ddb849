import { useEffect, useRef, useState } from 'react';
import { accentOf, persistTheme, resolveMode, type ResolvedMode } from '../../stores/theme';
import { themeStore, useThemeStore } from '../../stores/pageStores';
import { pageStorage } from '../../stores/storage';

const DARK_QUERY = '(prefers-color-scheme: dark)';

function systemIsDark(): boolean {
  try {
    return window.matchMedia(DARK_QUERY).matches;
  } catch {
    return false;
  }
}

// Mode and accent of the theme store on the document: the data-theme attribute, the four
// accent properties and the two stored keys. "system" follows the system's changes live.
export function useAppliedTheme(): { resolved: ResolvedMode; brand: string } {
  const theme = useThemeStore((s) => s.theme);
  const accentKey = useThemeStore((s) => s.accentColor);
  const [systemDark, setSystemDark] = useState(systemIsDark);

  useEffect(() => {
    if (theme !== 'system') return;
    let query: MediaQueryList;
    try {
      query = window.matchMedia(DARK_QUERY);
    } catch {
      return;
    }
    setSystemDark(query.matches);
    const onChange = (e: MediaQueryListEvent) => setSystemDark(e.matches);
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, [theme]);

  const resolved = resolveMode(theme, systemDark);
  useEffect(() => {
    document.documentElement.setAttribute('data-theme', resolved);
  }, [resolved]);

  const accent = accentOf(accentKey);
  const first = useRef(true);
  useEffect(() => {
    const style = document.documentElement.style;
    style.setProperty('--accent', accent.brand);
    style.setProperty('--accent-hover', accent.hover);
    style.setProperty('--accent-active', accent.active);
    style.setProperty('--accent-bg', accent.bgLight);
    // At load only a repair is written: every window applies the stored values when it opens,
    // and a window that opens late must not put back what another window just changed.
    const write = !first.current || themeStore.getState().storedNeedsRepair;
    first.current = false;
    if (write) persistTheme(pageStorage(), theme, accent.key);
  }, [theme, accent]);

  return { resolved, brand: accent.brand };
}
