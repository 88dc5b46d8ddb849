import type { FavoriteDeviceSummary, RemoteSessionRecord } from '../../client/types';
import { deviceCodeDigits, groupedCode } from '../shared/deviceCode';

const MODE_TEXT: Record<string, string> = {
  view: '仅观看',
  request_control: '请求控制',
  collaboration: '协作',
  full_control: '完全控制',
};
const RESULT_TEXT: Record<string, string> = {
  completed: '已完成',
  failed: '失败',
  not_started: '未建立',
  started: '进行中',
};

export const modeText = (mode: string) => MODE_TEXT[mode] ?? mode;
export const resultText = (result: string) => RESULT_TEXT[result] ?? result;
export const directionText = (role: string) => (role === 'controller' ? '我发起' : '对方发起');
export const isFailedResult = (result: string) => result === 'failed' || result === 'not_started';

export function durationText(ms: number | null): string {
  if (ms === null || ms === undefined) return '未结束';
  const seconds = Math.max(0, Math.round(ms / 1000));
  if (seconds < 60) return `${seconds} 秒`;
  const minutes = Math.floor(seconds / 60);
  const rest = seconds % 60;
  return rest === 0 ? `${minutes} 分钟` : `${minutes} 分 ${rest} 秒`;
}

const two = (n: number) => String(n).padStart(2, '0');

// Local time: "今天 09:05" on today's date, else "3月7日 09:05".
export function startTimeText(startedAtMs: number, now: Date): string {
  const d = new Date(startedAtMs);
  const time = `${two(d.getHours())}:${two(d.getMinutes())}`;
  const today =
    d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? `今天 ${time}` : `${d.getMonth() + 1}月${d.getDate()}日 ${time}`;
}

export type FavoriteIndex = Map<string, FavoriteDeviceSummary>;
export const favoriteIndex = (list: FavoriteDeviceSummary[]): FavoriteIndex =>
  new Map(list.map((f) => [deviceCodeDigits(f.deviceCode), f]));

export const recordDigits = (r: RemoteSessionRecord) => deviceCodeDigits(r.deviceCode);

export function recordDisplayName(r: RemoteSessionRecord, favorites: FavoriteIndex): string {
  const digits = recordDigits(r);
  const favorite = digits.length === 9 ? favorites.get(digits)?.displayName.trim() : undefined;
  if (favorite) return favorite;
  const own = (r.deviceName ?? '').trim();
  if (own !== '' && own !== '未命名设备') return own;
  return groupedCode(r.deviceCode);
}

export function recordMatches(r: RemoteSessionRecord, favorites: FavoriteIndex, search: string): boolean {
  const needle = search.trim().toLowerCase();
  if (needle === '') return true;
  const fav = favorites.get(recordDigits(r))?.displayName;
  const hay = [
    r.deviceName,
    r.deviceCode,
    r.platform,
    fav,
    directionText(r.role),
    modeText(r.mode),
    resultText(r.result),
  ]
    .filter((p): p is string => typeof p === 'string' && p !== '')
    .join(' ')
    .toLowerCase();
  return hay.includes(needle);
}

// Fields that a spreadsheet would run as a formula start with one of these; device names
// come from remote hosts, so such a field gets a leading apostrophe.
const FORMULA_START = /^[=+\-@\t\r]/;

export function csvField(text: string): string {
  const safe = FORMULA_START.test(text) ? `'${text}` : text;
  return `"${safe.replaceAll('"', '""')}"`;
}

export const CSV_HEADER = ['时间', '设备', '设备码', '平台', '方向', '模式', '结果', '时长'];

export function recordsCsv(records: RemoteSessionRecord[], favorites: FavoriteIndex, now: Date): string {
  const rows = [CSV_HEADER];
  for (const r of records) {
    rows.push([
      startTimeText(r.startedAtMs, now),
      recordDisplayName(r, favorites),
      groupedCode(r.deviceCode),
      r.platform,
      directionText(r.role),
      modeText(r.mode),
      resultText(r.result),
      durationText(r.durationMs),
    ]);
  }
  return '\ufeff' + rows.map((row) => row.map(csvField).join(',')).join('\r\n');
}

export const recordsFileName = (now: Date) => `remote-session-records-${now.toISOString().slice(0, 10)}.csv`;
