// Toasts and dialogs of the kit that follow the page's theme: the kit's App context, reached
// from plain functions through the instance the root view registers.
import { App, message as staticMessage, Modal } from 'antd';
import type { MessageInstance } from 'antd/es/message/interface';
import type { HookAPI } from 'antd/es/modal/useModal';

let messageApi: MessageInstance | null = null;
let modalApi: HookAPI | null = null;

export function ToastHost() {
  const app = App.useApp();
  messageApi = app.message;
  modalApi = app.modal;
  return null;
}

const m = () => messageApi ?? staticMessage;

// A toast dismissed while it is still fading in keeps its element for good: the kit's fade-out is
// a transition that then has nothing to run, and the kit waits for its end. A lasting toast
// therefore leaves no sooner than this after it was opened.
const SETTLE_MS = 600;
const openedAt = new Map<string, number>();

export const toast = {
  success: (text: string) => void m().success(text),
  error: (text: string) => void m().error(text),
  warning: (text: string) => void m().warning(text),
  info: (text: string) => void m().info(text),
  // Shown until dismissed by its key.
  lasting: (key: string, text: string) => {
    openedAt.set(key, Date.now());
    void m().open({ key, type: 'info', content: text, duration: 0 });
  },
  dismiss: (key: string) => {
    const left = (openedAt.get(key) ?? 0) + SETTLE_MS - Date.now();
    openedAt.delete(key);
    if (left > 0) setTimeout(() => m().destroy(key), left);
    else m().destroy(key);
  },
};

export function errorDialog(title: string, content: string) {
  (modalApi ?? Modal).error({ title, content });
}

export function confirmDialog(title: string, content: string, okText: string, onOk: () => Promise<void>) {
  (modalApi ?? Modal).confirm({ title, content, okText, cancelText: '取消', onOk });
}
