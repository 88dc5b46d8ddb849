// The session view's fixed texts.
export const PHASE_LABELS: Record<string, string> = {
  idle: '等待会话',
  connecting: '正在连接',
  awaiting_approval: '等待授权',
  relay_pending: '切换中继',
  connected: '已连接',
  reconnecting: '正在重连',
  closing: '正在断开',
  closed: '已断开',
  failed: '连接失败',
};
export const phaseLabel = (phase: unknown) => (typeof phase === 'string' && PHASE_LABELS[phase]) || '等待会话';

// The connecting overlay's title over the session view's stage.
export function overlayTitle(phase: unknown, errorText: string | null | undefined): string {
  if (phase === 'failed') return '远程连接已中断';
  return errorText ? '连接发生异常' : '正在连接远程桌面...';
}

// The overlay's second step: the channel being built, then built.
export const overlayStep2Text = (phase: unknown) =>
  phase === 'connecting' ? '2. 正在建立端到端加密通道并验证凭据...' : '2. 加密传输通道已就绪';

// The footer's mode text: control in a connected session, else the phase.
export function footerModeText(
  snapshot: { phase?: unknown; controlAllowed?: unknown; mode?: unknown } | null | undefined,
): string {
  if (!snapshot) return '等待会话';
  if (snapshot.phase !== 'connected') return phaseLabel(snapshot.phase);
  if (snapshot.controlAllowed === true) return '允许控制';
  return snapshot.mode === 'request_control' ? '等待被控端允许控制' : '仅观看';
}
export const latencyText = (ms: unknown) => (typeof ms === 'number' ? `延迟 ${ms} ms` : '延迟 --');
export const fpsText = (fps: unknown) => (typeof fps === 'number' ? `${fps} FPS` : '-- FPS');
export const pathText = (path: unknown) =>
  path === 'direct' ? 'P2P 直连' : path === 'relay' ? '中继连接' : '连接路径 --';
export const resolutionText = (size: { width: number; height: number } | null) =>
  size ? `${size.width} × ${size.height}` : '分辨率 --';
// The footer's accessible names: the word once, as the eye reads it when the value is unknown.
export const pathLabel = (path: unknown) =>
  path === 'direct' || path === 'relay' ? `连接路径: ${pathText(path)}` : pathText(path);
export const resolutionLabel = (size: { width: number; height: number } | null) =>
  size ? `分辨率: ${resolutionText(size)}` : resolutionText(size);
