// The host side of connection requests: pending requests with 接受 / 拒绝 and the connected
// controllers. "full" is the approval window's whole content (it places, sizes, shows and hides
// its window); "dock" is the same panel over the main window's corner.
import { useCallback, useEffect, useRef, useState } from 'react';
import { ChevronDown, GripVertical, Shield, User } from 'lucide-react';
import { remoteSessionClient } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import { listenActiveSessions, listenConnectionApproval, listenSnapshot } from '../../client/events';
import type { ConnectionApprovalRequest, RemoteSessionSnapshot } from '../../client/types';
import { geometryClient, windowClient, type MonitorInfo } from '../../client/window';
import { toast } from '../shared/toast';
import {
  deviceCodeText, displayedSessions, fitHeight, isActiveHost, keepShown, MAX_HEIGHT, mergePolled, modeText, movedBeyondThreshold, pill, placement, statusText,
  type Outer,
} from './approvalLogic';

export const REFRESH_MS = 1_500;
export const CONTROL_TTL_SECONDS = 3600;

const nothrow = <T,>(p: Promise<T>) => p.catch(() => null);
// A snapshot poll that failed, told apart from an answer of null.
const POLL_FAILED = Symbol('failed');

async function monitor(): Promise<MonitorInfo | null> {
  return (await nothrow(geometryClient.currentMonitor())) ?? (await nothrow(geometryClient.primaryMonitor()));
}
async function outer(): Promise<Outer | null> {
  const [position, size] = await Promise.all([nothrow(geometryClient.outerPosition()), nothrow(geometryClient.outerSize())]);
  return position && size ? { position, size } : null;
}

