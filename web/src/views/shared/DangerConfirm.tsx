import type { ReactNode } from 'react';
import { Button, Modal } from 'antd';
import { AlertTriangle } from 'lucide-react';

// The delete confirmations: modal, not closed by the mask, no way out while the request runs.
export default function DangerConfirm({ open, title, confirmText, busy, warning, onConfirm, onCancel, children }: {
  open: boolean; title: string; confirmText: string; busy: boolean; warning: string;
  onConfirm: () => void; onCancel: () => void; children: ReactNode;
}) {
  return (
    <Modal
      open={open}
      width={410}
      maskClosable={false}
      closable={!busy}
      keyboard={!busy}
      onCancel={() => !busy && onCancel()}
      className="remote-device-delete-modal"
      title={<span className="remote-modal-title"><span className="remote-modal-title-icon"><AlertTriangle size={15} /></span>{title}</span>}
      footer={[
        <Button key="cancel" disabled={busy} onClick={onCancel}>取消</Button>,
        <Button key="ok" type="primary" danger loading={busy} onClick={onConfirm}>{confirmText}</Button>,
      ]}
    >
      {children}
      <div className="remote-modal-warning"><b>防误删安全提示：</b>{warning}</div>
    </Modal>
  );
}
