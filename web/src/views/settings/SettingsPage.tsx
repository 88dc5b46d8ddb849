import { useEffect, useRef, useState } from 'react';
import { Button, Modal, Radio, Select, Switch } from 'antd';
import { AlertTriangle, CheckCircle2, Save, Settings2, ShieldCheck } from 'lucide-react';
import { authorizationClient, autostartClient, remoteServiceClient, systemClient } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import type { UpdateHandle } from '../../client/updater';
import { updaterClient } from '../../client/updater';
import type { RemoteServiceConfigView, RemoteServiceStatus, SystemInfo } from '../../client/types';
import { settingsStore, themeStore, useSettingsStore, useThemeStore } from '../../stores/pageStores';
import type { ConnectionPolicy } from '../../stores/settings';
import type { ThemeMode } from '../../stores/theme';
import { updateStore, useUpdateStore } from '../../stores/updateStore';
import LegalCenter from '../agreement/LegalCenter';
import type { LegalKey } from '../agreement/legalDocuments';
import { useConfirmation } from '../shared/DangerConfirm';
import PageHeader from '../shared/PageHeader';
import { toast } from '../shared/toast';
import UpdateDialog from '../update/UpdateDialog';
import { AboutBanner, CommunityCard, WebsiteCard } from './AboutCards';
import { useListenerStatus } from '../frame/serviceStatus';
import RelayPanel, { type Endpoints } from './RelayPanel';

type Tab = 'general' | 'security' | 'about' | 'relay';
const TABS: { key: Tab; label: string }[] = [
  { key: 'general', label: '常规设置' },
  { key: 'security', label: '安全与权限' },
  { key: 'about', label: '关于客户端' },
  { key: 'relay', label: '远程服务' },
];

function Row({
  label,
  description,
  children,
}: {
  label: React.ReactNode;
  description: string;
  children: React.ReactNode;
}) {
  return (
    <div className="remote-settings-row">
      <div className="remote-settings-row-texts">
        <b>{label}</b>
        <span>{description}</span>
      </div>
      <div className="remote-settings-row-control">{children}</div>
    </div>
  );
}

