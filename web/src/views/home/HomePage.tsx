import { useCallback, useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { Button, Input, Radio, type InputRef } from 'antd';
import { Monitor, Plus, Smartphone } from 'lucide-react';
import { favoriteDevicesClient, FAVORITES_CHANGED } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import { EVENTS } from '../../client/events';
import type { FavoriteDeviceSummary } from '../../client/types';
import AddFavoriteDialog from '../shared/AddFavoriteDialog';
import { formatDeviceCode, isPhonePlatform } from '../shared/deviceCode';
import { toast } from '../shared/toast';
import { useBridgeEvent } from '../shared/useBridgeEvent';
import { useServiceStatus } from '../frame/serviceStatus';
import HostCard from './HostCard';
import type { ConnectMode } from './sessionOpener';
import { useConnect } from './useConnect';

const ADD_TEXTS = {
  ids: { code: 'home-favorite-code', name: 'home-favorite-name', password: 'home-favorite-password' },
  passwordRequired: '请输入要保存的连接验证码',
  success: '已加入常用绑定设备',
  failurePrefix: '',
};

export default function HomePage() {
  const navigate = useNavigate();
  const service = useServiceStatus();
  const location = useLocation();
  const [code, setCode] = useState('');
  const [mode, setMode] = useState<ConnectMode>('control');
  const [favorites, setFavorites] = useState<FavoriteDeviceSummary[]>([]);
  const [adding, setAdding] = useState(false);
  // The partner's password is read from its field when connecting and never kept elsewhere.
  // The field keeps its text inside the kit as well, so it is emptied by a field of its own:
  // a new key.
  const passwordField = useRef<InputRef>(null);
  const [passwordFieldKey, setPasswordFieldKey] = useState(0);
  const emptyPasswordField = useCallback(() => setPasswordFieldKey((k) => k + 1), []);
  const gone = useRef(false);

  const loadFavorites = useCallback(() => {
    favoriteDevicesClient.list().then(
      (list) => !gone.current && setFavorites(list),
      (e) => !gone.current && toast.error(`加载常用设备失败：${errorMessage(e)}`),
    );
  }, []);

  const { connect, directConnect, openFavorite } = useConnect(code, setCode, mode, passwordField, emptyPasswordField);

  useEffect(() => {
    gone.current = false;
    loadFavorites();
    window.addEventListener(FAVORITES_CHANGED, loadFavorites);
    return () => {
      gone.current = true;
      window.removeEventListener(FAVORITES_CHANGED, loadFavorites);
    };
  }, [loadFavorites]);
  useBridgeEvent<{ message?: unknown } | null>(EVENTS.connectionFailed, (p) => {
    const text = p?.message;
    toast.error(`远程连接失败：${typeof text === 'string' ? text : ''}`);
  });

  // The devices and records pages hand over a code to connect to.
  const handedOver = useRef(false);
  useEffect(() => {
    const wanted = (location.state as { connectDeviceCode?: unknown } | null)?.connectDeviceCode;
    if (typeof wanted !== 'string' || handedOver.current) return;
    handedOver.current = true;
    navigate(location.pathname, { replace: true, state: null });
    void directConnect(wanted);
  }, [location, navigate, directConnect]);

  return (
    <div className="remote-home prototype-home">
      <HostCard />
      <section className="prototype-connect">
        <div className="prototype-section-head">
          <h2>远程协助他人</h2>
          <span
            className={`prototype-ready-label is-${service.tone}`}
            data-testid="service-label"
            title={service.detail ?? undefined}
          >
            {service.label}
          </span>
        </div>
        <div className="prototype-connect-row">
          <Input
            id="remote-code"
            inputMode="numeric"
            maxLength={11}
            aria-label="伙伴设备代码"
            placeholder="请输入伙伴设备代码"
            value={code}
            onChange={(e) => setCode(formatDeviceCode(e.target.value))}
            onPressEnter={() => void connect()}
          />
          <span className="prototype-connect-sep">-</span>
          <Input
            key={passwordFieldKey}
            ref={passwordField}
            type="password"
            maxLength={64}
            autoComplete="current-password"
            aria-label="访问验证码，可为空"
            placeholder="验证码（可为空）"
            onPressEnter={() => void connect()}
          />
          <Button type="primary" onClick={() => void connect()}>
            连接
          </Button>
        </div>
        <Radio.Group name="connect-mode" value={mode} onChange={(e) => setMode(e.target.value)}>
          <Radio value="control">远程控制</Radio>
          <Radio value="view">仅观看</Radio>
        </Radio.Group>
      </section>
      <section className="prototype-favorites">
        <div className="prototype-section-head">
          <h2>常用绑定设备</h2>
          <span className="prototype-hint">点击卡片即可快速连接</span>
          <span className="prototype-section-actions">
            <Button size="small" icon={<Plus size={13} />} onClick={() => setAdding(true)}>
              添加设备
            </Button>
            <Button size="small" type="link" onClick={() => navigate('/devices')}>
              查看全部{' '}
            </Button>
          </span>
        </div>
        {favorites.length === 0 ? (
          <div className="prototype-empty">暂无绑定设备</div>
        ) : (
          <div className="remote-favorite-grid">
            {favorites.slice(0, 4).map((f) => (
              <button
                type="button"
                key={f.deviceCode}
                className="remote-favorite-card"
                onClick={() => void openFavorite(f)}
              >
                {isPhonePlatform(f.platform) ? <Smartphone size={20} /> : <Monitor size={20} />}
                <span className="remote-favorite-name">{f.displayName}</span>
                <span className="remote-favorite-meta">
                  {formatDeviceCode(f.deviceCode)} · {f.hasSavedPassword ? '免密直连' : '需手动确认'}
                </span>
                <span className="remote-favorite-go">直连</span>
              </button>
            ))}
          </div>
        )}
      </section>
      <AddFavoriteDialog
        open={adding}
        initialCode={code}
        texts={ADD_TEXTS}
        onClose={() => setAdding(false)}
        onSaved={loadFavorites}
      />
    </div>
  );
}
