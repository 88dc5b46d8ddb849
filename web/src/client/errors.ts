export type CommandError = { code: string; message: string };

const UNKNOWN_MESSAGE = '发生未知错误，请查看应用日志';

function fromObject(value: unknown): CommandError | null {
  if (typeof value !== 'object' || value === null) return null;
  const o = value as Record<string, unknown>;
  if (typeof o.message === 'string' && o.message.trim() !== '') {
    return { code: typeof o.code === 'string' && o.code !== '' ? o.code : 'UNKNOWN', message: o.message };
  }
  return null;
}

// Any failure to {code, message}; never throws.
export function normalizeCommandError(value: unknown): CommandError {
  if (typeof value === 'object' && value !== null) {
    const direct = fromObject(value);
    if (direct) return direct;
    const o = value as Record<string, unknown>;
    if ('error' in o) return normalizeCommandError(o.error);
    if ('cause' in o) return normalizeCommandError(o.cause);
  }
  const text = typeof value === 'string' ? value : String(value);
  try {
    const parsed = fromObject(JSON.parse(text));
    if (parsed) return parsed;
  } catch {
    // not JSON: the text itself is the message
  }
  return { code: 'UNKNOWN', message: text === '[object Object]' ? UNKNOWN_MESSAGE : text };
}

export const errorMessage = (value: unknown) => normalizeCommandError(value).message;
export const errorCode = (value: unknown) => normalizeCommandError(value).code;
