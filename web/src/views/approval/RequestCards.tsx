// The pending connection requests, each with who asks, for what, until when, and 拒绝 / 接受.
import type { ConnectionApprovalRequest } from '../../client/types';
import { deviceCodeText, modeText } from './approvalLogic';

export default function RequestCards({
  pending,
  busy,
  onAnswer,
}: {
  pending: ConnectionApprovalRequest[];
  busy: string | null;
  onAnswer: (r: ConnectionApprovalRequest, approved: boolean) => void;
}) {
  if (pending.length === 0) return null;
  return (
    <div className="host-request-list" aria-label="待处理的远程连接请求" role="list">
      {pending.map((r) => (
        <div key={r.sessionId} className="host-request-card" role="listitem">
          <div className="host-request-title">远程连接请求</div>
          <div>设备码: {deviceCodeText(r.controllerDeviceCode)}</div>
          {r.identityChanged ? (
            <div className="host-request-warning" role="alert">
              注意：该设备码对应的设备身份与上次不同，可能有人冒充
            </div>
          ) : r.firstContact ? (
            <div className="host-request-note">首次连接：此前没有设备以该设备码连接过本机</div>
          ) : null}
          <div className="host-request-meta">
            {modeText(r.mode)} · {r.expiresInSeconds} 秒后失效
          </div>
          <div className="host-request-actions">
            <button
              type="button"
              className="host-reject"
              disabled={busy === r.sessionId}
              onClick={() => onAnswer(r, false)}
            >
              拒绝
            </button>
            <button
              type="button"
              className="host-accept"
              disabled={busy === r.sessionId}
              onClick={() => onAnswer(r, true)}
            >
              接受
            </button>
          </div>
        </div>
      ))}
    </div>
  );
}
