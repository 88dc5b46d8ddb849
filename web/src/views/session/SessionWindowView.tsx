// The content of a session window (labels "remote-session-…"): waits to be bound to the session
// its opener started, shows the session view, and stops the session before it destroys itself.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Loader2, X } from 'lucide-react';
import { currentWindowLabel } from '../../client/bridge';
import { remoteSessionClient } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import { EVENTS } from '../../client/events';
import type { RemoteSessionSnapshot } from '../../client/types';
import { windowClient } from '../../client/window';
import { useSettingsStore } from '../../stores/pageStores';
import { withTimeLimit } from '../shared/timeLimit';
import { useBridgeEvent } from '../shared/useBridgeEvent';
import { acceptsBinding, bindingChangesView, bindingSettled, pollMayBind, readWindowParams } from './binding';
import { frameTimings } from './frameTimings';
import SessionView from './SessionView';
import { OverlayPulse, SessionTopbar, SessionWindowControls } from './windowChrome';

export const BIND_POLL_MS = 350;
export const STOP_LIMIT_MS = 15_000;

interface Binding {
  snapshot: RemoteSessionSnapshot;
  mode: 'control' | 'view';
}

// The core's current snapshot when it may bind this window (else null); a failed ask is null too.
const bindableSnapshot = (digits: string) =>
  remoteSessionClient.getSnapshot().then(
    (s) => (pollMayBind(s, digits) ? s : null),
    () => null,
  );

// A pending window asks for its session once as soon as its script runs. The view first renders
// only after the authorization check and a first paint; by then the answer is in, and the view
// starts with the session instead of the waiting overlay and a poll of its own.
let earlySnapshot: RemoteSessionSnapshot | null = null;
const earlyParams = typeof window === 'undefined' ? null : readWindowParams(window.location.search);
if (earlyParams?.pendingId && !earlyParams.sessionId) {
  void bindableSnapshot(earlyParams.deviceCodeDigits).then((s) => {
    earlySnapshot = s;
  });
}

