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
export const toast = {
  success: (text: string) => void m().success(text),
  error: (text: string) => void m().error(text),
  warning: (text: string) => void m().warning(text),
  info: (text: string) => void m().info(text),
  // Shown until dismissed by its key.
  lasting: (key: string, text: string) => void m().open({ key, type: 'info', content: text, duration: 0 }),
  dismiss: (key: string) => m().destroy(key),
};

export function errorDialog(title: string, content: string) {
  (modalApi ?? Modal).error({ title, content });
}

export function confirmDialog(title: string, content: string, okText: string, onOk: () => Promise<void>) {
  (modalApi ?? Modal).confirm({ title, content, okText, cancelText: '取消', onOk });
}
