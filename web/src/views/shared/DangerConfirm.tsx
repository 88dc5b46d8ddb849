import type { ReactNode } from 'react';
import { AlertTriangle } from 'lucide-react';
import BusyDialog from './BusyDialog';

// The delete confirmations of the devices and records pages.
export default function DangerConfirm({ open, title, confirmText, busy, warning, onConfirm, onCancel, children }: {
  open: boolean; title: string; confirmText: string; busy: boolean; warning: string;
  onConfirm: () => void; onCancel: () => void; children: ReactNode;
}) {
  return (
    <BusyDialog open={open} width={410} className="remote-device-delete-modal" icon={<AlertTriangle size={15} />} title={title}
      okText={confirmText} danger busy={busy} onOk={onConfirm} onCancel={onCancel}>
      {children}
      <div className="remote-modal-warning"><b>防误删安全提示：</b>{warning}</div>
    </BusyDialog>
  );
}
