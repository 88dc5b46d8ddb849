import { useEffect, useState } from 'react';
import { Checkbox, Input } from 'antd';
import { Star } from 'lucide-react';
import { favoriteDevicesClient } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import BusyDialog from './BusyDialog';
import { deviceCodeDigits, formatDeviceCode } from './deviceCode';
import { toast } from './toast';

export const UNKNOWN_PLATFORM = '未知平台';

// The web view's own platform text, saved with a favourite added by hand.
export const browserPlatform = () =>
  (typeof navigator !== 'undefined' && navigator.platform ? navigator.platform : '') || UNKNOWN_PLATFORM;

export interface AddFavoriteTexts {
  ids: { code: string; name: string; password: string };
  passwordRequired: string;
  success: string;
  failurePrefix: string;
}

// "保存到常用绑定设备" of the home and devices pages; the form starts afresh at each opening.
export default function AddFavoriteDialog({
  open,
  initialCode,
  texts,
  onClose,
  onSaved,
}: {
  open: boolean;
  initialCode: string;
  texts: AddFavoriteTexts;
  onClose: () => void;
  onSaved: () => void;
}) {
  const [code, setCode] = useState('');
  const [name, setName] = useState('');
  const [password, setPassword] = useState('');
  const [save, setSave] = useState(false);
  const [show, setShow] = useState(false);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!open) return;
    setCode(formatDeviceCode(initialCode));
    setName('');
    setPassword('');
    setSave(false);
    setShow(false);
  }, [open, initialCode]);

  const submit = async () => {
    const digits = deviceCodeDigits(code);
    if (digits.length !== 9) return toast.warning('请输入 9 位设备代码');
    if (name.trim() === '') return toast.warning('请输入设备备注名');
    if (save && password.trim() === '') return toast.warning(texts.passwordRequired);
    setBusy(true);
    try {
      await favoriteDevicesClient.add({
        deviceCode: digits,
        displayName: name.trim(),
        platform: browserPlatform(),
        accessPassword: password,
        savePassword: save,
      });
      onSaved();
      onClose();
      toast.success(texts.success);
    } catch (e) {
      toast.error(texts.failurePrefix + errorMessage(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <BusyDialog
      open={open}
      width={430}
      className="remote-device-add-modal"
      icon={<Star size={15} />}
      title="保存到常用绑定设备"
      okText="保存并加入常用设备"
      busy={busy}
      onOk={() => void submit()}
      onCancel={onClose}
    >
      <p className="remote-modal-text">保存后该设备会常驻首页「常用绑定设备」，下次点击卡片即可快速直连。</p>
      <label className="remote-field">
        <span>设备识别代码 (ID)</span>
        <Input
          id={texts.ids.code}
          inputMode="numeric"
          maxLength={11}
          placeholder="例如 116 305 301"
          value={code}
          onChange={(e) => setCode(formatDeviceCode(e.target.value))}
        />
      </label>
      <label className="remote-field">
        <span>设备自定义备注名</span>
        <Input
          id={texts.ids.name}
          maxLength={64}
          placeholder="例如 办公室主力工作站"
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
      </label>
      <label className="remote-field">
        <span className="remote-field-head">
          连接访问密码 (可选)
          <a
            onClick={(e) => {
              e.preventDefault();
              setShow((v) => !v);
            }}
          >
            {show ? '隐藏明文' : '显示明文'}
          </a>
        </span>
        <Input
          id={texts.ids.password}
          type={show ? 'text' : 'password'}
          maxLength={64}
          autoComplete="off"
          placeholder="留空则直连时由对方手动确认"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
      </label>
      <Checkbox checked={save} onChange={(e) => setSave(e.target.checked)}>
        保存连接验证码（下次直接点击免密快速发起）
      </Checkbox>
      <p className="remote-modal-note">验证码使用本机用户密钥加密保存，不会写入普通配置或明文日志。</p>
    </BusyDialog>
  );
}
