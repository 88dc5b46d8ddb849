import { useEffect, useRef, useState } from 'react';
import { Check, Monitor, Moon, Palette, Sun } from 'lucide-react';
import { ACCENTS, accentOf, type ThemeMode } from '../../stores/theme';
import { themeStore, useThemeStore } from '../../stores/pageStores';

const MODES: { mode: ThemeMode; label: string; Icon: typeof Sun }[] = [
  { mode: 'light', label: '浅色明亮', Icon: Sun },
  { mode: 'dark', label: '深色极夜', Icon: Moon },
  { mode: 'system', label: '跟随系统', Icon: Monitor },
];

// The palette button of the title bar and its popover; every choice applies at once.
export default function SkinPicker() {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const theme = useThemeStore((s) => s.theme);
  const accentKey = useThemeStore((s) => s.accentColor);
  const accent = accentOf(accentKey);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', onDown);
    return () => document.removeEventListener('pointerdown', onDown);
  }, [open]);

  const { setTheme, setAccentColor } = themeStore.getState();
  return (
    <div className="remote-skin-picker" ref={root}>
      <button
        type="button"
        className={`remote-icon-button remote-skin-trigger${open ? ' is-open' : ''}`}
        title="皮肤与色彩主题设置"
        aria-label="皮肤与色彩主题设置"
        aria-expanded={open}
        onClick={() => setOpen((v) => !v)}
      >
        <Palette size={16} />
      </button>
      {open && (
        <div
          className="remote-skin-popover"
          role="dialog"
          aria-label="个性化皮肤与主题"
          onPointerDown={(e) => e.stopPropagation()}
        >
          <div className="remote-skin-header">
            <span className="remote-skin-title">个性化皮肤与主题</span>
            <span className="remote-skin-badge">{accent.name}</span>
          </div>
          <div className="remote-skin-section-label">主题模式</div>
          <div className="remote-skin-modes">
            {MODES.map(({ mode, label, Icon }) => (
              <button
                type="button"
                key={mode}
                className={`remote-skin-mode is-${mode}${theme === mode ? ' is-active' : ''}`}
                aria-pressed={theme === mode}
                onClick={() => setTheme(mode)}
              >
                <span className="remote-skin-preview" aria-hidden>
                  <span className="remote-skin-preview-sidebar" />
                  <span className="remote-skin-preview-line" />
                  <span className="remote-skin-preview-line is-short" />
                  <span className="remote-skin-preview-bar" style={{ background: accent.brand }} />
                </span>
                <span className="remote-skin-mode-label">
                  <Icon size={13} /> {label}
                </span>
              </button>
            ))}
          </div>
          <div className="remote-skin-section-label">强调色调</div>
          <div className="remote-skin-accents">
            {ACCENTS.map((a) => (
              <button
                type="button"
                key={a.key}
                className={`remote-skin-accent${a.key === accentKey ? ' is-active' : ''}`}
                aria-label={`选择${a.name}`}
                aria-pressed={a.key === accentKey}
                onClick={() => setAccentColor(a.key)}
              >
                <span className="remote-skin-swatch" style={{ background: a.brand }}>
                  {a.key === accentKey && <Check size={12} color="#fff" />}
                </span>
                <span>{a.name}</span>
              </button>
            ))}
          </div>
          <div className="remote-skin-footer">
            <span>实时生效 · 自动记忆</span>
            <button
              type="button"
              className="remote-skin-reset"
              onClick={() => {
                setTheme('light');
                setAccentColor('blue');
              }}
            >
              恢复默认
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