export default function ApprovalView({ form }: { form: 'full' | 'dock' }) {
  const full = form === 'full';
  const [pending, setPending] = useState<ConnectionApprovalRequest[]>([]);
  const [active, setActive] = useState<RemoteSessionSnapshot[]>([]);
  const [accepted, setAccepted] = useState<ConnectionApprovalRequest[]>([]);
  const [busy, setBusy] = useState<string | null>(null);
  const [collapsed, setCollapsed] = useState(false);
  const [optionsOpen, setOptionsOpen] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [collaborate, setCollaborate] = useState(true);
  const [collabBusy, setCollabBusy] = useState(false);
  const panelRef = useRef<HTMLDivElement | null>(null);
  const expandedHeight = useRef(MAX_HEIGHT);
  const collapsedRef = useRef(false);
  collapsedRef.current = collapsed;

  const sessions = displayedSessions(active, accepted);
  const lookup = (id: string) => accepted.find((r) => r.sessionId === id) ?? pending.find((r) => r.sessionId === id);

  const place = useCallback(async (toCollapsed: boolean, initial: boolean) => {
    if (!full) return;
    const m = await monitor();
    if (!m) return;
    const [scale, o] = await Promise.all([nothrow(geometryClient.scaleFactor()), initial ? Promise.resolve(null) : outer()]);
    const p = placement(m, typeof scale === 'number' ? scale : null, toCollapsed, expandedHeight.current, initial, o);
    await nothrow(geometryClient.setSize(p.size.width, p.size.height));
    await nothrow(geometryClient.setPosition(p.position.x, p.position.y));
  }, [full]);

  // Refresh now and every 1.5 s; then the three events.
  useEffect(() => {
    let gone = false;
    const offs: (() => void)[] = [];
    const refresh = async () => {
      const [requests, snap] = await Promise.all([
        nothrow(remoteSessionClient.getConnectionApprovalRequests()),
        remoteSessionClient.getSnapshot().catch(() => POLL_FAILED),
      ]);
      if (gone) return;
      if (Array.isArray(requests)) setPending(requests);
      // A failed poll says nothing; the list stays.
      if (snap !== POLL_FAILED) setActive((a) => keepShown(a, mergePolled(a, snap)));
    };
    const keep = (f: () => void) => (gone ? f() : offs.push(f));
    void refresh().then(() => {
      if (gone) return;
      listenSnapshot((p) => {
        const s = p as RemoteSessionSnapshot;
        if (s?.role !== 'host' || !['closed', 'failed', 'idle'].includes(String(s.phase))) return;
        setActive((a) => a.filter((x) => x.sessionId !== s.sessionId));
        setAccepted((a) => a.filter((x) => x.sessionId !== s.sessionId));
      }).then(keep, () => undefined);
      listenActiveSessions((p) => {
        const list = Array.isArray(p) ? p.filter(isActiveHost) : [];
        setActive((a) => keepShown(a, list));
        setAccepted((a) => a.filter((r) => !list.some((s) => s.sessionId === r.sessionId)));
      }).then(keep, () => undefined);
      listenConnectionApproval((p) => {
        const r = p as ConnectionApprovalRequest;
        if (!r || typeof r.sessionId !== 'string') return;
        setCollapsed(false);
        setPending((list) => [...list.filter((x) => x.sessionId !== r.sessionId), r]);
      }).then(keep, () => undefined);
    });
    const timer = setInterval(() => void refresh(), REFRESH_MS);
    return () => {
      gone = true;
      clearInterval(timer);
      offs.forEach((f) => f());
    };
  }, []);

  useEffect(() => { void place(false, true); }, [place]);

  // The window shows itself while there is something to show.
  const count = pending.length + sessions.length;
  const hasContent = count > 0;
  useEffect(() => {
    if (!full) return;
    if (hasContent) {
      void nothrow(geometryClient.setAlwaysOnTop(true));
      void nothrow(windowClient.show());
    } else void nothrow(windowClient.hide());
  }, [full, hasContent, pending.length, sessions.length]);

  const first = useRef(true);
  useEffect(() => {
    if (first.current) { first.current = false; return; }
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
    const ro = new ResizeObserver(() => { if (handle === null) handle = requestAnimationFrame(() => void fit()); });
    ro.observe(el);
    return () => {
      ro.disconnect();
      if (handle !== null) cancelAnimationFrame(handle);
    };
  }, [full, collapsed, hasContent]);

  // Dragging the collapsed window by its ball; a ball tap that never moved expands.
  const drag = useRef<{ id: number; start: { x: number; y: number }; ready: boolean; moved: boolean; onBall: boolean; origin?: { x: number; y: number };
    bounds?: { x0: number; x1: number; y0: number; y1: number }; scale: number; cancelled: boolean } | null>(null);
  const onPressStart = (e: React.PointerEvent, onBall: boolean) => {
    if (e.button !== 0) return;
    if (!full) return;
    if (!onBall && (e.target as HTMLElement).closest('button, input, label')) return;
    if (drag.current) drag.current.cancelled = true;
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    const d = { id: e.pointerId, start: { x: e.screenX, y: e.screenY }, ready: false, moved: false, onBall, scale: 1, cancelled: false } as NonNullable<typeof drag.current>;
    drag.current = d;
    setDragging(true);
    void Promise.all([monitor(), outer(), nothrow(geometryClient.scaleFactor())]).then(([m, o, s]) => {
      if (d.cancelled || drag.current !== d) return;
      if (!m || !o) { d.cancelled = true; drag.current = null; setDragging(false); return; }
      const wa = m.workArea;
      d.origin = o.position;
      d.bounds = { x0: wa.position.x, x1: wa.position.x + Math.max(0, wa.size.width - o.size.width), y0: wa.position.y, y1: wa.position.y + Math.max(0, wa.size.height - o.size.height) };
      d.scale = typeof s === 'number' ? s : m.scaleFactor;
      d.ready = true;
    });
  };
  const target = (d: NonNullable<typeof drag.current>, e: React.PointerEvent) => ({
    x: Math.min(Math.max(d.origin!.x + (e.screenX - d.start.x) * d.scale, d.bounds!.x0), d.bounds!.x1),
    y: Math.min(Math.max(d.origin!.y + (e.screenY - d.start.y) * d.scale, d.bounds!.y0), d.bounds!.y1),
  });
  const onPressMove = (e: React.PointerEvent) => {
    const d = drag.current;
    if (!d || d.id !== e.pointerId) return;
    if (movedBeyondThreshold(d.start, { x: e.screenX, y: e.screenY })) d.moved = true;
    if (d.ready && d.moved) {
      const p = target(d, e);
      requestAnimationFrame(() => void nothrow(geometryClient.setPosition(Math.round(p.x), Math.round(p.y))));
    }
  };
  const onPressEnd = (e: React.PointerEvent, cancelled: boolean) => {
    const d = drag.current;
    if (!d || d.id !== e.pointerId) return;
    drag.current = null;
    setDragging(false);
    if (cancelled) return;
    if (d.ready && d.moved) void nothrow(geometryClient.setPosition(...(Object.values(target(d, e)).map(Math.round) as [number, number])));
    else if (!d.moved && d.onBall) setCollapsed(false);
  };

  // The header hands the drag to the shell (its window move follows the pointer until the
  // release); its buttons keep their clicks.
  const onHeaderPress = (e: React.PointerEvent) => {
    if (e.button !== 0 || !full) return;
    if ((e.target as HTMLElement).closest('button, input, label')) return;
    void nothrow(windowClient.startDragging());
  };

  const answer = async (r: ConnectionApprovalRequest, approved: boolean) => {
    setBusy(r.sessionId);
    try {
      await remoteSessionClient.respondConnectionApproval(r.sessionId, approved);
      setPending((list) => list.filter((x) => x.sessionId !== r.sessionId));
      if (approved) {
        setAccepted((list) => [...list.filter((x) => x.sessionId !== r.sessionId), r]);
        toast.success('已接受远程连接');
      } else toast.info('已拒绝远程连接');
    } catch (e) {
      toast.error(errorMessage(e));
    } finally {
      setBusy(null);
    }
  };
  const disconnect = async (id: string) => {
    setBusy(id);
    try {
      await remoteSessionClient.stopById(id);
      setActive((a) => a.filter((x) => x.sessionId !== id));
      setAccepted((a) => a.filter((x) => x.sessionId !== id));
      toast.info('已断开远程连接');
    } catch (e) {
      toast.error(errorMessage(e));
    } finally {
      setBusy(null);
    }
  };
  // A session whose control ended (its grant ran out) or that only views: the person at the
  // host can give control (again).
  const giveControl = async (id: string) => {
    setBusy(id);
    try {
      await remoteSessionClient.approveControl(id, CONTROL_TTL_SECONDS);
      toast.info('已允许键鼠控制');
    } catch (e) {
      toast.error(errorMessage(e));
    } finally {
      setBusy(null);
    }
  };
  const giveControlButton = (s: { sessionId: string; phase?: unknown; mode?: unknown; placeholder?: boolean }, small = false) =>
    collaborate && !s.placeholder && s.phase === 'connected' && s.mode !== 'request_control' ? (
      <button type="button" className={`host-give-control${small ? ' small' : ''}`} disabled={busy === s.sessionId}
        onClick={() => void giveControl(s.sessionId)}>允许控制</button>
    ) : null;
  // 协作 lives in the core: off keeps every host session to viewing, also those accepted later
  // (from their first grant on, whether or not this page runs); on gives control back. The page
  // shows what the core holds: read at load, and the core's answer after each press.
  useEffect(() => {
    let gone = false;
    void nothrow(remoteSessionClient.getCollaboration()).then((on) => {
      if (!gone && typeof on === 'boolean') setCollaborate(on);
    });
    return () => { gone = true; };
  }, []);
  const toggleCollaboration = async () => {
    if (collabBusy) return;
    const next = !collaborate;
    setCollabBusy(true);
    try {
      const on = await remoteSessionClient.setCollaboration(next);
      setCollaborate(on);
      toast.info(on ? '已恢复键鼠协作模式' : '已切换为仅观看模式');
    } catch (e) {
      toast.error(errorMessage(e));
      // The switch holds in the core even when a session refused to follow it.
      const on = await nothrow(remoteSessionClient.getCollaboration());
      if (typeof on === 'boolean') setCollaborate(on);
    } finally {
      setCollabBusy(false);
    }
  };

  if (!hasContent) return <div data-view={`approval-${form}`} className="host-approval-idle" />;
  const layer = `host-dock-layer${full ? '' : ' host-dock-fallback'}`;
  if (collapsed) {
    return (
      <div className={layer} data-view={`approval-${form}`}>
        <div className={`host-dock-widget dock-collapsed${dragging ? ' dragging' : ''}`} role="region" aria-label="被控端右下角远程连接控制栏">
          <button type="button" className="host-floating-ball" title="单击展开，按住可拖拽" aria-label="展开远程连接面板"
            onPointerDown={(e) => onPressStart(e, true)} onPointerMove={onPressMove} onPointerUp={(e) => onPressEnd(e, false)}
            onPointerCancel={(e) => onPressEnd(e, true)} onClick={full ? undefined : (e) => { if (e.button === 0) setCollapsed(false); }}>
            <span className="host-ball-ring" />
            <img src="/remote-icon.svg" alt="" width={32} height={32} />
            <span className="host-ball-count">{count}</span>
          </button>
        </div>
      </div>
    );
  }
  const p = pill(pending.length, sessions.length);
  const one = sessions.length === 1 ? sessions[0] : null;
  const disabledTool = (label: string, title: string) => (
    <button type="button" className="host-toggle" disabled title="暂不支持" aria-label={`${label}（${title}）`}>{label}</button>
  );
  return (
    <div className={layer} data-view={`approval-${form}`}>
      <div ref={panelRef} className={`host-dock-widget${dragging ? ' dragging' : ''}`} role="region" aria-label="被控端右下角远程连接控制栏">
        <div className="host-dock-header" title="按住标题栏可拖拽"
          onPointerDown={onHeaderPress}>
          <GripVertical size={14} className="host-grip" />
          <span className="host-dock-logo"><img src="/remote-icon.svg" alt="" width={20} height={20} /><span className="host-live-dot" /></span>
          <span className="host-dock-title">Corvane</span>
          <span className={`host-dock-pill ${p.className}`}>{p.text}</span>
          <span className="host-dock-header-actions">
            <button type="button" className={`host-collab-indicator${collaborate ? ' active' : ''}`} aria-label="切换控制权限"
              title={collaborate ? '屏幕与键鼠协作模式' : '仅观看模式'} disabled={collabBusy} onClick={() => void toggleCollaboration()}>
              <Shield size={14} />
            </button>
            <button type="button" className="host-collapse" title="收缩为桌面悬浮球" onClick={() => setCollapsed(true)}>收缩</button>
          </span>
        </div>
        <div className="host-dock-content">
          {pending.length > 0 && (
            <div className="host-request-list" aria-label="待处理的远程连接请求" role="list">
              {pending.map((r) => (
                <div key={r.sessionId} className="host-request-card" role="listitem">
                  <div className="host-request-title">远程连接请求</div>
                  <div>设备码: {deviceCodeText(r.controllerDeviceCode)}</div>
                  {r.identityChanged ? (
                    <div className="host-request-warning" role="alert">注意：该设备码对应的设备身份与上次不同，可能有人冒充</div>
                  ) : r.firstContact ? (
                    <div className="host-request-note">首次连接：此前没有设备以该设备码连接过本机</div>
                  ) : null}
                  <div className="host-request-meta">{modeText(r.mode)} · {r.expiresInSeconds} 秒后失效</div>
                  <div className="host-request-actions">
                    <button type="button" className="host-reject" disabled={busy === r.sessionId} onClick={() => void answer(r, false)}>拒绝</button>
                    <button type="button" className="host-accept" disabled={busy === r.sessionId} onClick={() => void answer(r, true)}>接受</button>
                  </div>
                </div>
              ))}
            </div>
          )}
          {one && (
            <div className="host-user-row">
              <span className="host-avatar"><User size={18} /><Shield size={10} className="host-avatar-badge" /></span>
              <div className="host-user-info">
                <div><b>远程控制方</b> <span className="host-user-badge">{one.phase === 'connected' ? '已连接' : '连接建立中'}</span></div>
                <div>设备码: {deviceCodeText(one.deviceCode ?? lookup(one.sessionId)?.controllerDeviceCode)}</div>
                <div>权限: {modeText(one.mode)} · {statusText(one.phase)}</div>
              </div>
              {giveControlButton(one)}
              <button type="button" className="host-disconnect" disabled={busy === one.sessionId} onClick={() => void disconnect(one.sessionId)}>断开</button>
            </div>
          )}
          {sessions.length > 1 && (
            <div className="host-session-list">
              {sessions.map((s) => (
                <div key={s.sessionId} className="host-session-item">
                  <span className="host-avatar small"><User size={14} /></span>
                  <span>远程控制方</span>
                  <span className={`host-perm ${s.mode === 'request_control' ? 'perm-control' : 'perm-viewonly'}`}>{modeText(s.mode)}</span>
                  <span>设备码: {deviceCodeText(s.deviceCode ?? lookup(s.sessionId)?.controllerDeviceCode)}</span>
                  {giveControlButton(s, true)}
                  <button type="button" className="host-disconnect small" disabled={busy === s.sessionId} onClick={() => void disconnect(s.sessionId)}>断开</button>
                </div>
              ))}
            </div>
          )}
          <div className="host-toggle-row">
            <button type="button" className={`host-toggle${collaborate ? ' active' : ''}`} title="屏幕与键鼠协作模式" disabled={collabBusy}
              onClick={() => void toggleCollaboration()}>协作</button>
            {disabledTool('录屏', '录制受控屏幕画面')}
            {disabledTool('标注', '屏幕画板涂鸦与标注')}
          </div>
          <button type="button" className="host-allow-row" onClick={() => setOptionsOpen((o) => !o)} aria-expanded={optionsOpen}>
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
        </div>
      </div>
    </div>
  );
}
