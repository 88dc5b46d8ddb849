import { useEffect, useRef, useState } from 'react';
import { App as AntApp, ConfigProvider } from 'antd';
import { StyleProvider } from '@ant-design/cssinjs';
import zhCN from 'antd/locale/zh_CN';
import { currentWindowLabel, pageReady } from '../client/bridge';
import { authorizationClient } from '../client/commands';
import { errorMessage } from '../client/errors';
import { EVENTS } from '../client/events';
import type { AuthorizationStatusView } from '../client/types';
import AgreementPage from './agreement/AgreementPage';
import ApprovalView from './approval/ApprovalView';
import HostDockWatcher from './approval/HostDockWatcher';
import { APPROVAL_WINDOW, MAIN_WINDOW } from './bootstrap';
import MainRoutes from './routes';
import SessionWindowView from './session/SessionWindowView';
import ErrorBoundary from './shared/ErrorBoundary';
import TitleTooltipLayer from './shared/TitleTooltipLayer';
import { ToastHost } from './shared/toast';
import { useBridgeEvent } from './shared/useBridgeEvent';
import { buildThemeConfig } from './theme/tokens';
import { useAppliedTheme } from './theme/useAppliedTheme';

export const SESSION_WINDOW_PREFIX = 'remote-session-';
const LOCKED: AuthorizationStatusView = { authorized: false, version: 1, acceptedAt: null };

// Asked for as the script runs, so that the answer is in when the first render's effect wants it.
let firstStatus: Promise<AuthorizationStatusView> | null =
  typeof window === 'undefined' ? null : authorizationClient.getStatus();
firstStatus?.catch(() => undefined); // its failure is handled where it is used

function asStatus(payload: unknown): AuthorizationStatusView {
  return typeof payload === 'object' && payload !== null ? (payload as AuthorizationStatusView) : LOCKED;
}

function Content({
  status,
  onAuthorized,
}: {
  status: AuthorizationStatusView | null;
  onAuthorized: (s: AuthorizationStatusView) => void;
}) {
  if (!status || status.authorized !== true) return <AgreementPage onAuthorized={onAuthorized} />;
  const label = currentWindowLabel();
  if (label === APPROVAL_WINDOW) return <ApprovalView form="full" />;
  if (label.startsWith(SESSION_WINDOW_PREFIX)) return <SessionWindowView />;
  return (
    <>
      <MainRoutes />
      {label === MAIN_WINDOW && <HostDockWatcher />}
    </>
  );
}

// The page's root in every window: theme, the agreement gate, then content by window label.
export default function Root() {
  const { resolved, brand } = useAppliedTheme();
  const [status, setStatus] = useState<AuthorizationStatusView | null>(null);
  const [loading, setLoading] = useState(true);
  const readySent = useRef(false);

  useEffect(() => {
    let cancelled = false;
    const asked = firstStatus ?? authorizationClient.getStatus();
    firstStatus = null;
    asked
      .then(
        (s) => !cancelled && setStatus(asStatus(s)),
        (e) => {
          if (cancelled) return;
          setStatus(LOCKED);
          console.error('[Corvane] 读取授权状态失败:', errorMessage(e));
        },
      )
      .finally(() => !cancelled && setLoading(false));
    return () => {
      cancelled = true;
    };
  }, []);
  // A revocation in any window locks this one too, and an acceptance unlocks it.
  useBridgeEvent(EVENTS.authorizationChanged, (p) => {
    setStatus(asStatus(p));
    setLoading(false);
  });

  // Events held back for this page arrive once the first content's listeners exist.
  useEffect(() => {
    if (loading || readySent.current) return;
    readySent.current = true;
    pageReady().catch((e) => console.error('[Corvane]', e));
  }, [loading]);

  return (
    <StyleProvider layer>
      <ConfigProvider locale={zhCN} theme={buildThemeConfig(resolved, brand)} button={{ autoInsertSpace: false }}>
        <AntApp className="remote-app-root">
          <ToastHost />
          <ErrorBoundary>
            {loading ? (
              <div className="remote-authorization-loading">正在检查授权状态...</div>
            ) : (
              <Content status={status} onAuthorized={setStatus} />
            )}
          </ErrorBoundary>
          <TitleTooltipLayer />
        </AntApp>
      </ConfigProvider>
    </StyleProvider>
  );
}
