import { useEffect, useState } from 'react';
import { Button, Modal, message } from 'antd';
import { Monitor } from 'lucide-react';
import { currentWindowLabel, pageReady } from '../client/bridge';
import { systemClient } from '../client/commands';
import { EVENTS } from '../client/events';
import { listen } from '../client/bridge';
import { errorMessage } from '../client/errors';
import UpdateChip from '../components/UpdateChip';
import { updateStore } from '../stores/updateStore';

const AUTO_CHECK_DELAY_MS = 900;

function MainFrame() {
  const [closeAsked, setCloseAsked] = useState(false);
  useEffect(() => {
    let off: (() => void) | undefined;
    let gone = false;
    listen(EVENTS.closeRequested, () => setCloseAsked(true))
      .then((f) => {
        if (gone) f();
        else off = f;
      })
      .then(() => pageReady())
      .catch((e) => console.error('[Corvane]', e));
    const timer = setTimeout(() => void updateStore.getState().checkForUpdates(true), AUTO_CHECK_DELAY_MS);
    return () => {
      gone = true;
      off?.();
      clearTimeout(timer);
    };
  }, []);
  const act = (p: Promise<unknown>) => p.catch((e) => message.error(`操作失败：${errorMessage(e)}`));
  return (
    <div className="flex h-full flex-col">
      <header className="flex items-center justify-between border-b border-slate-200 bg-white px-4 py-2">
        <div className="flex items-center gap-2">
          <img src="/remote-icon.svg" alt="" width={20} height={20} />
          <span className="font-semibold">Corvane</span>
        </div>
        <UpdateChip onOpen={() => undefined} />
      </header>
      <main className="flex flex-1 flex-col items-center justify-center gap-3 text-slate-600" data-testid="main-frame">
        <Monitor size={48} />
        <div>Corvane 远程桌面</div>
      </main>
      <Modal
        open={closeAsked}
        title="关闭 Corvane"
        onCancel={() => setCloseAsked(false)}
        footer={[
          <Button key="tray" onClick={() => act(systemClient.minimizeToTray()).finally(() => setCloseAsked(false))}>
            最小化到托盘
          </Button>,
          <Button key="quit" danger type="primary" onClick={() => act(systemClient.quitApplication())}>
            退出应用
          </Button>,
        ]}
      >
        <p data-testid="close-dialog">关闭主窗口后，Corvane 可以继续在托盘中运行。</p>
      </Modal>
    </div>
  );
}

function ReadyOnly({ text }: { text: string }) {
  useEffect(() => {
    pageReady().catch((e) => console.error('[Corvane]', e));
  }, []);
  return <div className="flex h-full items-center justify-center text-slate-600">{text}</div>;
}

// The page chooses its content by the window's label.
export default function Root() {
  const label = currentWindowLabel();
  if (label === 'connection-approval') return <ReadyOnly text="暂无连接请求" />;
  if (label.startsWith('remote-session-')) return <ReadyOnly text="正在连接远程设备..." />;
  return <MainFrame />;
}
