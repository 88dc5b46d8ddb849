import { useCallback, type Dispatch, type RefObject, type SetStateAction } from 'react';
import type { InputRef } from 'antd';
import { favoriteDevicesClient, hostIdentityClient } from '../../client/commands';
import { errorCode, errorMessage } from '../../client/errors';
import type { FavoriteDeviceSummary } from '../../client/types';
import { settingsStore } from '../../stores/pageStores';
import { deviceCodeDigits, formatDeviceCode } from '../shared/deviceCode';
import { confirmDialog, toast } from '../shared/toast';
import { classifyPassword, PASSWORD_REFUSED_TEXT } from './passwordKind';
import { connectInWindow, type ConnectMode } from './sessionOpener';

// Each wait has a key of its own: a new toast under the key of one that is still leaving can be
// taken for that one by the kit, and a dismiss then leaves the new one on screen.
let approvalWaits = 0;

// The home page's ways into a session: the typed code and password, a code typed for direct
// connection (a favourite's saved password when there is one), and a favourite. The partner's
// password is read from its field when connecting and never kept elsewhere.
export function useConnect(
  code: string,
  setCode: Dispatch<SetStateAction<string>>,
  mode: ConnectMode,
  passwordField: RefObject<InputRef | null>,
  emptyPasswordField: () => void,
) {
  const connect = useCallback(
    async (givenCode?: string, givenPassword?: string | null) => {
      const digits = deviceCodeDigits(givenCode ?? code);
      if (digits.length !== 9) {
        toast.warning('请输入 9 位设备代码');
        return;
      }
      const input = passwordField.current?.input ?? null;
      const typed = givenPassword !== undefined ? (givenPassword ?? '') : (input?.value ?? '');
      const classified = classifyPassword(typed);
      if (!classified) {
        toast.warning(PASSWORD_REFUSED_TEXT);
        input?.focus();
        return;
      }
      const formatted = formatDeviceCode(digits);
      setCode(formatted);
      emptyPasswordField();
      // The request waits for the person at the host (up to a minute): said for as long as it does.
      const asking = classified.kind === 'manual_approval';
      const waitKey = `approval-wait-${++approvalWaits}`;
      if (asking) toast.lasting(waitKey, '已发送远程协助请求，等待对方接收');
      const outcome = await connectInWindow({
        formattedCode: formatted,
        password: classified.text,
        kind: classified.kind,
        mode,
        clipboardSync: settingsStore.getState().clipboardSync,
      }).finally(() => asking && toast.dismiss(waitKey));
      if (outcome.kind === 'bound') {
        if (!outcome.approval) toast.success('验证码校验成功，正在建立远程连接');
      } else if (outcome.kind === 'cancelled') {
        toast.info(outcome.message);
      } else if (outcome.kind === 'failed' && outcome.code === 'HOST_IDENTITY_CHANGED') {
        // Accepting the new identity forgets the remembered one; the next connection remembers anew.
        confirmDialog('被控设备身份已变化', outcome.message, '接受新身份', async () => {
          try {
            await hostIdentityClient.forget(digits);
            toast.success('已接受新身份，请重新连接');
          } catch (e) {
            toast.error(errorMessage(e));
          }
        });
      } else if (outcome.kind === 'failed' && outcome.code === 'REMOTE_HOST_HELD') {
        // The host keeps the request out for now on purpose (a pause, the rest after a card,
        // another session) and says how long: a hold, not a failure.
        toast.warning(outcome.message);
      } else if (outcome.kind === 'failed') {
        toast.error(outcome.message);
      }
    },
    [code, mode, emptyPasswordField],
  );

  const directConnect = useCallback(
    async (deviceCode: string) => {
      try {
        const found = await favoriteDevicesClient.resolve(deviceCode);
        setCode(formatDeviceCode(found.deviceCode));
        await connect(found.deviceCode, found.accessPassword ?? null);
      } catch (e) {
        if (errorCode(e) === 'NOT_FOUND') await connect(deviceCode);
        else toast.error(`直连设备失败：${errorMessage(e)}`);
      }
    },
    [connect],
  );

  const openFavorite = async (f: FavoriteDeviceSummary) => {
    let found;
    try {
      found = await favoriteDevicesClient.resolve(f.deviceCode);
    } catch (e) {
      toast.error(`读取常用设备失败：${errorMessage(e)}`);
      return;
    }
    setCode(formatDeviceCode(found.deviceCode));
    await connect(found.deviceCode, found.accessPassword ?? null);
  };

  return { connect, directConnect, openFavorite };
}
