// The full-window view of one controller session: the host's picture, connection progress,
// statistics, and the input and controls of the session.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { Button, Modal, Popover, Select } from 'antd';
import {
  Check, ClipboardCopy, Eye, FileUp, Loader2, Maximize, Minimize, MonitorSmartphone, MousePointer2, Power,
  TriangleAlert, X,
} from 'lucide-react';
import { listen } from '../../client/bridge';
import { localFilesClient, remoteFilesClient, remoteSessionClient } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import { EVENTS, notifyConnectionFailure } from '../../client/events';
import { takeVideoFrame } from '../../client/frames';
import type { RemoteSessionSnapshot } from '../../client/types';
import { toast } from '../shared/toast';
import { FrameDrawer } from './drawer';
import { frameTimings } from './frameTimings';
import { clampWheel, InputQueue, mapPointer, type KeyModifiers } from './inputQueue';
import { PasteControl } from './paste';
import { DragStrip, OverlayPulse, SessionWindowControls } from './windowChrome';
import { currentSnapshot, sessionSnapshotStore, useSessionSnapshot } from './snapshotStore';
import {
  footerModeText, fpsText, latencyText, overlayStep2Text, overlayTitle, pathLabel, pathText, resolutionLabel, resolutionText,
} from './texts';
import { VideoPipeline, type VideoView } from './videoPipeline';

export interface SessionViewProps {
  open: boolean;
  sessionId: string;
  deviceName: string;
  platform: string;
  initialMode: 'control' | 'view';
  clipboardEnabled: boolean;
  onClose: () => void;
}

// Display ids are the host's integers.
interface DisplayInfo { id: number; name?: string; width?: number; height?: number; primary?: boolean; isPrimary?: boolean }

const inShell = () => typeof window !== 'undefined' && window.location.protocol === 'app:';
const displaysOf = (s: RemoteSessionSnapshot | null): DisplayInfo[] => (Array.isArray(s?.displays) ? (s!.displays as DisplayInfo[]) : []);
const modsOf = (e: { altKey: boolean; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }): KeyModifiers => ({
  alt: e.altKey, ctrl: e.ctrlKey, meta: e.metaKey, shift: e.shiftKey,
});