export default function SessionWindowView() {
  const params = useMemo(() => readWindowParams(window.location.search), []);
  const [binding, setBinding] = useState<Binding | null>(() => {
    const early = earlySnapshot;
    earlySnapshot = null;
    if (!early || !params.pendingId || params.sessionId) return null;
    frameTimings.mark('bound');
    return { snapshot: early, mode: params.mode };
  });
  const bindingRef = useRef<Binding | null>(binding);
  const stopping = useRef(false);
  const clipboardSync = useSettingsStore((s) => s.clipboardSync);
  const sessionId = binding?.snapshot.sessionId ?? params.sessionId;
  const sessionIdRef = useRef(sessionId);
  sessionIdRef.current = sessionId;
  const mode = binding?.mode ?? params.mode;

  const bind = useCallback((next: Binding) => {
    if (!acceptsBinding(bindingRef.current?.snapshot ?? null, next.snapshot)) return;
    if (!bindingChangesView(bindingRef.current, next)) return;
    bindingRef.current = next;
    frameTimings.mark('bound');
    setBinding(next);
  }, []);

  // Pending windows: the opener's event, and a poll for a window whose event was lost.
  const pending = Boolean(params.pendingId && !params.sessionId);
  useBridgeEvent<{ windowLabel?: unknown; snapshot?: unknown; mode?: unknown } | null>(
    pending ? EVENTS.windowBind : null,
    (b) => {
      if (!b || b.windowLabel !== currentWindowLabel()) return;
      const snap = b.snapshot as RemoteSessionSnapshot | null;
      if (!snap || typeof snap.sessionId !== 'string' || snap.sessionId === '') return;
      bind({ snapshot: snap, mode: b.mode === 'view' ? 'view' : 'control' });
    },
  );
  useEffect(() => {
    if (!pending) return;
    let gone = false;
    let timer: ReturnType<typeof setInterval> | undefined;
    const poll = () => {
      // Bound, with what the view shows known: the pipeline follows the session from here.
      if (bindingSettled(bindingRef.current)) {
        if (timer !== undefined) clearInterval(timer);
        return;
      }
      void bindableSnapshot(params.deviceCodeDigits).then((s) => {
        if (!gone && s) bind({ snapshot: s, mode: params.mode });
      });
    };
    // Once at once as well: the opener's start can end, and its event go out, before this page
    // listens (the start runs while the window opens).
    poll();
    timer = setInterval(poll, BIND_POLL_MS);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, [pending, params, bind]);

  // At most once per window. Without a session id the window's own start is cancelled by its
  // pending id (never the current snapshot's session, which may be another one).
  const stop = useCallback(async () => {
    if (stopping.current) return;
    stopping.current = true;
    windowClient.interceptClose(false).catch(() => undefined);
    const id = sessionIdRef.current;
    const call = id
      ? remoteSessionClient.stopById(id)
      : params.pendingId
        ? remoteSessionClient.stop(params.pendingId)
        : null;
    if (call) {
      try {
        await withTimeLimit(call, STOP_LIMIT_MS, () => new Error('停止远程会话超时'));
      } catch (e) {
        console.warn('[Corvane] 远程会话停止失败，窗口仍将关闭', errorMessage(e));
      }
    }
    try {
      await windowClient.destroy();
    } catch (e) {
      console.warn('[Corvane] 远程会话窗口销毁失败，尝试常规关闭', errorMessage(e));
      await windowClient.close().catch(() => undefined);
    }
  }, [params]);

  // The window's own close request (task bar, keyboard) stops the session first; only this
  // window's request, and only while this view is shown. Once stopping, a close goes ahead.
  useBridgeEvent(
    EVENTS.windowCloseRequested,
    () => {
      if (!stopping.current) void stop();
    },
    () => {
      if (!stopping.current) windowClient.interceptClose(true).catch(() => undefined);
      return () => void windowClient.interceptClose(false).catch(() => undefined);
    },
  );

  if (!sessionId && !params.pendingId) {
    return (
      <div data-view="session-window" style={{ padding: 24 }}>
        远程会话参数缺失，请关闭窗口后重新连接。
      </div>
    );
  }
  if (sessionId) {
    return (
      <SessionView
        open
        sessionId={sessionId}
        deviceName={(binding?.snapshot.deviceName as string | undefined) || '远程设备'}
        platform={(binding?.snapshot.platform as string | undefined) || '正在连接'}
        initialMode={mode}
        clipboardEnabled={mode === 'control' && clipboardSync}
        onClose={() => void stop()}
      />
    );
  }
  const code = params.deviceCodeDigits;
  return (
    <section
      className="remote-session-shell remote-session-pending-shell"
      aria-label="正在连接远程设备"
      data-view="session-window"
    >
      <SessionTopbar deviceName="Corvane" platform="连接窗口">
        <SessionWindowControls />
      </SessionTopbar>
      <div className="remote-session-stage">
        <div className="remote-session-desktop">
          <div className="remote-session-connecting-overlay" role="status" aria-live="polite">
            <OverlayPulse />
            <div className="remote-session-overlay-title">正在连接远程设备...</div>
            <div className="remote-session-target">● {code || '等待连接请求'}</div>
            <ol className="remote-session-steps">
              <li className="active">
                <Loader2 size={14} className="spin" />
                正在查找设备并建立安全连接
              </li>
              <li>{params.approval ? '等待对方接收远程请求（最多 75 秒）' : '正在校验访问密码，无需对方确认'}</li>
              <li>准备远程桌面画面</li>
            </ol>
            <button
              type="button"
              className="remote-session-cancel"
              title="取消连接并关闭窗口"
              onClick={() => void stop()}
            >
              <X size={14} />
              取消连接
            </button>
          </div>
        </div>
      </div>
      <footer className="remote-session-footer">
        <span className="remote-session-mode">{params.approval ? '等待对方接收连接请求' : '密码校验处理中'}</span>
      </footer>
    </section>
  );
}
