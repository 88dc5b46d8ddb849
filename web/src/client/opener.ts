import { invoke } from './bridge';

// Opens a web address in the system's default browser (the shell admits http, https, mailto, tel).
export const openUrl = (url: string) => invoke<null>('plugin:opener|open_url', { url });
// Opens a local folder in the system's file manager.
export const openFolder = (path: string) => invoke<null>('plugin:opener|open_path', { path });
// The system folder chooser: the chosen folder, or null when cancelled.
export const chooseFolder = (title: string) =>
  invoke<string | string[] | null>('plugin:dialog|open', { directory: true, title });
// Files dragged from the desktop onto the main window: enter, over, leave and drop with paths.
export const FILE_DROP_EVENT = 'app://file-drop';
export interface FileDropPayload {
  type: 'enter' | 'over' | 'leave' | 'drop';
  paths?: string[];
}
