// Whether this machine can be reached as a host, for the title bar's chip, the sidebar footer,
// the home page's label and the settings page's 远程服务 tab: read once when the page loads,
// then followed through the core's event. Until the first answer the page says it is
// connecting, never that all is well. A page that comes back to the front while the listener
// waits to retry asks it to retry now.
import { useEffect } from 'react';
import { createStore, useStore } from 'zustand';
import { remoteServiceClient } from '../../client/commands';
import { listenHostListener } from '../../client/events';
import type { HostListenerState, HostListenerStatus } from '../../client/types';
import { clockText } from '../shared/clockText';

export type StatusTone = 'ok' | 'pending' | 'error';

export interface ServiceStatusTexts {
  tone: StatusTone;
  chip: string; // title bar
  footer: string; // sidebar footer
  label: string; // home page, beside "远程协助他人"
  detail: string | null; // on hover: the reason, when there is one
}

const STATES: HostListenerState[] = ['connecting', 'listening', 'retrying', 'unconfigured', 'stopped'];

export const asListenerStatus = (p: unknown): HostListenerStatus | null => {
  if (typeof p !== 'object' || p === null) return null;
  const { state, reason, retryInSeconds, pausedUntil } = p as Record<string, unknown>;
  if (!STATES.includes(state as HostListenerState)) return null;
  return {
    state: state as HostListenerState,
    reason: typeof reason === 'string' && reason !== '' ? reason : null,
    retryInSeconds: typeof retryInSeconds === 'number' ? retryInSeconds : null,
    pausedUntil: typeof pausedUntil === 'number' ? pausedUntil : null,
  };
};

export function serviceStatusTexts(s: HostListenerStatus | null, nowMs = Date.now()): ServiceStatusTexts {
  const reason = s?.reason ?? null;
  switch (s?.state) {
    case 'listening':
      // A pause after wrong passwords: the host listens, but only for devices it let in before.
      if (s.pausedUntil !== null && s.pausedUntil * 1000 > nowMs) {
        const until = clockText(s.pausedUntil);
        return {
          tone: 'pending',
          chip: '暂停新连接',
          footer: `新设备连接暂停至 ${until}`,
          label: `暂停至 ${until}`,
          detail: `访问密码错误次数过多，${until} 前只接受连接过本机的设备`,
        };
      }
      return { tone: 'ok', chip: '网络正常', footer: 'P2P 服务已就绪', label: '已就绪', detail: null };
    case 'retrying': {
      const when = s.retryInSeconds !== null ? `，${s.retryInSeconds} 秒后重试` : '，正在重试';
      return {
        tone: 'error',
        chip: '网络异常',
        footer: 'P2P 服务连接失败',
        label: '服务未就绪',
        detail: `无法连接 rendezvous 服务${when}${reason ? `：${reason}` : ''}`,
      };
    }
    case 'unconfigured':
      return {
        tone: 'error',
        chip: '服务未配置',
        footer: 'P2P 服务未配置',
        label: '服务未配置',
        detail: `远程服务尚未配置，请在「高级设置 - 远程服务」中填写 rendezvous 地址${reason ? `：${reason}` : ''}`,
      };
    case 'stopped':
      return {
        tone: 'error',
        chip: '服务已停止',
        footer: 'P2P 服务已停止',
        label: '服务未就绪',
        detail: `rendezvous 监听已停止，请重启应用${reason ? `：${reason}` : ''}`,
      };
    default:
      return {
        tone: 'pending',
        chip: '正在连接',
        footer: 'P2P 服务连接中',
        label: '连接中',
        detail: 'rendezvous 服务连接中',
      };
  }
}

interface ServiceStatusState {
  status: HostListenerStatus | null;
}
export const serviceStatusStore = createStore<ServiceStatusState>(() => ({ status: null }));

// Back at the front (the window focused or shown again) while the listener waits to retry:
// retry now, so that a service that came back shows at once.
function retryWhenBack() {
  const retry = () => {
    if (document.visibilityState !== 'visible') return;
    if (serviceStatusStore.getState().status?.state !== 'retrying') return;
    remoteServiceClient.retryListener().catch(() => undefined);
  };
  window.addEventListener('focus', retry);
  document.addEventListener('visibilitychange', retry);
}

let following: Promise<void> | null = null;
// One subscription per page: an event newer than the first read wins over it.
function follow() {
  if (following) return following;
  retryWhenBack();
  let heard = false;
  following = (async () => {
    try {
      await listenHostListener((p) => {
        const s = asListenerStatus(p);
        if (!s) return;
        heard = true;
        serviceStatusStore.setState({ status: s });
      });
    } catch {
      /* no events: the read below still shows the state at load */
    }
    try {
      const s = asListenerStatus(await remoteServiceClient.getListenerStatus());
      if (s && !heard) serviceStatusStore.setState({ status: s });
    } catch {
      /* stays "connecting" */
    }
  })();
  return following;
}

export function useServiceStatus(): ServiceStatusTexts {
  return useListenerStatus().texts;
}

// The listener's state itself beside its texts (null until the first answer).
export function useListenerStatus(): { status: HostListenerStatus | null; texts: ServiceStatusTexts } {
  useEffect(() => void follow(), []);
  const status = useStore(serviceStatusStore, (s) => s.status);
  return { status, texts: serviceStatusTexts(status) };
}
