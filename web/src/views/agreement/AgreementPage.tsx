import { useEffect, useState } from 'react';
import { Button, Checkbox } from 'antd';
import { EyeOff, Lock, ShieldCheck, UserCheck, X } from 'lucide-react';
import { currentWindowLabel } from '../../client/bridge';
import { authorizationClient, systemClient } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import { EVENTS } from '../../client/events';
import type { AuthorizationStatusView } from '../../client/types';
import { toast } from '../shared/toast';
import { useBridgeEvent } from '../shared/useBridgeEvent';
import LegalCenter from './LegalCenter';
import type { LegalKey } from './legalDocuments';

// Shown in place of every window's content until the agreement is accepted.
export default function AgreementPage({ onAuthorized }: { onAuthorized: (s: AuthorizationStatusView) => void }) {
  const [agreed, setAgreed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [legal, setLegal] = useState<LegalKey | null>(null);

  // Before acceptance there is no close dialog: closing the main window ends the application.
  // Any other window showing this page simply closes (the shell sends it no close request).
  useBridgeEvent(
    currentWindowLabel() === 'main' ? EVENTS.closeRequested : null,
    () => void systemClient.quitApplication().catch(() => undefined),
  );

  const accept = async () => {
    if (!agreed) {
      toast.warning('请先勾选并同意用户服务协议与隐私保护政策');
      return;
    }
    if (busy) return;
    setBusy(true);
    try {
      const status = await authorizationClient.accept();
      onAuthorized(status);
      toast.success('授权成功，欢迎使用 Corvane');
    } catch (e) {
      toast.error(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };

  const decline = async () => {
    setBusy(true);
    try {
      await systemClient.quitApplication();
    } catch (e) {
      toast.error(errorMessage(e));
      setBusy(false);
    }
  };

  const link = (doc: LegalKey, text: string) => (
    <a
      className="remote-authorization-link"
      onClick={(e) => {
        e.preventDefault();
        e.stopPropagation();
        setLegal(doc);
      }}
    >
      {text}
    </a>
  );

  return (
    <div className="remote-authorization-page">
      <div
        className="remote-authorization-card"
        role="dialog"
        aria-modal="true"
        aria-labelledby="remote-authorization-heading"
      >
        <header className="remote-authorization-header">
          <span className="remote-authorization-shield">
            <ShieldCheck size={26} />
          </span>
          <h1 id="remote-authorization-heading">用户服务协议与隐私合规指引</h1>
          <p>为了充分保障您的计算机系统安全与个人数据隐私，请在首次使用 Corvane 远程桌面软件前仔细阅读以下条款。</p>
        </header>
        <div className="remote-authorization-commitments">
          <div>
            <Lock size={18} />
            <b>加密传输</b>
            <span>WebRTC DTLS/SRTP 加密，设备密钥双向认证</span>
          </div>
          <div>
            <EyeOff size={18} />
            <b>不云端留存画面</b>
            <span>P2P 直连实时传输，服务器不录屏不存档</span>
          </div>
          <div>
            <UserCheck size={18} />
            <b>最小知情授权</b>
            <span>被控端实时弹窗提醒，随时一键中断连接</span>
          </div>
        </div>
        <div className="remote-authorization-summary">
          <h3>使用前的重要说明</h3>
          <p>
            Corvane
            是用于远程协助、协同办公与设备访问的中立工具，请仅在合法、正当的场景下使用，严禁用于入侵他人设备、窥探隐私或实施诈骗。
          </p>
          <p>
            连接建立后，控制端可以看到本机屏幕，并可在授予的权限范围内操作键盘和鼠标；本机用户可随时通过悬浮面板结束控制。
          </p>
          <p>
            详细内容请阅读 {link('terms', '《用户服务协议》')} 与 {link('privacy', '《隐私保护政策》')}。
          </p>
        </div>
        <Checkbox className="remote-authorization-check" checked={agreed} onChange={(e) => setAgreed(e.target.checked)}>
          我已阅读、理解并同意遵守{link('terms', '《用户服务协议》')}和{link('privacy', '《隐私保护政策》')}
        </Checkbox>
        <footer className="remote-authorization-footer">
          <Button icon={<X size={14} />} disabled={busy} onClick={() => void decline()}>
            不同意并退出
          </Button>
          <Button
            type="primary"
            icon={busy ? undefined : <ShieldCheck size={14} />}
            loading={busy}
            onClick={() => void accept()}
          >
            同意并开始使用
          </Button>
        </footer>
      </div>
      <LegalCenter open={legal !== null} doc={legal} onClose={() => setLegal(null)} />
    </div>
  );
}
