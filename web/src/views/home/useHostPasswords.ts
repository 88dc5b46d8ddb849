import { useEffect, useRef, useState } from 'react';
import { identityClient, oneTimePasswordClient, permanentPasswordClient } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import { EVENTS } from '../../client/events';
import type {
  LocalRemoteIdentitySummary,
  OneTimePasswordView,
  PermanentAccessPasswordStatus,
} from '../../client/types';
import { toast } from '../shared/toast';
import { useBridgeEvent } from '../shared/useBridgeEvent';
import { createOneTimePasswordLoader, createOneTimePasswordRereads } from './oneTimePassword';
import { isAcceptablePermanentPassword } from './passwordKind';

// What the host card shows of this machine and does with its passwords: the identity, the
// permanent password's status and its saving, the one-time password and its reloads.
export function useHostPasswords() {
  const [identity, setIdentity] = useState<LocalRemoteIdentitySummary | null>(null);
  const [identityLoading, setIdentityLoading] = useState(true);
  const [permanent, setPermanent] = useState<PermanentAccessPasswordStatus | null>(null);
  const [otp, setOtp] = useState<OneTimePasswordView | null>(null);
  const [otpLoading, setOtpLoading] = useState(false);
  const [saving, setSaving] = useState(false);
  const loader = useRef<ReturnType<typeof createOneTimePasswordLoader> | null>(null);

  useEffect(() => {
    let gone = false;
    identityClient
      .getLocal()
      .then(
        (v) => !gone && setIdentity(v),
        (e) => !gone && toast.error(errorMessage(e)),
      )
      .finally(() => !gone && setIdentityLoading(false));
    permanentPasswordClient.getStatus().then(
      (v) => !gone && setPermanent(v),
      (e) => !gone && toast.error(errorMessage(e)),
    );
    const l = createOneTimePasswordLoader(
      {
        get: oneTimePasswordClient.getCurrent,
        refresh: oneTimePasswordClient.refresh,
        nowMs: () => Date.now(),
        setTimer: (fn, ms) => setTimeout(fn, ms),
        clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
      },
      {
        view: setOtp,
        loading: setOtpLoading,
        refreshed: () => toast.success('临时验证码已刷新'),
        failed: (e) => toast.error(errorMessage(e)),
      },
    );
    loader.current = l;
    void l.load(false);
    return () => {
      gone = true;
      l.stop();
    };
  }, []);
  // A code works for one session: once a host session is under way or over, the core may have
  // used the shown code up, and the card asks again (a code still valid comes back unchanged).
  const [rereads] = useState(createOneTimePasswordRereads);
  useBridgeEvent(EVENTS.snapshot, (p) => {
    if (rereads(p)) void loader.current?.load(false);
  });

  // Saves the typed permanent password; true when it was saved.
  const savePermanent = async (password: string): Promise<boolean> => {
    if (!isAcceptablePermanentPassword(password)) {
      toast.warning('长期密码至少需要 8 个字符，且首尾不能有空格');
      return false;
    }
    setSaving(true);
    try {
      setPermanent(await permanentPasswordClient.set({ password }));
      toast.success('长期密码已保存');
      return true;
    } catch (e) {
      toast.error(errorMessage(e));
      return false;
    } finally {
      setSaving(false);
    }
  };
  // Asks for the one-time password again; `refresh` asks for a new one.
  const reloadOtp = (refresh: boolean) => void loader.current?.load(refresh);

  return { identity, identityLoading, permanent, otp, otpLoading, saving, savePermanent, reloadOtp };
}
