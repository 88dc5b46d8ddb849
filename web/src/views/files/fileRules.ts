// The files page's path and display rules. Paths use "/" or "\"; the remote "/" is the host's
// drive list (or its root on a POSIX host).
import { sizeText } from '../shared/sizeText';

export interface FileEntryView {
  name: string;
  path: string;
  entryType: 'file' | 'folder';
  sizeBytes: number | null;
  modifiedAtMs: number | null;
}
export interface LocalDirectoryView {
  path: string;
  parent: string | null;
  entries: FileEntryView[];
}

const trimPath = (p: string) => p.trim().replace(/[\\/]+$/, '');
const isBareDrive = (p: string) => /^[A-Za-z]:$/.test(p);
const lastSep = (p: string) => Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
const noParent = (raw: string) => raw.trim() === '' || raw.trim() === '/' || raw.trim() === '\\';
const sepOf = (p: string) => (p.includes('\\') && !p.includes('/') ? '\\' : '/');

export function localParent(raw: string): string | null {
  if (noParent(raw)) return null;
  const p = trimPath(raw);
  const i = lastSep(p);
  if (i < 0) return null;
  if (i === 0) return p[0];
  const before = p.slice(0, i);
  if (isBareDrive(before)) return before + p[i];
  return before;
}

export function remoteParent(raw: string): string | null {
  if (noParent(raw)) return null;
  const p = trimPath(raw);
  if (isBareDrive(p)) return '/';
  const i = lastSep(p);
  if (i < 0) return '/';
  if (i === 0) return p[0];
  const before = p.slice(0, i);
  if (isBareDrive(before)) return before + sepOf(p);
  return before;
}

export function remoteJoin(folder: string, name: string): string {
  if (folder === '/') return '/' + name;
  if (folder === '') return name;
  const base = folder.replace(/[\\/]+$/, '');
  return base + (folder.includes('\\') ? '\\' : '/') + name;
}

export function baseName(path: string, fallback: string): string {
  const parts = path.split(/[\\/]/).filter((s) => s !== '');
  return parts.length > 0 ? parts[parts.length - 1] : fallback;
}

// A folder, or an entry whose size the listing left out, shows 文件夹.
export function entrySizeText(e: Pick<FileEntryView, 'entryType' | 'sizeBytes'>): string {
  if (e.entryType === 'folder' || e.sizeBytes === null || e.sizeBytes === undefined) return '文件夹';
  return sizeText(e.sizeBytes, { upTo: 'TB', wholeFrom: 10 });
}

export function dateText(ms: number | null): string {
  if (ms === null || ms === undefined) return '-';
  return new Intl.DateTimeFormat('zh-CN', { dateStyle: 'short', timeStyle: 'short' }).format(new Date(ms));
}

export function entryIcon(e: Pick<FileEntryView, 'name' | 'entryType'>): {
  kind: 'folder' | 'archive' | 'code' | 'file';
  color: string;
} {
  if (e.entryType === 'folder') return { kind: 'folder', color: '#f59e0b' };
  const n = e.name.toLowerCase();
  if (['.zip', '.rar', '.7z', '.tar', '.gz'].some((x) => n.endsWith(x))) return { kind: 'archive', color: '#6366f1' };
  if (['.json', '.yaml', '.yml', '.toml', '.sql', '.ts', '.tsx', '.js', '.rs'].some((x) => n.endsWith(x)))
    return { kind: 'code', color: '#06b6d4' };
  return { kind: 'file', color: '#3b82f6' };
}
