// Opening a session window and starting its session: the home page's connect sequence.
import { remoteSessionClient } from '../../client/commands';
import { errorCode, errorMessage } from '../../client/errors';
import { bindWindow } from '../../client/events';
import type { AccessPasswordKind } from '../../client/types';
import { windowClient } from '../../client/window';

export const SESSION_LABEL_PREFIX = 'remote-session-pending-';
export type ConnectMode = 'control' | 'view';

// Time in base 36, "-", six base-36 digits of randomness.
export function newPendingId(nowMs: number, random: number): string {
  return `${nowMs.toString(36)}-${random.toString(36).slice(2, 8).padEnd(6, '0')}`;
}

export function sessionWindowAddress(
  pendingId: string,
  formattedCode: string,
  mode: ConnectMode,
  approval: boolean,
): string {
  return (
    `index.html?pendingId=${encodeURIComponent(pendingId)}&deviceCode=${encodeURIComponent(formattedCode)}` +
    `&mode=${mode}&approval=${approval ? '1' : '0'}`
  );
}

export const SESSION_WINDOW_OPTIONS = {
  title: 'Corvane - 正在连接',
  width: 1280,
  height: 820,
  minWidth: 900,
  minHeight: 600,
  center: true,
  decorations: false,
  resizable: true,
  dragDropEnabled: false,
};

export async function openSessionWindow(
  formattedCode: string,
  mode: ConnectMode,
  approval: boolean,
  pendingId: string = newPendingId(Date.now(), Math.random()),
): Promise<string> {
  const label = SESSION_LABEL_PREFIX + pendingId;
  if (!(await windowClient.exists(label))) {
    await windowClient.create(label, {
      url: sessionWindowAddress(pendingId, formattedCode, mode, approval),
      ...SESSION_WINDOW_OPTIONS,
    });
  }
  await windowClient.show(label).catch(() => undefined);
  await windowClient.setFocus(label).catch(() => undefined);
  return label;
}

export type ConnectOutcome =
  | { kind: 'bound'; approval: boolean }
  | { kind: 'window-gone' }
  | { kind: 'cancelled'; message: string }
  | { kind: 'failed'; message: string; code: string | null };

export function connectFailureText(error: unknown): string {
  switch (errorCode(error)) {
    case 'REMOTE_PASSWORD_INVALID':
      return '验证码不正确，请确认远程设备上的访问密码';
    case 'REMOTE_APPROVAL_TIMEOUT':
      return '等待对方接收超时，请确认对方已打开应用并接受请求';
    default:
      return errorMessage(error);
  }
}

// The id of the session a start made, if its answer names one.
const startedId = (snapshot: { sessionId?: unknown } | null | undefined) =>
  typeof snapshot?.sessionId === 'string' ? snapshot.sessionId : null;

async function stopStarted(sessionId: string | null) {
  if (sessionId) await remoteSessionClient.stopById(sessionId).catch(() => undefined);
}

// Opens the window and starts the session at once (the start needs no window, and a new
// window's web process takes about a second to come up), then binds the window to it. A start
// that returns after its window went away (cancelled, closed or never opened) is stopped by id:
// nothing else could stop it.
export async function connectInWindow(opts: {
  formattedCode: string;
  password: string;
  kind: AccessPasswordKind;
  mode: ConnectMode;
  clipboardSync: boolean;
}): Promise<ConnectOutcome> {
  const approval = opts.kind === 'manual_approval';
  let label: string | null = null;
  let started: string | null = null;
  // The window's pending id names the start too, so that the window's cancel reaches it.
  const pendingId = newPendingId(Date.now(), Math.random());
  const opening = openSessionWindow(opts.formattedCode, opts.mode, approval, pendingId);
  const starting = remoteSessionClient.start({
    deviceCode: opts.formattedCode,
    accessPassword: opts.password,
    accessPasswordKind: opts.kind,
    mode: opts.mode === 'control' ? 'request_control' : 'view',
    clipboardRequested: opts.mode === 'control' && opts.clipboardSync,
    pendingId,
  });
  // Each is awaited below; these only keep an early failure of the other from counting as
  // unhandled meanwhile.
  opening.catch(() => undefined);
  starting.catch(() => undefined);
  try {
    label = await opening;
    const snapshot = await starting;
    started = startedId(snapshot);
    if (!(await windowClient.exists(label).catch(() => false))) {
      await stopStarted(started);
      return { kind: 'window-gone' };
    }
    if (started && !(await remoteSessionClient.bindSessionWindow(label, started))) return { kind: 'window-gone' };
    await bindWindow({ windowLabel: label, snapshot, mode: opts.mode });
    return { kind: 'bound', approval };
  } catch (e) {
    if (started) {
      await stopStarted(started); // the bind failed: no window will ever stop it
    } else {
      // The window failed: the start is stopped once it returns (at once if it has).
      void starting.then(
        (s) => stopStarted(startedId(s)),
        () => undefined,
      );
    }
    if (label) {
      const l = label;
      await windowClient.destroy(l).catch(() => windowClient.close(l).catch(() => undefined));
    }
    // The person's own cancel (the window's button or its close): said as such, not as a fault.
    if (errorCode(e) === 'SESSION_CANCELLED') return { kind: 'cancelled', message: errorMessage(e) };
    return { kind: 'failed', message: connectFailureText(e), code: errorCode(e) ?? null };
  }
}
