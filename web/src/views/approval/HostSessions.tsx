// The controllers connected to this host: one in a row of its own, more in a list; each can be
// given control (while 协作 is on) and disconnected.
import { Shield, User } from 'lucide-react';
import { deviceCodeText, modeText, statusText } from './approvalLogic';
import type { ApprovalQueue } from './useApprovalQueue';

type Shown = ApprovalQueue['sessions'][number];

function GiveControl({
  s,
  small = false,
  collaborate,
  queue,
}: {
  s: Shown;
  small?: boolean;
  collaborate: boolean;
  queue: ApprovalQueue;
}) {
  return collaborate && !s.placeholder && s.phase === 'connected' && s.mode !== 'request_control' ? (
    <button
      type="button"
      className={`host-give-control${small ? ' small' : ''}`}
      disabled={queue.busy === s.sessionId}
      onClick={() => void queue.giveControl(s.sessionId)}
    >
      允许控制
    </button>
  ) : null;
}

export default function HostSessions({ queue, collaborate }: { queue: ApprovalQueue; collaborate: boolean }) {
  const { sessions, busy, requestOf } = queue;
  const code = (s: Shown) => deviceCodeText(s.deviceCode ?? requestOf(s.sessionId)?.controllerDeviceCode);
  const one = sessions.length === 1 ? sessions[0] : null;
  return (
    <>
      {one && (
        <div className="host-user-row">
          <span className="host-avatar">
            <User size={18} />
            <Shield size={10} className="host-avatar-badge" />
          </span>
          <div className="host-user-info">
            <div>
              <b>远程控制方</b>{' '}
              <span className="host-user-badge">{one.phase === 'connected' ? '已连接' : '连接建立中'}</span>
            </div>
            <div>设备码: {code(one)}</div>
            <div>
              权限: {modeText(one.mode)} · {statusText(one.phase)}
            </div>
          </div>
          <GiveControl s={one} collaborate={collaborate} queue={queue} />
          <button
            type="button"
            className="host-disconnect"
            disabled={busy === one.sessionId}
            onClick={() => void queue.disconnect(one.sessionId)}
          >
            断开
          </button>
        </div>
      )}
      {sessions.length > 1 && (
        <div className="host-session-list">
          {sessions.map((s) => (
            <div key={s.sessionId} className="host-session-item">
              <span className="host-avatar small">
                <User size={14} />
              </span>
              <span>远程控制方</span>
              <span className={`host-perm ${s.mode === 'request_control' ? 'perm-control' : 'perm-viewonly'}`}>
                {modeText(s.mode)}
              </span>
              <span>设备码: {code(s)}</span>
              <GiveControl s={s} small collaborate={collaborate} queue={queue} />
              <button
                type="button"
                className="host-disconnect small"
                disabled={busy === s.sessionId}
                onClick={() => void queue.disconnect(s.sessionId)}
              >
                断开
              </button>
            </div>
          ))}
        </div>
      )}
    </>
  );
}
