import { useEffect, useRef, useState } from 'react';
import { Button, Checkbox, Input, Modal } from 'antd';
import { Copy, PenLine, Trash2 } from 'lucide-react';
import { writeClipboardText } from '../../client/clipboard';
import { favoriteDevicesClient } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import type { FavoriteDeviceSummary } from '../../client/types';
import { formatDeviceCode } from '../shared/deviceCode';
import { toast } from '../shared/toast';

// Name and stored password of one favourite. A password read that returns after another
// device was opened is ignored.
export default function EditDeviceDialog({
  device,
  onClose,
  onSaved,
  onDelete,
}: {
  device: FavoriteDeviceSummary | null;
  onClose: () => void;
  onSaved: () => void;
  onDelete: (d: FavoriteDeviceSummary) => void;
}) {
  const [name, setName] = useState('');
  const [password, setPassword] = useState('');
  const [clear, setClear] = useState(false);
  const [show, setShow] = useState(false);
  const [loadingPassword, setLoadingPassword] = useState(false);
  const [busy, setBusy] = useState(false);
  const request = useRef(0);

  useEffect(() => {
    const mine = ++request.current;
    setName(device?.displayName ?? '');
    setPassword('');
    setClear(false);
    setShow(false);
    setLoadingPassword(false);
    if (!device?.hasSavedPassword) return;
    setLoadingPassword(true);
    favoriteDevicesClient
      .resolve(device.deviceCode)
      .then(
        (found) => mine === request.current && setPassword(found.accessPassword ?? ''),
        (e) => mine === request.current && toast.error(`读取连接密码失败：${errorMessage(e)}`),
      )
      .finally(() => mine === request.current && setLoadingPassword(false));
  }, [device]);

  const close = () => {
    if (busy) return;
    request.current++;
    onClose();
  };

  if (!device) return null;
  const stored = device.hasSavedPassword;
  const save = async () => {
    if (busy) return;
    if (name.trim() === '') return toast.warning('设备备注名称不能为空');
    setBusy(true);
    try {
      const trimmed = password.trim();
      await favoriteDevicesClient.update({
        deviceCode: device.deviceCode,
        displayName: name.trim(),
        platform: device.platform,
        ...(clear || trimmed === '' ? {} : { accessPassword: trimmed }),
        clearPassword: clear,
      });
      toast.success('设备备注与连接凭据已保存');
      request.current++;
      onClose();
      onSaved();
    } catch (e) {
      toast.error(`保存失败：${errorMessage(e)}`);
    } finally {
      setBusy(false);
    }
  };
  const copyCode = () =>
    writeClipboardText(device.deviceCode).then(
      () => toast.success('已复制设备识别代码'),
      () => toast.info(`设备识别代码：${device.deviceCode}`),
    );

  return (
    <Modal
      open
      width={440}
      maskClosable={false}
      closable={!busy}
      keyboard={!busy}
      onCancel={close}
      className="remote-device-edit-modal"
      title={
        <span className="remote-modal-title">
          <span className="remote-modal-title-icon">
            <PenLine size={15} />
          </span>
          编辑设备与连接密码
        </span>
      }
      footer={[
        <Button
          key="delete"
          type="link"
          danger
          icon={<Trash2 size={14} />}
          disabled={busy || loadingPassword}
          onClick={() => {
            request.current++;
            onClose();
            onDelete(device);
          }}
        >
          删除设备
        </Button>,
        <Button key="cancel" disabled={busy} onClick={close}>
          取消
        </Button>,
        <Button key="save" type="primary" loading={busy} disabled={loadingPassword} onClick={() => void save()}>
          保存修改
        </Button>,
      ]}
    >
      <div className="remote-field">
        <span className="remote-field-head">
          设备识别代码 (ID) <span className="remote-device-platform">{device.platform}</span>
        </span>
        <div className="remote-device-code-row">
          <Input readOnly value={formatDeviceCode(device.deviceCode)} />
          <Button
            icon={<Copy size={14} />}
            title="复制识别码"
            aria-label="复制识别码"
            onClick={() => void copyCode()}
          />
        </div>
      </div>
      <label className="remote-field">
        <span className="remote-field-head">
          设备备注名称 <span className="remote-field-hint">自定义名称，支持中英文</span>
        </span>
        <Input
          id="device-edit-name"
          maxLength={64}
          placeholder="例如：办公室主力工作站"
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
      </label>
      <div className="remote-field">
        <span className="remote-field-head">
          连接访问密码 (受控端固定安全密码)
          <a
            onClick={(e) => {
              e.preventDefault();
              setShow((v) => !v);
            }}
          >
            {show ? '隐藏明文' : '显示明文'}
          </a>
        </span>
        <div className="remote-device-code-row">
          <Input
            id="device-edit-password"
            type={show ? 'text' : 'password'}
            maxLength={64}
            autoComplete="off"
            disabled={loadingPassword}
            placeholder={
              loadingPassword
                ? '正在读取已保存密码...'
                : stored
                  ? '留空则保留当前已存密码'
                  : '请输入对方电脑长期访问密码'
            }
            value={password}
            onChange={(e) => {
              setPassword(e.target.value);
              if (e.target.value !== '') setClear(false);
            }}
          />
          <Button
            disabled={loadingPassword || (password === '' && !stored)}
            onClick={() => {
              setPassword('');
              setClear(true);
            }}
          >
            清空
          </Button>
        </div>
      </div>
      <Checkbox
        checked={!clear && (stored || password.trim() !== '')}
        onChange={(e) => {
          if (e.target.checked) setClear(false);
          else {
            setClear(true);
            setPassword('');
          }
        }}
      >
        保存此连接密码（下次点击直连自动完成免密握手）
      </Checkbox>
      <p className="remote-modal-note">修改密码后将实时更新本地加密存储，发起直连时自动携带新密码进行认证。</p>
    </Modal>
  );
}
