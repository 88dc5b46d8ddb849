import type { ReactNode } from 'react';
import { Button, Modal } from 'antd';

// A form or confirmation dialog: not closed by the mask, and no way out (close control, Esc,
// 取消) while its request runs; the primary button shows the request running.
export default function BusyDialog({
  open,
  width,
  className,
  icon,
  title,
  okText,
  danger = false,
  busy,
  onOk,
  onCancel,
  children,
}: {
  open: boolean;
  width: number;
  className: string;
  icon: ReactNode;
  title: ReactNode;
  okText: string;
  danger?: boolean;
  busy: boolean;
  onOk: () => void;
  onCancel: () => void;
  children: ReactNode;
}) {
  return (
    <Modal
      open={open}
      width={width}
      maskClosable={false}
      closable={!busy}
      keyboard={!busy}
      onCancel={() => !busy && onCancel()}
      className={className}
      title={
        <span className="remote-modal-title">
          <span className="remote-modal-title-icon">{icon}</span>
          {title}
        </span>
      }
      footer={[
        <Button key="cancel" disabled={busy} onClick={onCancel}>
          取消
        </Button>,
        <Button key="ok" type="primary" danger={danger} loading={busy} onClick={onOk}>
          {okText}
        </Button>,
      ]}
    >
      {children}
    </Modal>
  );
}
