import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { Button, Empty, Input, Spin } from 'antd';
import { Lock, MonitorSmartphone, Monitor, PenLine, Plus, Search, Smartphone, Trash2 } from 'lucide-react';
import { favoriteDevicesClient, FAVORITES_CHANGED } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import type { FavoriteDeviceSummary } from '../../client/types';
import AddFavoriteDialog from '../shared/AddFavoriteDialog';
import DangerConfirm, { useConfirmation } from '../shared/DangerConfirm';
import { formatDeviceCode, isPhonePlatform } from '../shared/deviceCode';
import PageHeader from '../shared/PageHeader';
import { toast } from '../shared/toast';
import EditDeviceDialog from './EditDeviceDialog';

const ADD_TEXTS = {
  ids: { code: 'device-page-code', name: 'device-page-name', password: 'device-page-password' },
  passwordRequired: '请输入要保存的连接密码',
  success: '已加入常用受控设备',
  failurePrefix: '添加设备失败：',
};

export const deviceMatches = (d: FavoriteDeviceSummary, search: string) => {
  const needle = search.trim().toLowerCase();
  return needle === '' || [d.displayName, d.deviceCode, d.platform].join(' ').toLowerCase().includes(needle);
};

export default function DevicesPage() {
  const navigate = useNavigate();
  const [list, setList] = useState<FavoriteDeviceSummary[]>([]);
  const [loading, setLoading] = useState(true);
  const [search, setSearch] = useState('');
  const [adding, setAdding] = useState(false);
  const [editing, setEditing] = useState<FavoriteDeviceSummary | null>(null);
  const gone = useRef(false);

  const load = useCallback(() => {
    setLoading(true);
    favoriteDevicesClient
      .list()
      .then(
        (l) => !gone.current && setList(l),
        (e) => !gone.current && toast.error(`加载受控设备失败：${errorMessage(e)}`),
      )
      .finally(() => !gone.current && setLoading(false));
  }, []);

  useEffect(() => {
    gone.current = false;
    load();
    window.addEventListener(FAVORITES_CHANGED, load);
    return () => {
      gone.current = true;
      window.removeEventListener(FAVORITES_CHANGED, load);
    };
  }, [load]);

  const deleting = useConfirmation(async (d: FavoriteDeviceSummary) => {
    await favoriteDevicesClient.remove(d.deviceCode);
    toast.success(`已删除设备「${d.displayName}」`);
    load();
  }, '删除设备失败：');

  const shown = list.filter((d) => deviceMatches(d, search));
  return (
    <div className="remote-devices-page">
      <PageHeader
        className="remote-devices-header"
        icon={<MonitorSmartphone size={22} />}
        title="设备列表"
        description={<>管理已绑定的受控终端与固定免密连接凭据 · 共 {list.length} 台设备</>}
      >
        <Input
          allowClear
          prefix={<Search size={14} />}
          placeholder="搜索设备名称、代码、操作系统..."
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          className="remote-devices-search"
        />
        <Button type="primary" icon={<Plus size={14} />} onClick={() => setAdding(true)}>
          添加受控设备
        </Button>
      </PageHeader>
      {loading ? (
        <div className="remote-devices-loading">
          <Spin size="large" /> 正在加载设备列表...
        </div>
      ) : shown.length === 0 ? (
        search.trim() !== '' ? (
          <Empty description="未找到匹配的受控设备" />
        ) : (
          <Empty description="暂无已绑定的受控设备">
            <Button type="primary" onClick={() => setAdding(true)}>
              添加第一台受控设备
            </Button>
          </Empty>
        )
      ) : (
        <div className="remote-devices-grid">
          {shown.map((d) => {
            const phone = isPhonePlatform(d.platform);
            return (
              <div className="remote-device-card" key={d.deviceCode} data-code={d.deviceCode}>
                <div className="remote-device-main">
                  <span className={`remote-device-icon${phone ? ' is-phone' : ''}`}>
                    {phone ? <Smartphone size={20} /> : <Monitor size={20} />}
                  </span>
                  <div className="remote-device-texts">
                    <b title={d.displayName}>{d.displayName}</b>
                    <span>
                      {formatDeviceCode(d.deviceCode)} · {d.platform}
                    </span>
                  </div>
                  <div className="remote-device-actions">
                    <Button
                      size="small"
                      danger
                      icon={<Trash2 size={13} />}
                      title="删除设备"
                      onClick={() => deleting.ask(d)}
                    >
                      删除
                    </Button>
                    <Button
                      size="small"
                      icon={<PenLine size={13} />}
                      title="修改设备与密码"
                      onClick={() => setEditing(d)}
                    >
                      修改
                    </Button>
                    <Button
                      size="small"
                      type="primary"
                      onClick={() => navigate('/', { state: { connectDeviceCode: d.deviceCode } })}
                    >
                      直连
                    </Button>
                  </div>
                </div>
                <div className="remote-device-foot">
                  <button
                    type="button"
                    className="remote-device-credential"
                    title="编辑设备连接密码"
                    onClick={() => setEditing(d)}
                  >
                    <Lock size={13} />
                    {d.hasSavedPassword ? (
                      <>
                        <span>免密密码已保存</span>
                        <span>点击修改</span>
                      </>
                    ) : (
                      <>
                        <span>未保存密码</span>
                        <span>去设置</span>
                      </>
                    )}
                  </button>
                  <span className="remote-device-status">状态：就绪</span>
                </div>
              </div>
            );
          })}
        </div>
      )}
      <AddFavoriteDialog
        open={adding}
        initialCode=""
        texts={ADD_TEXTS}
        onClose={() => setAdding(false)}
        onSaved={load}
      />
      <EditDeviceDialog device={editing} onClose={() => setEditing(null)} onSaved={load} onDelete={deleting.ask} />
      <DangerConfirm
        confirmation={deleting}
        title="删除受控设备确认"
        confirmText="确认删除"
        warning="删除后该设备会从已绑定列表及首页常用卡片中移除，同时清除本地保存的免密连接密码。"
      >
        {deleting.target && (
          <p>
            确定要从设备列表中删除
            <b>
              【{deleting.target.displayName} ({formatDeviceCode(deleting.target.deviceCode)})】
            </b>
            吗？
          </p>
        )}
      </DangerConfirm>
    </div>
  );
}
