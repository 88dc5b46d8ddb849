// The full-window view of one controller session: the host's picture, connection progress,
// statistics, and the input and controls of the session.
import { useCallback, useRef, useState } from 'react';
import { toast } from '../shared/toast';
import ConnectingOverlay from './ConnectingOverlay';
import DisconnectDialog from './DisconnectDialog';
import SessionFooter from './SessionFooter';
import SessionToolbar from './SessionToolbar';
import { sameForView, useSnapshotFor } from './snapshotStore';
import { useSessionFrames } from './useSessionFrames';
import { useSessionInput } from './useSessionInput';
import { displaysOf, useClipboardSync, useDisplaySwitch, useFullscreen } from './useSessionTools';
import { useStageFit } from './useStageFit';
import { SessionTopbar } from './windowChrome';

export interface SessionViewProps {
  open: boolean;
  sessionId: string;
  deviceName: string;
  platform: string;
  initialMode: 'control' | 'view';
  clipboardEnabled: boolean;
  onClose: () => void;
}

export default function SessionView(props: SessionViewProps) {
  const { open, sessionId, initialMode, clipboardEnabled } = props;
  // The footer follows its own figures (latency, frame rate, counters: every second); the view
  // renders again only when something else it shows changed.
  const snapshot = useSnapshotFor(sameForView);
  const onCloseRef = useRef(props.onClose);
  onCloseRef.current = props.onClose;
  const close = useCallback(() => onCloseRef.current(), []);
  const sectionRef = useRef<HTMLElement | null>(null);
  const stageRef = useRef<HTMLDivElement | null>(null);
  const [disconnectOpen, setDisconnectOpen] = useState(false);

  const { video, canvasRef, setCanvas } = useSessionFrames({ open, sessionId, initialMode, snapshot, close });
  const { localMode, setLocalMode, pasteBusy, pasteFiles, canvasHandlers } = useSessionInput({
    open,
    sessionId,
    initialMode,
    clipboardEnabled,
    snapshot,
    canvasRef,
    canvasGeneration: video.canvasGeneration,
    drawnSize: video.drawnSize,
    close,
  });
  const picker = useDisplaySwitch(open, initialMode, snapshot);
  const clipboard = useClipboardSync(clipboardEnabled);
  const screen = useFullscreen(sectionRef);

  const reference =
    video.drawnSize ??
    (typeof snapshot?.width === 'number' &&
    typeof snapshot?.height === 'number' &&
    snapshot.width > 0 &&
    snapshot.height > 0
      ? { width: snapshot.width, height: snapshot.height }
      : { width: 16, height: 9 });
  const box = useStageFit(stageRef, reference);

  if (!open) return null;

  const phase = snapshot?.phase;
  const controlAllowed = snapshot?.controlAllowed === true;
  const deviceName = (typeof snapshot?.deviceName === 'string' && snapshot.deviceName) || props.deviceName;
  const platform = (typeof snapshot?.platform === 'string' && snapshot.platform) || props.platform;
  const mode: 'control' | 'view' = snapshot ? (controlAllowed ? 'control' : 'view') : localMode;
  const size =
    video.drawnSize ??
    (typeof snapshot?.width === 'number' && typeof snapshot?.height === 'number'
      ? { width: snapshot.width, height: snapshot.height }
      : null);

  const onIndicator = () => {
    if (snapshot) toast.info(controlAllowed ? '本次会话已获键盘与鼠标控制权限' : '正在等待被控端允许控制');
    else setLocalMode((m) => (m === 'control' ? 'view' : 'control'));
  };

  return (
    <section
      ref={sectionRef}
      className="remote-session-shell"
      role="dialog"
      aria-modal="true"
      aria-label="远程会话"
      data-view="session-window"
    >
      <SessionTopbar deviceName={deviceName} platform={platform}>
        <SessionToolbar
          mode={mode}
          controlAllowed={controlAllowed}
          onIndicator={onIndicator}
          connected={phase === 'connected'}
          displays={displaysOf(snapshot)}
          currentDisplayId={snapshot?.currentDisplayId}
          picker={picker}
          clipboardEnabled={clipboardEnabled}
          syncing={clipboard.syncing}
          onSync={() => void clipboard.sync()}
          pasteBusy={pasteBusy}
          onPasteFiles={pasteFiles}
          fullscreen={screen.fullscreen}
          onFullscreen={() => void screen.toggle()}
          onDisconnect={() => setDisconnectOpen(true)}
        />
      </SessionTopbar>
      <div className="remote-session-stage" ref={stageRef}>
        <div
          className="remote-session-desktop"
          aria-label="远程桌面画面预览"
          style={box ? { width: box.width, height: box.height } : undefined}
        >
          <canvas
            key={video.canvasGeneration}
            ref={setCanvas}
            className={`remote-session-canvas${video.canvasVisible ? ' visible' : ''}`}
            aria-label="远程桌面实时画面"
            tabIndex={0}
            {...canvasHandlers}
          />
          {!video.canvasVisible && (
            <ConnectingOverlay
              phase={phase}
              errorText={video.errorText}
              canvasVisible={video.canvasVisible}
              deviceName={deviceName}
              platform={platform}
              onCancel={close}
            />
          )}
        </div>
      </div>
      <SessionFooter size={size} />
      <DisconnectDialog
        open={disconnectOpen}
        deviceName={deviceName}
        onCancel={() => setDisconnectOpen(false)}
        onConfirm={() => {
          setDisconnectOpen(false);
          close();
        }}
      />
    </section>
  );
}