function useStageFit(stage: React.RefObject<HTMLDivElement | null>, reference: { width: number; height: number }) {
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
        setBox({ width: Math.max(1, Math.floor(reference.width * scale)), height: Math.max(1, Math.floor(reference.height * scale)) });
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

export default function SessionView(props: SessionViewProps) {
  const { open, sessionId, initialMode, clipboardEnabled } = props;
  const snapshot = useSessionSnapshot();
  const onCloseRef = useRef(props.onClose);
  onCloseRef.current = props.onClose;
  const clipboardRef = useRef(clipboardEnabled);
  clipboardRef.current = clipboardEnabled;
  const [video, setVideo] = useState<VideoView>({ errorText: null, canvasVisible: false, firstFrameDrawn: false, drawnSize: null, canvasGeneration: 0 });
  const [localMode, setLocalMode] = useState<'control' | 'view'>(initialMode);
  const localModeRef = useRef(localMode);
  localModeRef.current = localMode;
  const drawer = useMemo(() => new FrameDrawer(), []);
  const pipelineRef = useRef<VideoPipeline | null>(null);
  const sectionRef = useRef<HTMLElement | null>(null);
  const stageRef = useRef<HTMLDivElement | null>(null);
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const [fullscreen, setFullscreen] = useState(false);
  const [disconnectOpen, setDisconnectOpen] = useState(false);
  const [popoverOpen, setPopoverOpen] = useState(false);
  const [selectedDisplay, setSelectedDisplay] = useState<number | null>(null);
  const [switching, setSwitching] = useState(false);
  const [syncing, setSyncing] = useState(false);
  const [pasteBusy, setPasteBusy] = useState(false);
  const displaySeq = useRef(0);
  const nextMove = useRef<{ x: number; y: number } | null>(null);
  const moveHandle = useRef<number | null>(null);
  // The page's own steps of the move on its way out, for the input bench.
  const moveSteps = useRef<{ event: number; frame: number } | null>(null);
  const composing = useRef(false);

  const input = useMemo(() => new InputQueue({
    snapshot: currentSnapshot,
    localMode: () => localModeRef.current,
    send: async (frame) => {
      const steps = frame.event.type === 'mouse_move' ? moveSteps.current : null;
      if (steps) moveSteps.current = null;
      const sent = performance.now();
      const answer = await remoteSessionClient.sendInput(frame);
      if (steps) frameTimings.addInput({ ...steps, sent, answered: performance.now() });
      return answer;
    },
    toastError: toast.error,
    onClose: () => onCloseRef.current(),
  }), []);
  const paste = useMemo(() => new PasteControl({
    readPaths: () => localFilesClient.readClipboardFilePaths(),
    paste: (id, paths) => remoteFilesClient.pasteLocalFilesToRemote(id, paths),
    clipboardEnabled: () => clipboardRef.current,
    snapshot: currentSnapshot,
    accept: (e) => input.accept(e),
    toastError: toast.error,
    toastSuccess: toast.success,
  }), [input]);

  // Reset at opening and whenever the initial mode changes while open.
  useEffect(() => {
    if (!open) return;
    setLocalMode(initialMode);
    localModeRef.current = initialMode;
    input.reset();
    paste.reset();
    displaySeq.current = 0;
    setSelectedDisplay(null);
    setPopoverOpen(false);
    pipelineRef.current?.reset();
  }, [open, initialMode, input, paste]);

  // The frame pipeline, per opening and session id.
  useEffect(() => {
    if (!open) return;
    const p = new VideoPipeline({
      inShell: inShell(),
      getSnapshot: (id) => remoteSessionClient.getSnapshot(id ?? undefined),
      takeFrame: takeVideoFrame,
      subscribe: (event, cb) => listen(event === 'snapshot' ? EVENTS.snapshot : EVENTS.videoFrame, cb),
      prepare: (f) => drawer.prepare(f),
      draw: (f, gpu, marks) => drawer.draw(f, gpu, marks),
      releaseGpu: () => drawer.release(),
      snapshot: currentSnapshot,
      setSnapshot: (s) => sessionSnapshotStore.getState().setSnapshot(s),
      clearSnapshot: () => sessionSnapshotStore.getState().clearSnapshot(),
      onView: setVideo,
      reportFailure: (id, message) => void notifyConnectionFailure({ sessionId: id, message }).catch(() => undefined),
      onClose: () => onCloseRef.current(),
      onTiming: (t) => frameTimings.add(t),
    }, sessionId);
    pipelineRef.current = p;
    p.reset();
    p.start();
    const overflow = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    return () => {
      p.dispose();
      input.tearDown();
      if (moveHandle.current !== null) cancelAnimationFrame(moveHandle.current);
      moveHandle.current = null;
      nextMove.current = null;
      pipelineRef.current = null;
      document.body.style.overflow = overflow;
    };
  }, [open, sessionId, drawer, input]);

  // Snapshot-driven rules: status, and the send loop once control is granted.
  const phase = snapshot?.phase;
  const controlAllowed = snapshot?.controlAllowed === true;
  const grantVersion = snapshot?.grantVersion;
  useEffect(() => {
    pipelineRef.current?.onSnapshotChanged();
  }, [snapshot?.phase, snapshot?.videoError]);
  useEffect(() => {
    if (phase === 'connected' && controlAllowed) void input.drain();
  }, [phase, controlAllowed, grantVersion, input]);
  useEffect(() => {
    setSelectedDisplay(typeof snapshot?.currentDisplayId === 'number' ? snapshot.currentDisplayId : null);
  }, [snapshot?.currentDisplayId]);

  useEffect(() => {
    const onChange = () => setFullscreen(document.fullscreenElement !== null);
    document.addEventListener('fullscreenchange', onChange);
    return () => document.removeEventListener('fullscreenchange', onChange);
  }, []);

  const setCanvas = useCallback((el: HTMLCanvasElement | null) => {
    canvasRef.current = el;
    if (el) drawer.setCanvas(el);
  }, [drawer]);

  // Wheel listeners must not be passive to keep the page from scrolling; React's are.
  useEffect(() => {
    const el = canvasRef.current;
    if (!open || !el) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      input.accept({ type: 'mouse_wheel', deltaX: clampWheel(e.deltaX), deltaY: clampWheel(e.deltaY) });
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, [open, video.canvasGeneration, input]);

  const reference = video.drawnSize ?? (typeof snapshot?.width === 'number' && typeof snapshot?.height === 'number' && snapshot.width > 0 && snapshot.height > 0
    ? { width: snapshot.width, height: snapshot.height } : { width: 16, height: 9 });
  const box = useStageFit(stageRef, reference);

  if (!open) return null;

  const deviceName = (typeof snapshot?.deviceName === 'string' && snapshot.deviceName) || props.deviceName;
  const platform = (typeof snapshot?.platform === 'string' && snapshot.platform) || props.platform;
  const connected = phase === 'connected';
  const mode: 'control' | 'view' = snapshot ? (controlAllowed ? 'control' : 'view') : localMode;
  const displays = displaysOf(snapshot);
  const currentDisplay = displays.find((d) => d.id === snapshot?.currentDisplayId);

  // Pointer input.
  const onPointerMove = (e: React.PointerEvent<HTMLCanvasElement>) => {
    const snap = currentSnapshot();
    if (typeof snap?.currentDisplayId !== 'number') return;
    const rect = e.currentTarget.getBoundingClientRect();
    const ref = video.drawnSize ?? (typeof snap.width === 'number' && typeof snap.height === 'number' ? { width: snap.width, height: snap.height } : null);
    nextMove.current = mapPointer(rect, ref, e.clientX, e.clientY);
    if (moveHandle.current !== null) return;
    const event = e.timeStamp;
    moveHandle.current = requestAnimationFrame(() => {
      moveHandle.current = null;
      moveSteps.current = { event, frame: performance.now() };
      const m = nextMove.current;
      nextMove.current = null;
      const s = currentSnapshot();
      if (m && typeof s?.currentDisplayId === 'number') input.accept({ type: 'mouse_move', displayId: s.currentDisplayId, x: m.x, y: m.y });
    });
  };
  const buttonName = (b: number) => (b === 0 ? 'left' : b === 1 ? 'middle' : b === 2 ? 'right' : null);
  const onPointerDown = (e: React.PointerEvent<HTMLCanvasElement>) => {
    const button = buttonName(e.button);
    if (!button) return;
    e.preventDefault();
    e.currentTarget.focus();
    e.currentTarget.setPointerCapture?.(e.pointerId);
    input.accept({ type: 'mouse_button', button, action: 'down' });
  };
  const onPointerUp = (e: React.PointerEvent<HTMLCanvasElement>) => {
    const button = buttonName(e.button);
    if (!button) return;
    e.preventDefault();
    if (e.currentTarget.hasPointerCapture?.(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
    input.accept({ type: 'mouse_button', button, action: 'up' });
  };
  const onKey = (e: React.KeyboardEvent<HTMLCanvasElement>, action: 'down' | 'up') => {
    if (composing.current || e.nativeEvent.isComposing || !e.code) return;
    const modifiedV = e.key.toLowerCase() === 'v' && (e.ctrlKey || e.metaKey);
    if (modifiedV) {
      e.preventDefault();
      if (action === 'down') { if (!e.repeat) paste.modifiedVDown(); } else void paste.modifiedVUp(modsOf(e));
      return;
    }
    if (action === 'down' && e.repeat) return;
    e.preventDefault();
    input.accept({ type: 'key', code: e.code, action, modifiers: modsOf(e) });
  };
  const onPaste = (e: React.ClipboardEvent<HTMLCanvasElement>) => {
    if (paste.checking) {
      e.preventDefault();
      return;
    }
    if (e.clipboardData?.files?.length) e.preventDefault();
    setPasteBusy(true);
    void paste.filePaste().finally(() => setPasteBusy(false));
  };

  // Toolbar actions.
  const onIndicator = () => {
    if (snapshot) toast.info(controlAllowed ? '本次会话已获键盘与鼠标控制权限' : '正在等待被控端允许控制');
    else setLocalMode((m) => (m === 'control' ? 'view' : 'control'));
  };
  const onSwitchDisplay = async () => {
    const snap = currentSnapshot();
    if (!snap || snap.phase !== 'connected' || selectedDisplay === null || switching) return;
    const target = displaysOf(snap).find((d) => d.id === selectedDisplay);
    if (!target) { toast.error('目标显示器已不在 Host 返回的显示器列表中'); return; }
    if (target.id === snap.currentDisplayId) { setPopoverOpen(false); return; }
    const seq = displaySeq.current + 1;
    setSwitching(true);
    try {
      await remoteSessionClient.sendDisplaySwitch({ type: 'SWITCH_DISPLAY', sessionId: snap.sessionId, grantVersion: snap.grantVersion ?? 0, seq, displayId: target.id });
      displaySeq.current = seq;
      setPopoverOpen(false);
      toast.success('已切换到 ' + (target.name ?? target.id));
    } catch (e) {
      toast.error(errorMessage(e));
    } finally {
      setSwitching(false);
    }
  };
  const onSyncClipboard = async () => {
    const snap = currentSnapshot();
    if (!snap || snap.phase !== 'connected' || !clipboardEnabled || syncing) return;
    setSyncing(true);
    try {
      await remoteSessionClient.syncLocalClipboard(snap.sessionId);
      toast.success('本机剪贴板已发送到远端');
    } catch (e) {
      toast.error(errorMessage(e));
    } finally {
      setSyncing(false);
    }
  };
  const onFullscreen = async () => {
    try {
      if (document.fullscreenElement) await document.exitFullscreen();
      else await sectionRef.current?.requestFullscreen();
    } catch (e) {
      toast.error(errorMessage(e));
    }
  };

  const overlayError = !!video.errorText || phase === 'failed';
  const title = overlayTitle(phase, video.errorText);
  const step2 = video.canvasVisible ? 'done' : 'active';
  const modeText = footerModeText(snapshot);
  const size = video.drawnSize ?? (typeof snapshot?.width === 'number' && typeof snapshot?.height === 'number' ? { width: snapshot.width, height: snapshot.height } : null);
  const metrics = snapshot?.videoMetrics as Record<string, number> | undefined;
  const displayOptions = displays.map((d) => ({
    value: d.id,
    label: `${d.name ?? d.id}${d.primary || d.isPrimary ? '（主屏）' : ''} · ${d.width ?? '?'} × ${d.height ?? '?'}`,
  }));

  return (
    <section ref={sectionRef} className="remote-session-shell" role="dialog" aria-modal="true" aria-label="远程会话" data-view="session-window">
      <header className="remote-session-topbar">
        <div className="remote-session-device">
          <span className="remote-session-status-dot" />
          <span className="remote-session-device-name">{deviceName}</span>
          <span className="remote-session-platform">· {platform}</span>
        </div>
        <DragStrip />
        <div className="remote-session-toolbar">
          <button type="button" className={`remote-session-tool${mode === 'control' ? ' active' : ''}`} aria-label="切换观看或控制"
            title={controlAllowed ? '已允许键盘与鼠标控制' : '尚未获得键盘与鼠标控制权限'} onClick={onIndicator}>
            {mode === 'control' ? <MousePointer2 size={16} /> : <Eye size={16} />}
          </button>
          <Popover open={popoverOpen} onOpenChange={(o) => setPopoverOpen(o && connected && displays.length > 0)} trigger="click" placement="bottom"
            content={(
              <div className="remote-session-display-popover">
                <div>Host 显示器</div>
                <Select style={{ width: 260 }} value={selectedDisplay ?? undefined} options={displayOptions} onChange={setSelectedDisplay} />
                <Button type="primary" loading={switching} disabled={selectedDisplay === null || selectedDisplay === snapshot?.currentDisplayId}
                  onClick={() => void onSwitchDisplay()}>切换</Button>
              </div>
            )}>
            <button type="button" className={`remote-session-tool remote-session-optional-tool${popoverOpen ? ' active' : ''}`} aria-label="选择显示器"
              title={currentDisplay ? `选择显示器（当前 ${currentDisplay.name ?? currentDisplay.id}）` : '正在获取 Host 显示器'}
              disabled={!connected || displays.length === 0}>
              <MonitorSmartphone size={16} />
            </button>
          </Popover>
          <button type="button" className="remote-session-tool remote-session-optional-tool" aria-label="同步本机剪贴板"
            title={clipboardEnabled ? '同步本机剪贴板' : '本次会话未授权剪贴板'} disabled={!connected || !clipboardEnabled || syncing}
            onClick={() => void onSyncClipboard()}>
            <ClipboardCopy size={16} />
          </button>
          <button type="button" className="remote-session-tool remote-session-optional-tool" aria-label="粘贴本地文件" title="粘贴本地文件"
            disabled={!connected || !clipboardEnabled || pasteBusy}
            onClick={() => { setPasteBusy(true); void paste.filePaste().finally(() => setPasteBusy(false)); }}>
            <FileUp size={16} />
          </button>
          <button type="button" className="remote-session-tool" aria-label={fullscreen ? '退出全屏' : '全屏'} title={fullscreen ? '退出全屏' : '全屏'}
            onClick={() => void onFullscreen()}>
            {fullscreen ? <Minimize size={16} /> : <Maximize size={16} />}
          </button>
          <SessionWindowControls />
          <button type="button" className="remote-session-disconnect" aria-label="关闭远程窗口" title="关闭远程窗口" onClick={() => setDisconnectOpen(true)}>
            <Power size={16} />
          </button>
        </div>
      </header>
      <div className="remote-session-stage" ref={stageRef}>
        <div className="remote-session-desktop" aria-label="远程桌面画面预览" style={box ? { width: box.width, height: box.height } : undefined}>
          <canvas
            key={video.canvasGeneration}
            ref={setCanvas}
            className={`remote-session-canvas${video.canvasVisible ? ' visible' : ''}`}
            aria-label="远程桌面实时画面"
            tabIndex={0}
            onPointerMove={onPointerMove}
            onPointerDown={onPointerDown}
            onPointerUp={onPointerUp}
            onContextMenu={(e) => e.preventDefault()}
            onKeyDown={(e) => onKey(e, 'down')}
            onKeyUp={(e) => onKey(e, 'up')}
            onCompositionStart={() => { composing.current = true; }}
            onCompositionEnd={(e) => {
              composing.current = false;
              if (e.data) input.accept({ type: 'text', text: e.data });
            }}
            onPaste={onPaste}
          />
          {!video.canvasVisible && (
            <div className={`remote-session-connecting-overlay${overlayError ? ' error' : ''}`} role="status">
              <OverlayPulse error={overlayError} />
              <div className="remote-session-overlay-title">{title}</div>
              <div className="remote-session-target">● {deviceName} · {platform}</div>
              {video.errorText && <div className="remote-session-error-text">{video.errorText}</div>}
              <ol className="remote-session-steps">
                <li className="done"><Check size={14} />1. 目标节点已就绪，信令握手成功</li>
                <li className={step2}>{step2 === 'done' ? <Check size={14} /> : <Loader2 size={14} className="spin" />}
                  {overlayStep2Text(phase)}</li>
                <li>3. 等待远程桌面画面渲染就绪</li>
              </ol>
              <button type="button" className="remote-session-cancel" title="终止连接并关闭窗口" onClick={() => onCloseRef.current()}>
                <X size={14} />取消连接
              </button>
            </div>
          )}
        </div>
      </div>
      <footer className="remote-session-footer" aria-label="远程会话状态">
        {/* Each figure is a named status of its own, so that a screen reader reads what the eye reads. */}
        <div className="remote-session-stats">
          <span className="remote-session-mode" role="status" aria-live="off" aria-label={`权限: ${modeText}`}>{modeText}</span>
          <span className="remote-session-optional-stat" role="status" aria-live="off" aria-label={latencyText(snapshot?.latencyMs)}>{latencyText(snapshot?.latencyMs)}</span>
          <span className="remote-session-optional-stat" role="status" aria-live="off" aria-label={`帧率: ${fpsText(snapshot?.fps)}`}>{fpsText(snapshot?.fps)}</span>
        </div>
        <div className="remote-session-stats">
          <span role="status" aria-live="off" aria-label={pathLabel(snapshot?.transportPath)}>{pathText(snapshot?.transportPath)}</span>
          <span className="remote-session-optional-stat remote-session-resolution" role="status" aria-live="off"
            aria-label={resolutionLabel(size)}>{resolutionText(size)}</span>
          {metrics && (
            <span className="remote-session-optional-stat" title="RTP / 完整帧 / 解码输入 / 解码输出 / 已呈现">
              {[metrics.rtpPackets, metrics.accessUnits, metrics.decoderInputs, metrics.decoderOutputs, metrics.presentedFrames].join(' / ')}
            </span>
          )}
        </div>
      </footer>
      <Modal open={disconnectOpen} centered width={400} className="remote-session-disconnect-modal" onCancel={() => setDisconnectOpen(false)}
        title={<span><TriangleAlert size={16} color="#dc2626" /> 断开远程连接确认</span>}
        footer={[
          <Button key="c" onClick={() => setDisconnectOpen(false)}>取 消</Button>,
          <Button key="ok" danger type="primary" onClick={() => { setDisconnectOpen(false); onCloseRef.current(); }}>确认断开</Button>,
        ]}>
        <p>是否确认断开与远程设备 <b className="remote-session-disconnect-device">{deviceName}</b> 的连接？</p>
        <div className="remote-session-disconnect-note">断开后当前远程桌面控制将立即结束，对方电脑将恢复本地控制状态。</div>
      </Modal>
    </section>
  );
}
