// The shell's window operations as the pages use them. Without a label an operation acts on
// the calling window; the shell knows which window calls.
import { invoke } from './bridge';

// After every change of the calling window's size or maximised state.
export const WINDOW_RESIZED = 'app://window-resized';

export interface WebviewWindowOptions {
  url: string;
  title: string;
  width: number;
  height: number;
  minWidth?: number;
  minHeight?: number;
  center?: boolean;
  decorations?: boolean;
  resizable?: boolean;
  dragDropEnabled?: boolean;
  visible?: boolean;
}

const on = (label?: string) => (label ? { label } : {});

export const windowClient = {
  show: (label?: string) => invoke<null>('plugin:window|show', on(label)),
  hide: (label?: string) => invoke<null>('plugin:window|hide', on(label)),
  close: (label?: string) => invoke<null>('plugin:window|close', on(label)),
  destroy: (label?: string) => invoke<null>('plugin:window|destroy', on(label)),
  minimize: (label?: string) => invoke<null>('plugin:window|minimize', on(label)),
  toggleMaximize: (label?: string) => invoke<null>('plugin:window|toggle_maximize', on(label)),
  isMaximized: (label?: string) => invoke<boolean>('plugin:window|is_maximized', on(label)),
  isVisible: (label?: string) => invoke<boolean>('plugin:window|is_visible', on(label)),
  setFocus: (label?: string) => invoke<null>('plugin:window|set_focus', on(label)),
  startDragging: () => invoke<null>('plugin:window|start_dragging'),
  // While on, a close request of this window is not carried out but sent to this page as
  // app://window-close-requested; a new document starts with it off.
  interceptClose: (value: boolean) => invoke<null>('plugin:window|intercept_close', { value }),
  // Finding a window by label: the labels of every window the shell holds.
  exists: async (label: string) => (await invoke<string[]>('plugin:window|get_all_windows')).includes(label),
  // Resolves once the window exists; a refusal (label taken, foreign address) rejects.
  create: (label: string, options: WebviewWindowOptions) =>
    invoke<null>('plugin:webview|create_webview_window', { label, options }),
};

// Geometry in physical pixels (set_size is logical), as the approval window places itself.
export interface MonitorInfo {
  workArea: { position: { x: number; y: number }; size: { width: number; height: number } };
  scaleFactor: number;
}
export const geometryClient = {
  currentMonitor: () => invoke<MonitorInfo | null>('plugin:window|current_monitor'),
  primaryMonitor: () => invoke<MonitorInfo | null>('plugin:window|primary_monitor'),
  scaleFactor: () => invoke<number>('plugin:window|scale_factor'),
  outerPosition: () => invoke<{ x: number; y: number }>('plugin:window|outer_position'),
  outerSize: () => invoke<{ width: number; height: number }>('plugin:window|outer_size'),
  setSize: (width: number, height: number) => invoke<null>('plugin:window|set_size', { width, height }),
  setPosition: (x: number, y: number) => invoke<null>('plugin:window|set_position', { x, y }),
  setAlwaysOnTop: (value: boolean) => invoke<null>('plugin:window|set_always_on_top', { value }),
};
