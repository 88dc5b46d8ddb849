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
