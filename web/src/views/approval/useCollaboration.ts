// 协作 lives in the core: off keeps every host session to viewing, also those accepted later
// (from their first grant on, whether or not this page runs); on gives control back. The page
// shows what the core holds: read at load, and the core's answer after each press.
import { useEffect, useState } from 'react';
import { remoteSessionClient } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import { toast } from '../shared/toast';
import { nothrow } from './windowGeometry';

export function useCollaboration() {
  const [collaborate, setCollaborate] = useState(true);
  const [collabBusy, setCollabBusy] = useState(false);
  useEffect(() => {
    let gone = false;
    void nothrow(remoteSessionClient.getCollaboration()).then((on) => {
      if (!gone && typeof on === 'boolean') setCollaborate(on);
    });
    return () => {
      gone = true;
    };
  }, []);
  const toggle = async () => {
    if (collabBusy) return;
    const next = !collaborate;
    setCollabBusy(true);
    try {
      const on = await remoteSessionClient.setCollaboration(next);
      setCollaborate(on);
      toast.info(on ? '已恢复键鼠协作模式' : '已切换为仅观看模式');
    } catch (e) {
      toast.error(errorMessage(e));
      // The switch holds in the core even when a session refused to follow it.
      const on = await nothrow(remoteSessionClient.getCollaboration());
      if (typeof on === 'boolean') setCollaborate(on);
    } finally {
      setCollabBusy(false);
    }
  };
  return { collaborate, collabBusy, toggle };
}
