import { useState, type ReactNode } from 'react';
import { AlertTriangle } from 'lucide-react';
import { errorMessage } from '../../client/errors';
import BusyDialog from './BusyDialog';
import { toast } from './toast';

// A confirmation's state: what it asks about (null while closed) and its request while that
// runs. confirm() runs request on the target and closes on success; a failure is told as
// failurePrefix and the error's message, and the confirmation stays open.
export function useConfirmation<T>(request: (target: T) => Promise<void>, failurePrefix = '') {
  const [target, setTarget] = useState<T | null>(null);
  const [busy, setBusy] = useState(false);
  const confirm = async () => {
    if (target === null) return;
    setBusy(true);
    try {
      await request(target);
      setTarget(null);
    } catch (e) {
      toast.error(failurePrefix + errorMessage(e));
    } finally {
      setBusy(false);
    }
  };
  return { target, busy, ask: (t: T) => setTarget(t), cancel: () => setTarget(null), confirm };
}

export type Confirmation<T> = ReturnType<typeof useConfirmation<T>>;

// The delete confirmations of the devices and records pages.
export default function DangerConfirm<T>({
  confirmation,
  title,
  confirmText,
  warning,
  children,
}: {
  confirmation: Confirmation<T>;
  title: string;
  confirmText: string;
  warning: string;
  children: ReactNode;
}) {
  return (
    <BusyDialog
      open={confirmation.target !== null}
      width={410}
      className="remote-device-delete-modal"
      icon={<AlertTriangle size={15} />}
      title={title}
      okText={confirmText}
      danger
      busy={confirmation.busy}
      onOk={() => void confirmation.confirm()}
      onCancel={confirmation.cancel}
    >
      {children}
      <div className="remote-modal-warning">
        <b>防误删安全提示：</b>
        {warning}
      </div>
    </BusyDialog>
  );
}
