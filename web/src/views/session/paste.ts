// Local files onto the host's clipboard: the toolbar button, a paste event, and Ctrl+V / Meta+V,
// which sends the host a plain Ctrl+V only when the local clipboard holds no files.
import { errorMessage } from '../../client/errors';
import type { RemoteSessionSnapshot } from '../../client/types';
import { sizeText } from '../shared/sizeText';
import type { KeyModifiers, RemoteInputEvent } from './inputQueue';

export const PASTE_TEXTS = {
  notAllowed: '本次会话未授权文件剪贴板',
  notConnected: '远程会话尚未连接，无法粘贴文件',
} as const;

export interface PasteDeps {
  readPaths: () => Promise<string[]>;
  paste: (sessionId: string, paths: string[]) => Promise<number>;
  clipboardEnabled: () => boolean;
  snapshot: () => RemoteSessionSnapshot | null;
  accept: (event: RemoteInputEvent) => void;
  toastError: (text: string) => void;
  toastSuccess: (text: string) => void;
}

type Outcome = 'handled' | 'not handled';
const connected = (s: RemoteSessionSnapshot | null) => !!s && s.phase === 'connected';
const mods = (ctrl: boolean): KeyModifiers => ({ alt: false, ctrl, meta: false, shift: false });

export class PasteControl {
  private check: Promise<Outcome> | null = null;
  private pasting = false;

  constructor(private d: PasteDeps) {}

  get checking() {
    return this.check !== null;
  }
  get busy() {
    return this.pasting;
  }

  reset() {
    this.check = null;
    this.pasting = false;
  }

  private async pastePaths(paths: string[]): Promise<Outcome> {
    const s = this.d.snapshot()!;
    this.pasting = true;
    try {
      const bytes = await this.d.paste(s.sessionId, paths);
      for (const [code, action, ctrl] of [
        ['ControlLeft', 'down', true],
        ['KeyV', 'down', true],
        ['KeyV', 'up', true],
        ['ControlLeft', 'up', false],
      ] as const)
        this.d.accept({ type: 'key', code, action, modifiers: mods(ctrl) });
      this.d.toastSuccess(`已将 ${paths.length} 个文件放入远程剪贴板（${sizeText(Number(bytes) || 0)}）`);
    } catch (e) {
      this.d.toastError(errorMessage(e));
    } finally {
      this.pasting = false;
    }
    return 'handled';
  }

  // The toolbar button, or a paste event while no Ctrl+V check runs.
  async filePaste(): Promise<Outcome> {
    if (this.pasting) return 'handled';
    return this.readThenPaste(false);
  }

  // Ctrl+V asks about the grant before the connection, the button the other way round.
  private async readThenPaste(grantFirst: boolean): Promise<Outcome> {
    let paths: string[];
    try {
      paths = await this.d.readPaths();
    } catch (e) {
      this.d.toastError(errorMessage(e));
      return 'handled';
    }
    if (!Array.isArray(paths) || paths.length === 0) return 'not handled';
    const checks: [boolean, string][] = [
      [!this.d.clipboardEnabled(), PASTE_TEXTS.notAllowed],
      [!connected(this.d.snapshot()), PASTE_TEXTS.notConnected],
    ];
    if (!grantFirst) checks.reverse();
    for (const [refused, text] of checks) {
      if (refused) {
        this.d.toastError(text);
        return 'handled';
      }
    }
    return this.pastePaths(paths);
  }

  // The V key-down with Ctrl or Meta held; it is never sent itself.
  modifiedVDown() {
    if (!this.check) this.check = this.readThenPaste(true);
  }

  // The V key-up with Ctrl or Meta: the check's outcome decides what the host gets.
  async modifiedVUp(modifiers: KeyModifiers) {
    const check = this.check;
    if (!check) {
      this.d.accept({ type: 'key', code: 'KeyV', action: 'up', modifiers });
      return;
    }
    const outcome = await check;
    if (this.check === check) this.check = null;
    if (outcome === 'not handled') {
      this.d.accept({ type: 'key', code: 'KeyV', action: 'down', modifiers });
      this.d.accept({ type: 'key', code: 'KeyV', action: 'up', modifiers });
    }
  }
}
