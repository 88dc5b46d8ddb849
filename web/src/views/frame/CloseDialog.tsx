import { forwardRef, useImperativeHandle, useRef, useState } from 'react';
import { Button, Checkbox, Modal } from 'antd';
import { systemClient } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import { loadSettingsFile } from '../../client/shellSettings';
import { toast } from '../shared/toast';

export const CLOSE_BEHAVIOR_KEY = 'window.closeBehavior';
type Choice = 'minimize' | 'exit';

export interface CloseDialogHandle {
  request(): void;
}

const act = (choice: Choice) =>
  choice === 'minimize' ? systemClient.minimizeToTray() : systemClient.quitApplication();

// Asks whether closing the main window hides it in the tray or quits; a remembered answer in
// the shell's settings file acts at once.
const CloseDialog = forwardRef<CloseDialogHandle>(function CloseDialog(_props, ref) {
  const [visible, setVisible] = useState(false);
  const [busy, setBusy] = useState(false);
  const [remember, setRemember] = useState(false);
  const running = useRef(false);

  useImperativeHandle(ref, () => ({
    request() {
      if (running.current) return;
      running.current = true;
      setRemember(false);
      setBusy(true);
      (async () => {
        let remembered: unknown;
        try {
          const file = await loadSettingsFile();
          remembered = await file.get(CLOSE_BEHAVIOR_KEY);
        } catch (e) {
          setVisible(true);
          toast.error(errorMessage(e));
          return;
        }
        if (remembered === 'minimize' || remembered === 'exit') {
          await act(remembered).catch((e) => toast.error(errorMessage(e)));
          return;
        }
        setVisible(true);
      })().finally(() => {
        setBusy(false);
        running.current = false;
      });
    },
  }));

  const perform = async (choice: Choice) => {
    setBusy(true);
    try {
      if (remember) {
        const file = await loadSettingsFile();
        await file.set(CLOSE_BEHAVIOR_KEY, choice);
        await file.save();
      }
    } catch (e) {
      toast.error(errorMessage(e));
      setBusy(false);
      return;
    }
    setVisible(false);
    setBusy(false);
    await act(choice).catch((e) => toast.error(errorMessage(e)));
  };

  return (
    <Modal
      open={visible && !busy}
      title="关闭 Corvane"
      maskClosable={false}
      onCancel={() => setVisible(false)}
      className="remote-close-dialog"
      footer={[
        <Button key="tray" onClick={() => void perform('minimize')}>
          最小化到托盘
        </Button>,
        <Button key="quit" type="primary" danger onClick={() => void perform('exit')}>
          退出程序
        </Button>,
      ]}
    >
      <p data-testid="close-dialog">你想要关闭窗口还是退出程序？</p>
      <Checkbox checked={remember} onChange={(e) => setRemember(e.target.checked)}>
        记住我的选择，不再询问
      </Checkbox>
    </Modal>
  );
});

export default CloseDialog;
