// The page's only way to the core: the frozen object the shell puts into each window's top
// frame. Views never touch it directly; they go through the wrappers of this folder.
export interface AppBridge {
  readonly label: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): () => void;
  ready(): Promise<unknown>;
}

declare global {
  interface Window {
    __app?: AppBridge;
  }
}

function bridge(): AppBridge {
  const b = typeof window !== 'undefined' ? window.__app : undefined;
  if (!b) throw new Error('native bridge not present');
  return b;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

// Resolves to the function that removes the handler.
export async function listen<T = unknown>(event: string, cb: (payload: T) => void): Promise<() => void> {
  return bridge().listen(event, cb as (p: unknown) => void);
}

export function emit(event: string, payload: unknown = null): Promise<void> {
  return invoke('plugin:event|emit', { event, payload });
}

export function emitTo(target: string, event: string, payload: unknown = null): Promise<void> {
  return invoke('plugin:event|emit_to', { target, event, payload });
}

export function currentWindowLabel(): string {
  return typeof window !== 'undefined' && window.__app ? window.__app.label : '';
}

// Tells the core that this page's listeners exist: events it held back arrive now.
export function pageReady(): Promise<unknown> {
  try {
    return bridge().ready();
  } catch (e) {
    return Promise.reject(e);
  }
}
