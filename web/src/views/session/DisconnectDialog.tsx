// The confirmation before the session window closes its session.
import { Button, Modal } from 'antd';
import { TriangleAlert } from 'lucide-react';

export default function DisconnectDialog({
  open,
  deviceName,
  onCancel,
  onConfirm,
}: {
  open: boolean;
  deviceName: string;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  return (
    <Modal
      open={open}
      centered
      width={400}
      className="remote-session-disconnect-modal"
      onCancel={onCancel}
      title={
        <span>
          <TriangleAlert size={16} color="#dc2626" /> 断开远程连接确认
        </span>
      }
      footer={[
        <Button key="c" onClick={onCancel}>
          取 消
        </Button>,
        <Button key="ok" danger type="primary" onClick={onConfirm}>
          确认断开
        </Button>,
      ]}
    >
      <p>
        是否确认断开与远程设备 <b className="remote-session-disconnect-device">{deviceName}</b> 的连接？
      </p>
      <div className="remote-session-disconnect-note">
        断开后当前远程桌面控制将立即结束，对方电脑将恢复本地控制状态。
      </div>
    </Modal>
  );
}