export default function SettingsPage() {
  const settings = useSettingsStore((s) => s);
  const theme = useThemeStore((s) => s.theme);
  const version = useUpdateStore((s) => s.currentVersion);
  const [tab, setTab] = useState<Tab>('general');
  const [autostartSupported, setAutostartSupported] = useState(false);
  const [autostartBusy, setAutostartBusy] = useState(true);
  const [saveBusy, setSaveBusy] = useState(false);
  const [system, setSystem] = useState<SystemInfo | null>(null);
  const [checking, setChecking] = useState(false);
  const [found, setFound] = useState<UpdateHandle | null>(null);
  const [updateOpen, setUpdateOpen] = useState(false);
  const [legal, setLegal] = useState<LegalKey | null>(null);
  const [serviceConfig, setServiceConfig] = useState<RemoteServiceConfigView | null>(null);
  const [serviceStatus, setServiceStatus] = useState<RemoteServiceStatus | null>(null);
  // What the person typed on the 远程服务 tab and has not saved yet.
  const [relayDraft, setRelayDraft] = useState<Endpoints | null>(null);
  const gone = useRef(false);

  useEffect(() => {
    gone.current = false;
    autostartClient
      .isEnabled()
      .then(
        (v) => {
          if (gone.current) return;
          settingsStore.getState().setAutostartEnabled(v === true);
          setAutostartSupported(true);
        },
        () => !gone.current && setAutostartSupported(false),
      )
      .finally(() => !gone.current && setAutostartBusy(false));
    readService(true);
    systemClient.getSystemInfo().then(
      (i) => !gone.current && setSystem(i),
      () => undefined,
    );
    return () => {
      gone.current = true;
    };
  }, []);

  // The configuration and its status; `loud`: a failure is said (at display, not at each
  // later re-read).
  const readService = (loud: boolean) => {
    remoteServiceClient.getConfig().then(
      (c) => !gone.current && setServiceConfig(c),
      (e) => loud && !gone.current && toast.warning(`远程服务配置读取失败：${errorMessage(e)}`),
    );
    remoteServiceClient.getStatus().then(
      (s) => !gone.current && setServiceStatus(s),
      (e) => loud && !gone.current && toast.warning(`远程服务状态读取失败：${errorMessage(e)}`),
    );
  };
  // The listener moved to another state (a save elsewhere, the service back or gone): what the
  // tab shows of the configuration is read again with it.
  const listenerState = useListenerStatus().status?.state;
  useEffect(() => {
    if (listenerState !== undefined) readService(false);
  }, [listenerState]);

  // A save of the 远程服务 tab: the status it answers, and the source line read again.
  const relaySaved = (s: RemoteServiceStatus) => {
    setServiceStatus(s);
    setRelayDraft(null);
    remoteServiceClient.getConfig().then(
      (c) => !gone.current && setServiceConfig(c),
      () => undefined,
    );
  };

  // Every other setting is stored as it changes; the endpoints typed on the 远程服务 tab are
  // saved here too, and a refusal of them is said instead of "saved".
  const saveAll = async () => {
    setSaveBusy(true);
    try {
      const v = await autostartClient.isEnabled().catch(() => settingsStore.getState().autostartEnabled);
      settingsStore.getState().setAutostartEnabled(v === true);
      const draft = relayDraft;
      const typed =
        draft !== null &&
        (draft.controllerEndpoint !== serviceConfig?.controllerEndpoint ||
          draft.hostEndpoint !== serviceConfig?.hostEndpoint);
      if (!typed) {
        toast.success('所有高级设置已保存并生效');
        return;
      }
      if (!draft.controllerEndpoint?.trim() || !draft.hostEndpoint?.trim()) {
        toast.error('远程服务地址未保存：请输入 Controller rendezvous 地址和 Host rendezvous 地址');
        return;
      }
      try {
        relaySaved(await remoteServiceClient.saveConfig(draft));
        toast.success('所有高级设置已保存并生效，远程服务地址已更新');
      } catch (e) {
        toast.error(`远程服务地址未保存：${errorMessage(e)}`);
      }
    } catch (e) {
      toast.error(errorMessage(e));
    } finally {
      setSaveBusy(false);
    }
  };

  const switchAutostart = async (wanted: boolean) => {
    setAutostartBusy(true);
    try {
      const reached = (await autostartClient.setEnabled(wanted)) === true;
      settingsStore.getState().setAutostartEnabled(reached);
      toast.success(reached ? '已开启开机自启动' : '已关闭开机自启动');
    } catch (e) {
      toast.error(errorMessage(e));
    } finally {
      setAutostartBusy(false);
    }
  };

  const revoke = useConfirmation<true>(async () => {
    await authorizationClient.revoke();
    toast.info('服务与隐私授权已撤销，软件已锁定并要求重新同意');
  });
  const revoking = revoke.busy;

  const manualCheck = async () => {
    setChecking(true);
    try {
      const update = await updateStore.getState().checkForUpdates(false);
      if (update) {
        setFound(update);
        setUpdateOpen(true);
      } else if (updateStore.getState().status === 'error') {
        toast.warning(`检查更新失败: ${updateStore.getState().error ?? '未知错误'}`);
      } else {
        toast.success('当前已是最新版本');
      }
    } catch (e) {
      toast.warning(`检查更新失败: ${errorMessage(e)}`);
    } finally {
      setChecking(false);
    }
  };

  const s = settingsStore.getState();
  return (
    <div className="remote-settings-page">
      <PageHeader
        className="remote-settings-header"
        icon={<Settings2 size={22} />}
        title="高级设置"
        description="客户端常规偏好、网络传输策略、安全授权与系统信息"
      >
        <Button
          icon={<Save size={14} />}
          title="所有设置项修改后即时写入本机，点击可重新校验确认"
          disabled={saveBusy}
          onClick={() => void saveAll()}
        >
          保存所有设置
        </Button>
      </PageHeader>
      <div className="remote-settings-tabs" role="tablist">
        {TABS.map((t) => (
          <button
            type="button"
            role="tab"
            aria-selected={tab === t.key}
            key={t.key}
            className={`remote-settings-tab${tab === t.key ? ' is-active' : ''}`}
            onClick={() => setTab(t.key)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div className="remote-settings-content">
        {tab === 'general' && (
          <div className="remote-settings-rows">
            <Row
              label="开机自动启动"
              description={autostartSupported ? '登录桌面时自动就绪远控服务' : '仅桌面安装版支持自启动配置'}
            >
              <Switch
                aria-label="开机自动启动"
                checked={settings.autostartEnabled}
                disabled={!autostartSupported || autostartBusy}
                onChange={(v) => void switchAutostart(v)}
              />
            </Row>
            <Row label="最小化到系统托盘" description="仅记录偏好；关闭主窗口时的行为由关闭对话框中的选择决定">
              <Switch aria-label="最小化到系统托盘" checked={settings.minimizeToTray} onChange={s.setMinimizeToTray} />
            </Row>
            <Row label="自适应原画硬件解码" description="仅记录偏好；当前版本始终使用软件解码">
              <Switch
                aria-label="自适应原画硬件解码"
                checked={settings.hardwareAcceleration}
                onChange={s.setHardwareAcceleration}
              />
            </Row>
            <Row label="剪贴板双向同步" description="关闭后，新发起的远程控制不再请求同步文本剪贴板">
              <Switch aria-label="剪贴板双向同步" checked={settings.clipboardSync} onChange={s.setClipboardSync} />
            </Row>
            <Row label="WebRTC 网络连接策略" description="仅记录偏好；当前版本优先直连，直连不通时经中继转发">
              <Select<ConnectionPolicy>
                style={{ width: 150 }}
                value={settings.connectionPolicy}
                onChange={s.setConnectionPolicy}
                options={[
                  { value: 'p2p-first', label: 'P2P 穿透优先' },
                  { value: 'p2p-only', label: '仅 P2P 穿透' },
                  { value: 'relay-only', label: '仅中继转发' },
                ]}
              />
            </Row>
            <Row label="界面外观主题" description="切换明暗配色风格或跟随系统设置">
              <Radio.Group
                size="small"
                optionType="button"
                buttonStyle="solid"
                value={theme}
                onChange={(e) => themeStore.getState().setTheme(e.target.value as ThemeMode)}
                options={[
                  { value: 'system', label: '跟随系统' },
                  { value: 'light', label: '浅色' },
                  { value: 'dark', label: '深色' },
                ]}
              />
            </Row>
          </div>
        )}
        {tab === 'security' && (
          <div className="remote-settings-rows">
            <Row
              label="连接审批规则"
              description="没有密码的连接请求需经本机同意；有效的一次性密码或长期密码可直接连接"
            >
              <ShieldCheck size={18} className="remote-settings-rule-icon" />
            </Row>
            <div className="remote-settings-status-card">
              <h3>
                <CheckCircle2 size={16} /> 用户协议与隐私授权状态
              </h3>
              <p>
                当前状态：<b>已同意授权（生效中）</b>
                <br />
                首次启动已确认《用户服务协议》与《隐私保护政策》；远程连接使用 WebRTC DTLS/SRTP
                加密传输，并以设备密钥双向认证。
              </p>
              <p>
                <a onClick={() => setLegal('terms')}>查看服务协议</a> ·{' '}
                <a onClick={() => setLegal('privacy')}>查看隐私政策</a>
              </p>
            </div>
            <Row
              label={
                <span className="remote-settings-danger">
                  <AlertTriangle size={14} /> 取消服务与隐私授权
                </span>
              }
              description="取消授权后将立即清空授权状态、断开当前所有连接并锁定软件；必须重新同意协议方可使用"
            >
              <Button danger onClick={() => revoke.ask(true)}>
                取消授权
              </Button>
            </Row>
          </div>
        )}
        {tab === 'about' && (
          <div className="remote-settings-about">
            <AboutBanner
              version={version}
              os={system?.os}
              arch={system?.arch}
              checking={checking}
              canCheck={updaterClient.getConfig().enabled}
              onCheck={() => void manualCheck()}
            />
            <div className="remote-about-cards">
              <CommunityCard />
              <WebsiteCard version={version} />
            </div>
          </div>
        )}
        {tab === 'relay' && (
          <RelayPanel
            config={serviceConfig}
            status={serviceStatus}
            draft={relayDraft}
            onDraft={setRelayDraft}
            onSaved={relaySaved}
          />
        )}
      </div>
      <Modal
        open={revoke.target !== null}
        maskClosable={false}
        closable={!revoking}
        onCancel={() => !revoking && revoke.cancel()}
        title={
          <span className="remote-settings-danger">
            <AlertTriangle size={16} /> 确认撤销服务与隐私授权？
          </span>
        }
        footer={[
          <Button key="cancel" disabled={revoking} onClick={revoke.cancel}>
            取消
          </Button>,
          <Button key="ok" danger type="primary" loading={revoking} onClick={() => void revoke.confirm()}>
            确认撤销授权
          </Button>,
        ]}
      >
        <p>撤销后，Corvane 会立即停止当前远程会话并锁定所有功能。</p>
        <p>
          <ShieldCheck size={14} /> 再次使用前，必须重新阅读并同意《用户服务协议》和《隐私保护政策》。
        </p>
      </Modal>
      <LegalCenter open={legal !== null} doc={legal} onClose={() => setLegal(null)} />
      <UpdateDialog open={updateOpen} update={found} onClose={() => setUpdateOpen(false)} />
    </div>
  );
}
