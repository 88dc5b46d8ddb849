import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { Button, Checkbox, Empty, Input, Spin } from 'antd';
import { ArrowDownLeft, ArrowUpRight, Download, KeyRound, Monitor, Search, Smartphone, Trash2 } from 'lucide-react';
import { favoriteDevicesClient, FAVORITES_CHANGED, remoteSessionClient } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import type { RemoteSessionRecord } from '../../client/types';
import BusyDialog from '../shared/BusyDialog';
import DangerConfirm, { useConfirmation } from '../shared/DangerConfirm';
import { downloadTextFile } from '../shared/download';
import { groupedCode, isPhonePlatform } from '../shared/deviceCode';
import PageHeader from '../shared/PageHeader';
import { toast } from '../shared/toast';
import {
  directionText,
  durationText,
  favoriteIndex,
  isFailedResult,
  modeText,
  recordDigits,
  recordDisplayName,
  recordMatches,
  recordsCsv,
  recordsFileName,
  resultText,
  startTimeText,
  type FavoriteIndex,
} from './recordTexts';

function SaveFavoriteDialog({
  record,
  favorites,
  onClose,
}: {
  record: RemoteSessionRecord | null;
  favorites: FavoriteIndex;
  onClose: () => void;
}) {
  const [name, setName] = useState('');
  const [password, setPassword] = useState('');
  const [save, setSave] = useState(false);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (!record) return;
    setName(recordDisplayName(record, favorites));
    setPassword('');
    setSave(false);
  }, [record]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!record) return null;
  const submit = async () => {
    const digits = recordDigits(record);
    if (digits.length !== 9) return toast.warning('该会话未记录有效设备码，无法存为常用设备');
    if (name.trim() === '') return toast.warning('请输入设备备注名');
    if (save && password.trim() === '') return toast.warning('请输入要保存的连接密码');
    setBusy(true);
    try {
      await favoriteDevicesClient.add({
        deviceCode: digits,
        displayName: name.trim(),
        platform: record.platform,
        accessPassword: password,
        savePassword: save,
      });
      onClose();
      toast.success('已加入常用受控设备');
    } catch (e) {
      toast.error(`保存常用设备失败：${errorMessage(e)}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <BusyDialog
      open
      width={430}
      className="remote-favorite-modal"
      icon={<KeyRound size={15} />}
      title="保存到常用绑定设备"
      okText="保存并加入常用设备"
      busy={busy}
      onOk={() => void submit()}
      onCancel={onClose}
    >
      <label className="remote-field">
        <span>设备识别代码（ID）</span>
        <Input readOnly value={groupedCode(record.deviceCode)} />
      </label>
      <label className="remote-field">
        <span>设备自定义备注名</span>
        <Input
          id="record-favorite-name"
          maxLength={64}
          placeholder="例如 办公室工作站"
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
      </label>
      <label className="remote-field">
        <span>连接密码（可选）</span>
        <Input.Password
          id="record-favorite-password"
          maxLength={64}
          autoComplete="off"
          placeholder="不填写则每次由对方手动确认"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
      </label>
      <Checkbox checked={save} onChange={(e) => setSave(e.target.checked)}>
        保存连接密码，下次直连时自动使用
      </Checkbox>
      <p className="remote-modal-note">
        连接密码会加密保存在本机；设备信息保存在本机数据库。二者都不会上传到远程服务器。
      </p>
    </BusyDialog>
  );
}

export default function RecordsPage() {
  const navigate = useNavigate();
  const [records, setRecords] = useState<RemoteSessionRecord[]>([]);
  const [loading, setLoading] = useState(true);
  const [favorites, setFavorites] = useState<FavoriteIndex>(new Map());
  const [search, setSearch] = useState('');
  const [saving, setSaving] = useState<RemoteSessionRecord | null>(null);
  const gone = useRef(false);

  const loadFavorites = useCallback(() => {
    favoriteDevicesClient.list().then(
      (l) => !gone.current && setFavorites(favoriteIndex(l)),
      (e) => !gone.current && toast.error(`加载常用设备失败：${errorMessage(e)}`),
    );
  }, []);

  useEffect(() => {
    gone.current = false;
    remoteSessionClient
      .listRecords()
      .then(
        (r) => !gone.current && setRecords(r),
        (e) => !gone.current && toast.error(`加载会话记录失败：${errorMessage(e)}`),
      )
      .finally(() => !gone.current && setLoading(false));
    loadFavorites();
    window.addEventListener(FAVORITES_CHANGED, loadFavorites);
    return () => {
      gone.current = true;
      window.removeEventListener(FAVORITES_CHANGED, loadFavorites);
    };
  }, [loadFavorites]);

  const shown = records.filter((r) => recordMatches(r, favorites, search));
  const searching = search.trim() !== '';

  const exportCsv = () => {
    if (shown.length === 0) return toast.info('暂无可导出的会话记录');
    const now = new Date();
    downloadTextFile(recordsFileName(now), recordsCsv(shown, favorites, now), 'text/csv;charset=utf-8');
  };
  const reconnect = (r: RemoteSessionRecord) => {
    const digits = recordDigits(r);
    if (digits.length !== 9) return toast.warning('该会话未记录有效设备码，无法直接重连');
    navigate('/', { state: { connectDeviceCode: digits } });
  };
  const deleting = useConfirmation(async (target: RemoteSessionRecord) => {
    await remoteSessionClient.deleteRecords([target.id]);
    setRecords((list) => list.filter((r) => r.id !== target.id));
    toast.success('已删除该条会话记录');
  }, '删除会话记录失败：');
  const clearing = useConfirmation<true>(async () => {
    await remoteSessionClient.deleteRecords(records.map((r) => r.id));
    setRecords([]);
    toast.success('已清空全部会话记录');
  }, '清空会话记录失败：');

  const now = new Date();
  return (
    <div className="remote-records-page">
      <PageHeader className="remote-records-header" title="会话记录">
        <Input
          allowClear
          prefix={<Search size={14} />}
          placeholder="搜索设备名称、识别码、操作系统..."
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          className="remote-records-search"
        />
        <Button icon={<Download size={14} />} disabled={shown.length === 0} onClick={exportCsv}>
          导出记录
        </Button>
        {records.length > 0 && (
          <Button danger icon={<Trash2 size={14} />} onClick={() => clearing.ask(true)}>
            清空
          </Button>
        )}
      </PageHeader>
      {loading ? (
        <div className="remote-records-loading">
          <Spin /> 正在加载会话记录...
        </div>
      ) : shown.length === 0 ? (
        <Empty description={searching ? '未找到匹配的会话记录' : '暂无会话历史记录'} />
      ) : (
        <div className="remote-records-list">
          {shown.map((r) => {
            const digits = recordDigits(r);
            const saved = digits.length === 9 && favorites.has(digits);
            const name = recordDisplayName(r, favorites);
            const controller = r.role === 'controller';
            return (
              <div className="remote-record-card" key={r.id} data-record-id={r.id}>
                <span className={`remote-record-icon ${controller ? 'is-controller' : 'is-host'}`}>
                  {isPhonePlatform(r.platform) ? <Smartphone size={18} /> : <Monitor size={18} />}
                </span>
                <div className="remote-record-texts">
                  <div className="remote-record-title">
                    <b title={name}>{name}</b>
                    <span className="remote-record-role">
                      {controller ? <ArrowUpRight size={12} /> : <ArrowDownLeft size={12} />}
                      {directionText(r.role)}
                    </span>
                    <span className={`remote-record-result${isFailedResult(r.result) ? ' is-failed' : ''}`}>
                      {resultText(r.result)}
                    </span>
                  </div>
                  <div className="remote-record-meta">
                    {[
                      groupedCode(r.deviceCode),
                      r.platform,
                      modeText(r.mode),
                      `时长 ${durationText(r.durationMs)}`,
                    ].join(' · ')}
                  </div>
                </div>
                <div className="remote-record-actions">
                  <span className="remote-record-time">{startTimeText(r.startedAtMs, now)}</span>
                  <Button size="small" type="primary" disabled={digits.length !== 9} onClick={() => reconnect(r)}>
                    重连
                  </Button>
                  <Button size="small" disabled={digits.length !== 9 || saved} onClick={() => setSaving(r)}>
                    {saved ? '已存常用' : '存常用'}
                  </Button>
                  <Button
                    size="small"
                    danger
                    icon={<Trash2 size={13} />}
                    loading={deleting.busy && deleting.target?.id === r.id}
                    onClick={() => deleting.ask(r)}
                  >
                    删除
                  </Button>
                </div>
              </div>
            );
          })}
        </div>
      )}
      <p className="remote-records-note">会话记录保存在本机 SQLite，不包含连接密码、授权密钥或远程桌面屏幕内容。</p>
      <SaveFavoriteDialog record={saving} favorites={favorites} onClose={() => setSaving(null)} />
      <DangerConfirm
        confirmation={deleting}
        title="删除会话记录确认"
        confirmText="确认删除"
        warning="删除后该会话历史将从本机 SQLite 数据库中永久移除，不可恢复。"
      >
        {deleting.target && (
          <p>
            确定要从历史记录中删除与 <b>「{recordDisplayName(deleting.target, favorites)}」</b> 的这条会话记录吗？
          </p>
        )}
      </DangerConfirm>
      <DangerConfirm
        confirmation={clearing}
        title="清空全部会话记录"
        confirmText="确认清空"
        warning="清空后所有会话历史将从本机 SQLite 数据库中永久移除，不可恢复。"
      >
        <p>
          确定要清空本机全部 <b>{records.length}</b> 条会话历史记录吗？
        </p>
      </DangerConfirm>
    </div>
  );
}
