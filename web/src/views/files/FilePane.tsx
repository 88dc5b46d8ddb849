// One pane of the files page, local or remote: its folder's path, the field and buttons that move
// through folders, the select-all box and the entries. A file pressed here can be dragged onto
// the other pane.
import { Button, Checkbox, Input, Tooltip } from 'antd';
import { File, FileArchive, FileCode, Folder as FolderIcon, RefreshCw, Undo2 } from 'lucide-react';
import { dateText, entryIcon, entrySizeText, type FileEntryView } from './fileRules';
import type { PaneDrag } from './useDrops';
import type { Folder, Side } from './useFolders';

const TEXTS: Record<
  Side,
  { title: string; placeholder: string; field: string; choose: string; reading: string; release: string }
> = {
  local: {
    title: '本机文件',
    placeholder: '输入本机目录路径',
    field: '本机目录路径',
    choose: '选择文件夹',
    reading: '正在读取目录...',
    release: '松开以下载到当前本机目录',
  },
  remote: {
    title: '远程文件',
    placeholder: '输入远程目录路径',
    field: '远程目录路径',
    choose: '选择远程文件夹',
    reading: '正在读取远程目录...',
    release: '松开以上传到当前远程目录',
  },
};

function EntryIcon({ e }: { e: FileEntryView }) {
  const { kind, color } = entryIcon(e);
  const Icon = kind === 'folder' ? FolderIcon : kind === 'archive' ? FileArchive : kind === 'code' ? FileCode : File;
  return <Icon size={16} color={color} />;
}

// waiting: the path's place before there is a listing; disabled: no folder to show (no session);
// refused: why the session may not see this side's folders, shown in place of them;
// dropReady: a drop here has somewhere to go; systemDrag: desktop files are over the window.
export default function FilePane({
  side,
  folder,
  waiting,
  disabled: noSession,
  refused,
  dropReady,
  systemDrag,
  drag,
  onChoose,
}: {
  side: Side;
  folder: Folder;
  waiting: string;
  disabled: boolean;
  refused?: string;
  dropReady: boolean;
  systemDrag: boolean;
  drag: PaneDrag;
  onChoose: () => void;
}) {
  const t = TEXTS[side];
  const disabled = noSession || !!refused;
  const { listing, input, selection: sel, setSelection: setSel, loading, open } = folder;
  const entries = listing?.entries ?? [];
  const toggle = (path: string) => setSel((s) => (s.includes(path) ? s.filter((p) => p !== path) : [...s, path]));
  const all = entries.length > 0 && entries.every((e) => sel.includes(e.path));
  const some = sel.length > 0 && !all;
  const over = drag.over(side);
  const hintActive = dropReady && (systemDrag || over);
  const hint = over ? t.release : '系统文件拖入窗口以上传';
  const parent = listing?.parent ?? null;
  const activate = (e: FileEntryView) => {
    if (e.entryType === 'folder') void open(e.path);
    else toggle(e.path);
  };
  return (
    <div
      className={`remote-files-pane${over ? ' is-drag-over' : ''}`}
      data-pane={side}
      onPointerEnter={() => drag.enter(side)}
      onPointerLeave={() => drag.leave(side)}
      onPointerUp={() => drag.dropOn(side)}
    >
      <div className="remote-files-pane-header">
        <b>{t.title}</b>
        <span className="remote-files-path">{refused ? '-' : (listing?.path ?? waiting)}</span>
      </div>
      <div className="remote-files-toolbar">
        <Input
          size="small"
          value={input}
          disabled={disabled}
          placeholder={t.placeholder}
          aria-label={t.field}
          onChange={(e) => folder.setInput(e.target.value)}
          onPressEnter={() => void open(input.trim() || undefined)}
        />
        <Button size="small" disabled={disabled || input.trim() === ''} onClick={() => void open(input.trim())}>
          进入
        </Button>
        <Tooltip title={t.choose}>
          <Button size="small" disabled={disabled} onClick={onChoose}>
            选择
          </Button>
        </Tooltip>
        <Tooltip title="返回上级目录">
          <Button
            size="small"
            icon={<Undo2 size={14} />}
            aria-label="返回上级目录"
            disabled={disabled || !parent}
            onClick={() => parent && void open(parent)}
          />
        </Tooltip>
        <Tooltip title="刷新目录">
          <Button
            size="small"
            icon={<RefreshCw size={14} />}
            aria-label="刷新目录"
            loading={loading}
            disabled={disabled}
            onClick={() => void open(listing?.path)}
          />
        </Tooltip>
      </div>
      <div className="remote-files-selectall">
        <Checkbox
          checked={all}
          indeterminate={some}
          disabled={disabled || entries.length === 0}
          onChange={() => setSel(all ? [] : entries.map((e) => e.path))}
        >
          全选 {sel.length}/{entries.length}
        </Checkbox>
      </div>
      <div className="remote-files-list">
        {noSession ? (
          <div className="remote-files-empty">
            <div>暂未连接远程设备</div>
            <div>请先建立远程连接后再进行文件传输。</div>
          </div>
        ) : refused ? (
          <div className="remote-files-empty" role="status">
            {refused}
          </div>
        ) : loading && entries.length === 0 ? (
          <div className="remote-files-empty">{t.reading}</div>
        ) : entries.length === 0 ? (
          <div className="remote-files-empty">此目录为空</div>
        ) : (
          entries.map((e) => (
            <div
              key={e.path}
              role="button"
              tabIndex={0}
              className={`remote-files-entry${sel.includes(e.path) ? ' is-selected' : ''}`}
              title={e.entryType === 'folder' ? '打开文件夹' : '选择文件'}
              onPointerDown={(ev) => {
                if (ev.button === 0 && e.entryType === 'file') drag.start(side, e);
              }}
              onClick={() => {
                if (!drag.clickSuppressed()) activate(e);
              }}
              onKeyDown={(ev) => {
                if (ev.key === 'Enter' || ev.key === ' ') {
                  ev.preventDefault();
                  activate(e);
                }
              }}
            >
              <Checkbox
                checked={sel.includes(e.path)}
                onClick={(ev) => ev.stopPropagation()}
                onChange={() => toggle(e.path)}
              />
              <EntryIcon e={e} />
              <span className="remote-files-name">{e.name}</span>
              <span className="remote-files-size">{entrySizeText(e)}</span>
              <span className="remote-files-date">{dateText(e.modifiedAtMs)}</span>
            </div>
          ))
        )}
      </div>
      {hintActive && (
        <div className="remote-files-drop-hint">
          <div>{hint}</div>
        </div>
      )}
    </div>
  );
}
