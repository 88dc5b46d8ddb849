// Over the stage until the first picture shows: the connection's steps, or what went wrong.
import { Check, Loader2, X } from 'lucide-react';
import { overlayStep2Text, overlayTitle } from './texts';
import { OverlayPulse } from './windowChrome';

export default function ConnectingOverlay({
  phase,
  errorText,
  canvasVisible,
  deviceName,
  platform,
  onCancel,
}: {
  phase: unknown;
  errorText: string | null;
  canvasVisible: boolean;
  deviceName: string;
  platform: string;
  onCancel: () => void;
}) {
  const overlayError = !!errorText || phase === 'failed';
  const step2 = canvasVisible ? 'done' : 'active';
  return (
    <div className={`remote-session-connecting-overlay${overlayError ? ' error' : ''}`} role="status">
      <OverlayPulse error={overlayError} />
      <div className="remote-session-overlay-title">{overlayTitle(phase, errorText)}</div>
      <div className="remote-session-target">
        ● {deviceName} · {platform}
      </div>
      {errorText && <div className="remote-session-error-text">{errorText}</div>}
      <ol className="remote-session-steps">
        <li className="done">
          <Check size={14} />
          1. 目标节点已就绪，信令握手成功
        </li>
        <li className={step2}>
          {step2 === 'done' ? <Check size={14} /> : <Loader2 size={14} className="spin" />}
          {overlayStep2Text(phase)}
        </li>
        <li>3. 等待远程桌面画面渲染就绪</li>
      </ol>
      <button type="button" className="remote-session-cancel" title="终止连接并关闭窗口" onClick={onCancel}>
        <X size={14} />
        取消连接
      </button>
    </div>
  );
}
