// Route "/files": local and remote folders side by side; files move one at a time over the
// current controller session, by the buttons, by dragging between the panes or by dropping
// files from the desktop onto the window.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Button, Checkbox, Input, Modal, Progress, Tag, Tooltip } from 'antd';
import { ArrowDown, ArrowUp, File, FileArchive, FileCode, Folder, FolderOpen, RefreshCw, Undo2 } from 'lucide-react';
import { listen } from '../../client/bridge';
import { localFilesClient, remoteFilesClient, remoteSessionClient } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import { listenSnapshot } from '../../client/events';
import { chooseFolder, FILE_DROP_EVENT, openFolder, type FileDropPayload } from '../../client/opener';
import type { RemoteSessionSnapshot } from '../../client/types';
import { toast } from '../shared/toast';
import { baseName, dateText, entryIcon, localParent, remoteJoin, remoteParent, sizeText, type FileEntryView, type LocalDirectoryView } from './fileRules';

type Pane = 'local' | 'remote';
interface RemoteListing { path: string; parent: string | null; entries: FileEntryView[] }
interface Task { id: number; fileName: string; direction: 'upload' | 'download'; totalBytes: number; transferredBytes: number; status: 'pending' | 'completed' | 'failed'; error?: string }

// Only a live controller session has remote folders.
const usable = (s: unknown): s is RemoteSessionSnapshot =>
  typeof s === 'object' && s !== null && typeof (s as RemoteSessionSnapshot).sessionId === 'string' &&
  (s as RemoteSessionSnapshot).role === 'controller' && !['closed', 'failed'].includes(String((s as RemoteSessionSnapshot).phase));

function EntryIcon({ e }: { e: FileEntryView }) {
  const { kind, color } = entryIcon(e);
  const Icon = kind === 'folder' ? Folder : kind === 'archive' ? FileArchive : kind === 'code' ? FileCode : File;
  return <Icon size={16} color={color} />;
}

let nextTaskId = 1;

