import { useEffect, useState } from 'react';
import { remoteSessionClient } from '../../client/commands';
import { windowClient } from '../../client/window';
import { APPROVAL_WINDOW } from '../bootstrap';
import ApprovalView from './ApprovalView';

export const DOCK_POLL_MS = 1_000;

// In the main window: pending requests show in the dock whenever the approval window is not
// visible.
export default function HostDockWatcher() {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    let gone = false;
    const poll = async () => {
      try {
        if (await windowClient.exists(APPROVAL_WINDOW)) {
          const visible = await windowClient.isVisible(APPROVAL_WINDOW).catch(() => false);
          if (visible) {
            if (!gone) setShown(false);
            return;
          }
        }
        const pending = await remoteSessionClient.getConnectionApprovalRequests();
        if (!gone) setShown(Array.isArray(pending) && pending.length > 0);
      } catch {
        if (!gone) setShown(false);
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), DOCK_POLL_MS);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, []);
  return shown ? <ApprovalView form="dock" /> : null;
}
