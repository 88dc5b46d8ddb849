import { useState } from 'react';
import { Button, Dropdown, Input, Skeleton, Switch } from 'antd';
import { Check, Copy, Eye, EyeOff, KeyRound, RefreshCw, Save, ShieldCheck, X } from 'lucide-react';
import { writeClipboardText } from '../../client/clipboard';
import { formatDeviceCode } from '../shared/deviceCode';
import { toast } from '../shared/toast';
import FailedProofNotice from './FailedProofNotice';
import { useHostPasswords } from './useHostPasswords';

type Kind = 'permanent' | 'temporary' | 'once';
const KINDS: { value: Kind; label: string; description: string }[] = [
  { value: 'permanent', label: '长期密码', description: '固定密码，可随时手动修改，适合个人设备自用' },
  { value: 'temporary', label: '临时密码', description: '支持手动修改或随机刷新，适合日常远程协助' },
  { value: 'once', label: '一次密码', description: '单次有效，会话断开后立即自动销毁重置' },
];
const UNAVAILABLE = '暂不可用';

// This machine as a host: its device code and the passwords to read out to a partner.
export default function HostCard() {
  const { identity, identityLoading, permanent, otp, otpLoading, saving, savePermanent, reloadOtp } =
    useHostPasswords();
  const [revealed, setRevealed] = useState(false);
  const [kind, setKind] = useState<Kind>('permanent');
  const [editing, setEditing] = useState(false);
  const [editText, setEditText] = useState('');
  const [enabled, setEnabled] = useState(true);

  const code = identity?.deviceCode ? formatDeviceCode(identity.deviceCode) : '';
  const copy = async (text: string, ok: string, failed: string) => {
    try {
      await writeClipboardText(text);
      toast.success(ok);
    } catch {
      toast.error(failed);
    }
  };
  const copyCode = () =>
    code ? void copy(code, '设备代码已复制', '复制失败，请手动选择设备代码') : toast.warning('本机设备代码暂不可用');
  const copyOtp = () =>
    otp?.password
      ? void copy(otp.password, '验证码已复制', '复制失败，请手动选择验证码')
      : toast.warning('验证码暂不可用');

  const chooseKind = (k: Kind) => {
    setKind(k);
    setRevealed(false);
    setEditing(false);
    setEditText('');
  };
  const saveTyped = async () => {
    if (!(await savePermanent(editText))) return;
    setRevealed(false);
    setEditText('');
    setEditing(false);
  };

  const current = KINDS.find((k) => k.value === kind)!;
  return (
    <section className="prototype-host">
      <div className="prototype-host-head">
        <span className="prototype-section-title">本机设备</span>
        <label className="prototype-host-switch" title="关闭后仅将此卡片置灰并停用其按钮，本机仍会接受远程连接">
          <Switch size="small" checked={enabled} onChange={setEnabled} aria-label="启用本机信息卡片" />
          <span>启用本机信息卡片（不影响本机接受连接）</span>
        </label>
      </div>
      <div className={`prototype-host-card${enabled ? '' : ' disabled'}`} data-testid="host-card">
        <div className="prototype-host-code">
          <div className="prototype-label">设备代码</div>
          {identityLoading ? (
            <Skeleton.Input active size="large" />
          ) : (
            <div
              className="prototype-code"
              data-testid="device-code"
              role="status"
              aria-live="off"
              aria-label={`设备代码: ${code || UNAVAILABLE}`}
            >
              {code || UNAVAILABLE}
            </div>
          )}
          <button
            type="button"
            className="remote-icon-button"
            title="复制设备代码"
            aria-label="复制设备代码"
            disabled={identityLoading || !code}
            onClick={copyCode}
          >
            <Copy size={15} />
          </button>
          <p className="prototype-host-rule">
            <ShieldCheck size={13} /> 控制本设备需验证访问密码（临时或长期）或经本机同意
          </p>
        </div>
        <div className="prototype-host-password">
          <Dropdown
            trigger={['click']}
            menu={{
              selectable: true,
              selectedKeys: [kind],
              onClick: ({ key }) => chooseKind(key as Kind),
              items: KINDS.map((k) => ({
                key: k.value,
                label: (
                  <div className="prototype-kind-item">
                    <b>{k.label}</b>
                    <span>{k.description}</span>
                    {k.value === kind && <Check size={14} />}
                  </div>
                ),
              })),
            }}
          >
            <button type="button" className="prototype-kind-button">
              {current.label} ⌄
            </button>
          </Dropdown>
          {kind === 'permanent' ? (
            editing ? (
              <div className="prototype-permanent-edit">
                <Input.Password
                  autoFocus
                  maxLength={64}
                  placeholder="输入 8-64 位长期密码"
                  value={editText}
                  onChange={(e) => setEditText(e.target.value)}
                  onPressEnter={() => void saveTyped()}
                />
                <Button
                  type="primary"
                  icon={<Save size={14} />}
                  title="保存长期密码"
                  aria-label="保存长期密码"
                  loading={saving}
                  onClick={() => void saveTyped()}
                />
                <Button
                  icon={<X size={14} />}
                  title="取消编辑长期密码"
                  aria-label="取消编辑长期密码"
                  disabled={saving}
                  onClick={() => {
                    setEditing(false);
                    setEditText('');
                  }}
                />
              </div>
            ) : (
              <div className="prototype-permanent">
                <span className={permanent?.enabled ? 'is-enabled' : 'is-missing'} data-testid="permanent-status">
                  {permanent?.enabled ? '长期密码已启用' : '长期密码未设置'}
                </span>
                <button
                  type="button"
                  className="remote-icon-button"
                  title="编辑长期密码"
                  aria-label="编辑长期密码"
                  onClick={() => {
                    setEditing(true);
                    setEditText('');
                  }}
                >
                  <KeyRound size={15} />
                </button>
              </div>
            )
          ) : (
            <div className="prototype-otp">
              {otpLoading && !otp ? (
                <Skeleton.Input active />
              ) : (
                <span
                  className="prototype-otp-value"
                  data-testid="one-time-password"
                  role="status"
                  aria-label={revealed ? `验证码: ${otp?.password || UNAVAILABLE}` : '验证码已隐藏'}
                >
                  {revealed ? otp?.password || UNAVAILABLE : '••••••••'}
                </span>
              )}
              <Button
                type="text"
                icon={<RefreshCw size={15} />}
                title="刷新验证码"
                aria-label="刷新验证码"
                loading={otpLoading}
                disabled={otpLoading}
                onClick={() => reloadOtp(true)}
              />
              <button
                type="button"
                className="remote-icon-button"
                title="显示或隐藏验证码"
                aria-label="显示或隐藏验证码"
                onClick={() => setRevealed((v) => !v)}
              >
                {revealed ? <EyeOff size={15} /> : <Eye size={15} />}
              </button>
              <button
                type="button"
                className="remote-icon-button"
                title="复制验证码"
                aria-label="复制验证码"
                onClick={copyOtp}
              >
                <Copy size={15} />
              </button>
            </div>
          )}
          <p className="prototype-kind-description">{current.description}</p>
          <FailedProofNotice otp={otp} oneTimeShown={kind !== 'permanent'} onRenewed={() => reloadOtp(false)} />
        </div>
      </div>
    </section>
  );
}
