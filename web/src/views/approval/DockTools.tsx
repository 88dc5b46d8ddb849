// Under the sessions: 协作 and the tools not offered yet, then 允许访问 and its options (not
// offered yet either).
import { ChevronDown } from 'lucide-react';

function DisabledTool({ label, title }: { label: string; title: string }) {
  return (
    <button type="button" className="host-toggle" disabled title="暂不支持" aria-label={`${label}（${title}）`}>
      {label}
    </button>
  );
}

export default function DockTools({
  collaborate,
  collabBusy,
  onToggleCollaboration,
  optionsOpen,
  onToggleOptions,
}: {
  collaborate: boolean;
  collabBusy: boolean;
  onToggleCollaboration: () => void;
  optionsOpen: boolean;
  onToggleOptions: () => void;
}) {
  return (
    <>
      <div className="host-toggle-row">
        <button
          type="button"
          className={`host-toggle${collaborate ? ' active' : ''}`}
          title="屏幕与键鼠协作模式"
          disabled={collabBusy}
          onClick={onToggleCollaboration}
        >
          协作
        </button>
        <DisabledTool label="录屏" title="录制受控屏幕画面" />
        <DisabledTool label="标注" title="屏幕画板涂鸦与标注" />
      </div>
      <button type="button" className="host-allow-row" onClick={onToggleOptions} aria-expanded={optionsOpen}>
        允许访问 <ChevronDown size={14} />
      </button>
      {optionsOpen && (
        <div className="host-options">
          {['隐私屏幕模式', '同步本机扬声器声音', '双向剪贴板同步'].map((label, i) => (
            <label key={label} title="暂不支持" className="is-disabled">
              <input type="checkbox" disabled defaultChecked={i > 0} /> {label}
            </label>
          ))}
        </div>
      )}
    </>
  );
}
