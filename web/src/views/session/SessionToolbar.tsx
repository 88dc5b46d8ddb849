// The session view's tools in its top bar: watch or control, the host display, the clipboard,
// pasting local files, full screen, the window's buttons and the close of the session.
import { Button, Popover, Select } from 'antd';
import { ClipboardCopy, Eye, FileUp, Maximize, Minimize, MonitorSmartphone, MousePointer2, Power } from 'lucide-react';
import type { DisplayInfo, DisplaySwitch } from './useSessionTools';
import { SessionWindowControls } from './windowChrome';

function DisplayPicker({
  picker,
  connected,
  displays,
  currentDisplayId,
}: {
  picker: DisplaySwitch;
  connected: boolean;
  displays: DisplayInfo[];
  currentDisplayId: unknown;
}) {
  const { popoverOpen, setPopoverOpen, selectedDisplay, setSelectedDisplay, switching, switchDisplay } = picker;
  const currentDisplay = displays.find((d) => d.id === currentDisplayId);
  const displayOptions = displays.map((d) => ({
    value: d.id,
    label: `${d.name ?? d.id}${d.primary || d.isPrimary ? '（主屏）' : ''} · ${d.width ?? '?'} × ${d.height ?? '?'}`,
  }));
  return (
    <Popover
      open={popoverOpen}
      onOpenChange={(o) => setPopoverOpen(o && connected && displays.length > 0)}
      trigger="click"
      placement="bottom"
      content={
        <div className="remote-session-display-popover">
          <div>Host 显示器</div>
          <Select
            style={{ width: 260 }}
            value={selectedDisplay ?? undefined}
            options={displayOptions}
            onChange={setSelectedDisplay}
          />
          <Button
            type="primary"
            loading={switching}
            disabled={selectedDisplay === null || selectedDisplay === currentDisplayId}
            onClick={() => void switchDisplay()}
          >
            切换
          </Button>
        </div>
      }
    >
      <button
        type="button"
        className={`remote-session-tool remote-session-optional-tool${popoverOpen ? ' active' : ''}`}
        aria-label="选择显示器"
        title={
          currentDisplay ? `选择显示器（当前 ${currentDisplay.name ?? currentDisplay.id}）` : '正在获取 Host 显示器'
        }
        disabled={!connected || displays.length === 0}
      >
        <MonitorSmartphone size={16} />
      </button>
    </Popover>
  );
}

export default function SessionToolbar(props: {
  mode: 'control' | 'view';
  controlAllowed: boolean;
  onIndicator: () => void;
  connected: boolean;
  displays: DisplayInfo[];
  currentDisplayId: unknown;
  picker: DisplaySwitch;
  clipboardEnabled: boolean;
  syncing: boolean;
  onSync: () => void;
  pasteBusy: boolean;
  onPasteFiles: () => void;
  fullscreen: boolean;
  onFullscreen: () => void;
  onDisconnect: () => void;
}) {
  const { mode, controlAllowed, connected, clipboardEnabled, fullscreen } = props;
  return (
    <>
      <button
        type="button"
        className={`remote-session-tool${mode === 'control' ? ' active' : ''}`}
        aria-label="切换观看或控制"
        title={controlAllowed ? '已允许键盘与鼠标控制' : '尚未获得键盘与鼠标控制权限'}
        onClick={props.onIndicator}
      >
        {mode === 'control' ? <MousePointer2 size={16} /> : <Eye size={16} />}
      </button>
      <DisplayPicker
        picker={props.picker}
        connected={connected}
        displays={props.displays}
        currentDisplayId={props.currentDisplayId}
      />
      <button
        type="button"
        className="remote-session-tool remote-session-optional-tool"
        aria-label="同步本机剪贴板"
        title={clipboardEnabled ? '同步本机剪贴板' : '本次会话未授权剪贴板'}
        disabled={!connected || !clipboardEnabled || props.syncing}
        onClick={props.onSync}
      >
        <ClipboardCopy size={16} />
      </button>
      <button
        type="button"
        className="remote-session-tool remote-session-optional-tool"
        aria-label="粘贴本地文件"
        title="粘贴本地文件"
        disabled={!connected || !clipboardEnabled || props.pasteBusy}
        onClick={props.onPasteFiles}
      >
        <FileUp size={16} />
      </button>
      <button
        type="button"
        className="remote-session-tool"
        aria-label={fullscreen ? '退出全屏' : '全屏'}
        title={fullscreen ? '退出全屏' : '全屏'}
        onClick={props.onFullscreen}
      >
        {fullscreen ? <Minimize size={16} /> : <Maximize size={16} />}
      </button>
      <SessionWindowControls />
      <button
        type="button"
        className="remote-session-disconnect"
        aria-label="关闭远程窗口"
        title="关闭远程窗口"
        onClick={props.onDisconnect}
      >
        <Power size={16} />
      </button>
    </>
  );
}