export default function FilesPage() {
  const [session, setSession] = useState<RemoteSessionSnapshot | null>(null);
  const sessionRef = useRef<RemoteSessionSnapshot | null>(null);
  sessionRef.current = session;
  const [local, setLocal] = useState<LocalDirectoryView | null>(null);
  const localRef = useRef(local);
  localRef.current = local;
  const [remote, setRemote] = useState<RemoteListing | null>(null);
  const remoteRef = useRef(remote);
  remoteRef.current = remote;
  const [localInput, setLocalInput] = useState('');
  const [remoteInput, setRemoteInput] = useState('');
  const [localSel, setLocalSel] = useState<string[]>([]);
  const [remoteSel, setRemoteSel] = useState<string[]>([]);
  const [localLoading, setLocalLoading] = useState(true);
  const [remoteLoading, setRemoteLoading] = useState(false);
  const [tasks, setTasks] = useState<Task[]>([]);
  const [systemDrag, setSystemDrag] = useState(false);
  const [drag, setDrag] = useState<{ source: Pane; entry: FileEntryView } | null>(null);
  const dragRef = useRef(drag);
  dragRef.current = drag;
  const [dragOver, setDragOver] = useState<Pane | null>(null);
  const suppressClick = useRef(false);
  // The session whose automatic remote listing is under way.
  const autoListing = useRef<string | null>(null);
  const [picker, setPicker] = useState<{ open: boolean; path: string; folders: FileEntryView[]; loading: boolean; selected: string | null }>({ open: false, path: '/', folders: [], loading: false, selected: null });

  const addTask = (t: Omit<Task, 'id' | 'transferredBytes' | 'status'>) => {
    const id = nextTaskId++;
    setTasks((list) => [...list, { ...t, id, transferredBytes: 0, status: 'pending' }]);
    return id;
  };
  const finishTask = (id: number, patch: Partial<Task>) => setTasks((list) => list.map((t) => (t.id === id ? { ...t, ...patch } : t)));

  const openLocal = useCallback(async (path?: string) => {
    setLocalLoading(true);
    try {
      const view = (await localFilesClient.listLocalDirectory(path)) as LocalDirectoryView;
      setLocal(view);
      setLocalInput(view.path);
      setLocalSel([]);
    } catch (e) {
      toast.error(errorMessage(e));
    } finally {
      setLocalLoading(false);
    }
  }, []);

  const openRemote = useCallback(async (path?: string) => {
    const s = sessionRef.current;
    if (!s) return;
    const target = path ?? '/';
    setRemoteLoading(true);
    try {
      const entries = (await remoteFilesClient.listRemoteDirectory(s.sessionId, target)) as FileEntryView[];
      setRemote({ path: target, parent: remoteParent(target), entries: Array.isArray(entries) ? entries : [] });
      setRemoteInput(target);
      setRemoteSel([]);
    } catch (e) {
      toast.error(errorMessage(e));
    } finally {
      setRemoteLoading(false);
    }
  }, []);

  useEffect(() => { void openLocal(); }, [openLocal]);

  // Session tracking.
  useEffect(() => {
    let gone = false;
    let off: (() => void) | undefined;
    const take = (s: unknown) => {
      if (gone) return;
      if (usable(s)) {
        void remoteFilesClient.registerFileTransferSession(s.sessionId, 'download').catch(() => undefined);
        const changed = sessionRef.current?.sessionId !== s.sessionId;
        sessionRef.current = s;
        setSession(s);
        // The first listing may come before the host's file channel is up and fail; until one
        // has succeeded, every later snapshot of the session tries again (without a listing
        // there is no upload target).
        if ((changed || !remoteRef.current) && autoListing.current !== s.sessionId) {
          const path = remoteRef.current?.path ?? '/';
          autoListing.current = s.sessionId;
          remoteFilesClient.listRemoteDirectory(s.sessionId, path).then((entries) => {
            if (gone || sessionRef.current?.sessionId !== s.sessionId) return;
            const listing = { path, parent: remoteParent(path), entries: Array.isArray(entries) ? (entries as FileEntryView[]) : [] };
            remoteRef.current = listing;
            setRemote(listing);
            setRemoteInput(path);
          }, () => undefined).finally(() => {
            if (autoListing.current === s.sessionId) autoListing.current = null;
          });
        }
      } else if (typeof s === 'object' && s !== null && (s as RemoteSessionSnapshot).sessionId === sessionRef.current?.sessionId) {
        sessionRef.current = null;
        setSession(null);
        setRemote(null);
      }
    };
    remoteSessionClient.getSnapshot().then(take, () => undefined);
    listenSnapshot(take).then((f) => (gone ? f() : (off = f)), () => undefined);
    return () => {
      gone = true;
      off?.();
    };
  }, []);

  // One file after the other; each has its own task.
  const upload = useCallback(async (entries: FileEntryView[], onto?: string) => {
    const s = sessionRef.current;
    if (!s) { toast.error('请先连接远程设备'); return; }
    const folder = onto ?? remoteRef.current?.path;
    if (folder === undefined) { toast.error('请先选择远程目标目录'); return; }
    for (const e of entries) {
      const id = addTask({ fileName: e.name, direction: 'upload', totalBytes: e.sizeBytes ?? 0 });
      try {
        const sent = await remoteFilesClient.uploadLocalFile(s.sessionId, e.path, remoteJoin(folder, baseName(e.path, e.name)));
        finishTask(id, { status: 'completed', transferredBytes: Number(sent) || 0 });
        toast.success('已上传: ' + e.name);
        void openRemote(folder);
      } catch (err) {
        finishTask(id, { status: 'failed', error: errorMessage(err) });
        toast.error(`上传失败: ${e.name} - ${errorMessage(err)}`);
      }
    }
  }, [openRemote]);

  const download = useCallback(async (entries: FileEntryView[], byDrag: boolean) => {
    const s = sessionRef.current;
    const dir = localRef.current?.path;
    if (!s || entries.length === 0 || (byDrag && !dir)) return;
    for (const e of entries) {
      const id = addTask({ fileName: e.name, direction: 'download', totalBytes: e.sizeBytes ?? 0 });
      try {
        const saved = await remoteFilesClient.downloadRemoteFile(s.sessionId, e.path, dir);
        finishTask(id, { status: 'completed', transferredBytes: e.sizeBytes ?? 0 });
        toast.success(byDrag ? `已下载 ${e.name} 到 ${saved}` : '已下载: ' + e.name);
        if (dir) void openLocal(dir);
      } catch (err) {
        finishTask(id, { status: 'failed', error: errorMessage(err) });
        toast.error(`下载失败: ${e.name} - ${errorMessage(err)}`);
      }
    }
  }, [openLocal]);

  // Files dropped from the desktop.
  useEffect(() => {
    let gone = false;
    let off: (() => void) | undefined;
    listen<FileDropPayload>(FILE_DROP_EVENT, (p) => {
      if (p?.type === 'enter' || p?.type === 'over') return setSystemDrag(true);
      setSystemDrag(false);
      if (p?.type !== 'drop') return;
      void (async () => {
        if (!sessionRef.current) { toast.error('请先连接远程设备，再拖拽文件上传'); return; }
        if (!remoteRef.current) { toast.error('请先选择远程目标目录，再拖拽文件上传'); return; }
        const listings = new Map<string, FileEntryView[] | null>();
        const files: FileEntryView[] = [];
        let folders = 0;
        let unreadable = 0;
        for (const raw of p.paths ?? []) {
          const path = raw.trim();
          const parent = localParent(path);
          if (!parent) { unreadable++; continue; }
          if (!listings.has(parent)) {
            listings.set(parent, await localFilesClient.listLocalDirectory(parent).then((v) => (v as LocalDirectoryView).entries, () => null));
          }
          const entries = listings.get(parent);
          const name = baseName(path, '');
          const hit = entries?.find((e) => e.path === path || e.name === name);
          if (!hit) unreadable++;
          else if (hit.entryType === 'folder') folders++;
          else files.push(hit);
        }
        if (folders > 0) toast.warning('暂不支持拖拽文件夹，请选择文件上传');
        if (unreadable > 0) toast.warning(`${unreadable} 个拖入路径无法读取，已跳过`);
        await upload(files);
      })();
    }).then((f) => (gone ? f() : (off = f)), () => undefined);
    return () => {
      gone = true;
      off?.();
    };
  }, [session?.sessionId, remote?.path, upload]);

  // The internal drag ends on release anywhere.
  useEffect(() => {
    const end = () => { setDrag(null); setDragOver(null); };
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', end);
    return () => {
      window.removeEventListener('pointerup', end);
      window.removeEventListener('pointercancel', end);
    };
  }, []);

  const dropOn = (pane: Pane) => {
    const d = dragRef.current;
    if (!d || d.source === pane) return;
    suppressClick.current = true;
    setTimeout(() => { suppressClick.current = false; }, 0);
    if (pane === 'remote') void upload([d.entry]);
    else void download([d.entry], true);
  };

  const listPicker = async (path: string) => {
    const s = sessionRef.current;
    if (!s) return;
    setPicker((p) => ({ ...p, loading: true }));
    try {
      const entries = (await remoteFilesClient.listRemoteDirectory(s.sessionId, path)) as FileEntryView[];
      setPicker((p) => ({ ...p, path, folders: (entries ?? []).filter((e) => e.entryType === 'folder'), loading: false, selected: null }));
    } catch (e) {
      toast.error(errorMessage(e));
      setPicker((p) => ({ ...p, loading: false }));
    }
  };

  const renderPane = (pane: Pane) => {
    const isLocal = pane === 'local';
    const listing = isLocal ? local : remote;
    const entries = listing?.entries ?? [];
    const sel = isLocal ? localSel : remoteSel;
    const setSel = isLocal ? setLocalSel : setRemoteSel;
    const loading = isLocal ? localLoading : remoteLoading;
    const disabled = !isLocal && !session;
    const toggle = (path: string) => setSel((s) => (s.includes(path) ? s.filter((p) => p !== path) : [...s, path]));
    const all = entries.length > 0 && entries.every((e) => sel.includes(e.path));
    const some = sel.length > 0 && !all;
    const hintActive = isLocal ? !!session && !!remote && (systemDrag || (drag !== null && dragOver === 'local')) : systemDrag || (drag !== null && dragOver === 'remote');
    const hint = isLocal
      ? (drag && dragOver === 'local' ? '松开以下载到当前本机目录' : '系统文件拖入窗口以上传')
      : (drag && dragOver === 'remote' ? '松开以上传到当前远程目录' : '系统文件拖入窗口以上传');
    const parent = isLocal ? local?.parent ?? null : remote?.parent ?? null;
    return (
      <div className={`remote-files-pane${dragOver === pane && drag ? ' is-drag-over' : ''}`} data-pane={pane}
        onPointerEnter={() => drag && setDragOver(pane)} onPointerLeave={() => setDragOver((o) => (o === pane ? null : o))}
        onPointerUp={() => dropOn(pane)}>
        <div className="remote-files-pane-header">
          <b>{isLocal ? '本机文件' : '远程文件'}</b>
          <span className="remote-files-path">{listing?.path ?? (isLocal ? '正在加载...' : session ? '等待连接...' : '暂未连接设备')}</span>
        </div>
        <div className="remote-files-toolbar">
          <Input size="small" value={isLocal ? localInput : remoteInput} disabled={disabled}
            placeholder={isLocal ? '输入本机目录路径' : '输入远程目录路径'} aria-label={isLocal ? '本机目录路径' : '远程目录路径'}
            onChange={(e) => (isLocal ? setLocalInput : setRemoteInput)(e.target.value)}
            onPressEnter={() => { const v = (isLocal ? localInput : remoteInput).trim(); if (isLocal) void openLocal(v || undefined); else void openRemote(v || '/'); }} />
          <Button size="small" disabled={disabled || (isLocal ? localInput : remoteInput).trim() === ''}
            onClick={() => (isLocal ? void openLocal(localInput.trim()) : void openRemote(remoteInput.trim()))}>进入</Button>
          <Tooltip title={isLocal ? '选择文件夹' : '选择远程文件夹'}>
            <Button size="small" disabled={disabled} onClick={() => {
              if (isLocal) {
                void chooseFolder('选择文件夹').then((c) => { const f = Array.isArray(c) ? c[0] : c; if (f) void openLocal(f); }, () => undefined);
              } else {
                setPicker({ open: true, path: '/', folders: [], loading: false, selected: null });
                void listPicker('/');
              }
            }}>选择</Button>
          </Tooltip>
          <Tooltip title="返回上级目录"><Button size="small" icon={<Undo2 size={14} />} aria-label="返回上级目录" disabled={disabled || !parent}
            onClick={() => parent && (isLocal ? void openLocal(parent) : void openRemote(parent))} /></Tooltip>
          <Tooltip title="刷新目录"><Button size="small" icon={<RefreshCw size={14} />} aria-label="刷新目录" loading={loading} disabled={disabled}
            onClick={() => (isLocal ? void openLocal(local?.path) : void openRemote(remote?.path ?? '/'))} /></Tooltip>
        </div>
        <div className="remote-files-selectall">
          <Checkbox checked={all} indeterminate={some} disabled={disabled || entries.length === 0}
            onChange={() => setSel(all ? [] : entries.map((e) => e.path))}>全选 {sel.length}/{entries.length}</Checkbox>
        </div>
        <div className="remote-files-list">
          {disabled ? (
            <div className="remote-files-empty"><div>暂未连接远程设备</div><div>请先建立远程连接后再进行文件传输。</div></div>
          ) : loading && entries.length === 0 ? (
            <div className="remote-files-empty">{isLocal ? '正在读取目录...' : '正在读取远程目录...'}</div>
          ) : entries.length === 0 ? (
            <div className="remote-files-empty">此目录为空</div>
          ) : entries.map((e) => (
            <div key={e.path} role="button" tabIndex={0} className={`remote-files-entry${sel.includes(e.path) ? ' is-selected' : ''}`}
              title={e.entryType === 'folder' ? '打开文件夹' : '选择文件'}
              onPointerDown={(ev) => { if (ev.button === 0 && e.entryType === 'file') setDrag({ source: pane, entry: e }); }}
              onClick={() => {
                if (suppressClick.current) return;
                if (e.entryType === 'folder') void (isLocal ? openLocal(e.path) : openRemote(e.path));
                else toggle(e.path);
              }}
              onKeyDown={(ev) => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); if (e.entryType === 'folder') void (isLocal ? openLocal(e.path) : openRemote(e.path)); else toggle(e.path); } }}>
              <Checkbox checked={sel.includes(e.path)} onClick={(ev) => ev.stopPropagation()} onChange={() => toggle(e.path)} />
              <EntryIcon e={e} />
              <span className="remote-files-name">{e.name}</span>
              <span className="remote-files-size">{sizeText(e.entryType === 'folder' ? null : e.sizeBytes)}</span>
              <span className="remote-files-date">{dateText(e.modifiedAtMs)}</span>
            </div>
          ))}
        </div>
        {hintActive && <div className="remote-files-drop-hint"><div>{hint}</div></div>}
      </div>
    );
  };

  const selectedRemote = (remote?.entries ?? []).filter((e) => remoteSel.includes(e.path));
  // Folders are not sent: a transfer moves one file.
  const selectedLocal = (local?.entries ?? []).filter((e) => localSel.includes(e.path) && e.entryType === 'file');
  return (
    <div className="remote-files-page" data-view="files">
      <div className="remote-files-guide">
        <div><h2>文件中心</h2><span>浏览本机目录，通过远程会话传输文件。</span></div>
        {session ? <Tag color="green">已连接: {(session.deviceName as string) || session.deviceCode}</Tag> : <Tag>未连接远程设备</Tag>}
      </div>
      <div className="remote-files-manager">
        <div className="remote-files-panes">
          {renderPane('local')}
          <div className="remote-files-actions">
            <Tooltip title="发送到远程设备">
              <Button type={session ? 'primary' : 'default'} disabled={!session || selectedLocal.length === 0} icon={<ArrowUp size={16} />}
                onClick={() => void upload(selectedLocal)}>上传</Button>
            </Tooltip>
            {/* Below its button: above it, the hint would lie over 上传. */}
            <Tooltip title="从远程设备下载" placement="bottom">
              <Button type={session ? 'primary' : 'default'} disabled={!session || selectedRemote.length === 0} icon={<ArrowDown size={16} />}
                onClick={() => void download(selectedRemote, false)}>下载</Button>
            </Tooltip>
            <div className="remote-files-counters">
              {localSel.length > 0 && <span>本地已选 {localSel.length} 项</span>}
              {remoteSel.length > 0 && <span>远程已选 {remoteSel.length} 项</span>}
            </div>
          </div>
          {renderPane('remote')}
        </div>
        {tasks.length > 0 && (
          <div className="remote-files-tasks">
            <div><b>传输任务</b> <span>共 {tasks.length} 项</span></div>
            {tasks.map((t) => (
              <div key={t.id} className="remote-files-task" data-status={t.status}>
                {t.direction === 'upload' ? <ArrowUp size={14} /> : <ArrowDown size={14} />}
                <span className="remote-files-name">{t.fileName}</span>
                <span>{t.status === 'completed' ? '完成' : t.status === 'failed' ? '失败' : '等待中'}</span>
                {t.status === 'failed' && <span className="remote-files-error">{t.error}</span>}
                {t.totalBytes > 0 && <Progress size="small" percent={Math.round((t.transferredBytes / t.totalBytes) * 100)} status={t.status === 'failed' ? 'exception' : undefined} />}
              </div>
            ))}
          </div>
        )}
        <div className="remote-files-options">
          <span>当前本机目录:</span> <code>{local?.path ?? '-'}</code>
          <Button size="small" icon={<FolderOpen size={14} />} disabled={!local}
            onClick={() => local && void openFolder(local.path).catch((e) => toast.error(errorMessage(e)))}>打开当前目录</Button>
        </div>
      </div>
      <div className="remote-files-footer"><b>文件传输安全说明：</b>文件通过 WebRTC DataChannel 点对点传输，仅在有活跃远程会话时可用。</div>
      <Modal open={picker.open} title="选择远程文件夹" maskClosable={false} onCancel={() => setPicker((p) => ({ ...p, open: false }))}
        footer={[
          <Button key="c" onClick={() => setPicker((p) => ({ ...p, open: false }))}>取消</Button>,
          <Button key="ok" type="primary" disabled={picker.loading} onClick={() => { setPicker((p) => ({ ...p, open: false })); void openRemote(picker.selected ?? picker.path); }}>选择此目录</Button>,
        ]}>
        <div className="remote-files-picker-bar">
          <Button size="small" type={picker.path === '/' ? 'primary' : 'default'} onClick={() => void listPicker('/')}>磁盘根目录</Button>
          <Button size="small" disabled={!remoteParent(picker.path) || picker.loading} onClick={() => { const p = remoteParent(picker.path); if (p) void listPicker(p); }}>上级目录</Button>
          <code>{picker.selected ?? picker.path}</code>
        </div>
        <div className="remote-files-picker-list">
          {picker.loading ? '正在读取远程目录...' : picker.folders.length === 0 ? '当前目录没有子文件夹' : picker.folders.map((f) => (
            <div key={f.path} className={`remote-files-picker-item${picker.selected === f.path ? ' is-selected' : ''}`}
              onClick={() => setPicker((p) => ({ ...p, selected: f.path }))} onDoubleClick={() => void listPicker(f.path)}>
              <Folder size={14} color="#f59e0b" /> {f.name}
            </div>
          ))}
        </div>
        <div className="remote-files-picker-hint">双击文件夹进入，选择此目录作为远程文件目标位置。</div>
      </Modal>
    </div>
  );
}
