import { useEffect, useState } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { Files, History, MonitorSmartphone, RadioTower, SlidersHorizontal } from 'lucide-react';
import { favoriteDevicesClient, FAVORITES_CHANGED } from '../../client/commands';
import { useThemeStore } from '../../stores/pageStores';
import { useUpdateStore } from '../../stores/updateStore';
import { useServiceStatus } from './serviceStatus';

export const NAV_ITEMS = [
  { path: '/', label: '远程控制', Icon: RadioTower },
  { path: '/devices', label: '设备列表', Icon: MonitorSmartphone },
  { path: '/records', label: '会话记录', Icon: History },
  { path: '/files', label: '文件中心', Icon: Files },
  { path: '/settings', label: '高级设置', Icon: SlidersHorizontal },
] as const;

// "/" only on exactly "/"; every other item on any path that begins with its own.
export const isActivePath = (item: string, current: string) =>
  item === '/' ? current === '/' : current.startsWith(item);

export default function Sidebar() {
  const location = useLocation();
  const navigate = useNavigate();
  const version = useUpdateStore((s) => s.currentVersion);
  const collapsed = useThemeStore((s) => s.sidebarCollapsed);
  const [favorites, setFavorites] = useState<number | null>(null);
  const service = useServiceStatus();

  useEffect(() => {
    let gone = false;
    let latest = 0;
    const read = () => {
      const mine = ++latest;
      favoriteDevicesClient.list().then(
        (list) => !gone && mine === latest && setFavorites(Array.isArray(list) ? list.length : null),
        () => !gone && mine === latest && setFavorites(null),
      );
    };
    read();
    window.addEventListener(FAVORITES_CHANGED, read);
    return () => {
      gone = true;
      window.removeEventListener(FAVORITES_CHANGED, read);
    };
  }, [location.pathname]);

  return (
    <aside className="remote-sidebar">
      <div className="remote-sidebar-top">
        <span className="remote-version-tag">V{version}</span>
        <button
          type="button"
          className="remote-user-block"
          title="查看用户与设置"
          onClick={() => navigate('/settings')}
        >
          <span className="remote-avatar">C</span>
          {!collapsed && <span className="remote-user-name">本机用户</span>}
        </button>
      </div>
      <nav className="remote-nav">
        {NAV_ITEMS.map(({ path, label, Icon }) => {
          const active = isActivePath(path, location.pathname);
          return (
            <button
              type="button"
              key={path}
              className={`remote-nav-item${active ? ' active' : ''}`}
              aria-current={active ? 'page' : undefined}
              title={collapsed ? label : undefined}
              onClick={() => navigate(path)}
            >
              <Icon size={17} />
              {!collapsed && <span className="remote-nav-label">{label}</span>}
              {path === '/devices' && favorites !== null && (
                <span className="remote-nav-badge" data-testid="favorites-badge">
                  {favorites}
                </span>
              )}
            </button>
          );
        })}
      </nav>
      <button
        type="button"
        className="remote-sidebar-footer"
        data-testid="service-footer"
        title={service.detail ? `网络服务状态：${service.detail}` : '网络服务状态'}
      >
        <img src="/remote-icon.svg" alt="" width={34} height={34} />
        {!collapsed && (
          <span>
            <b>
              Cor<span className="remote-accent-text">vane</span>
            </b>
            <span className="remote-sidebar-status">
              <span className={`remote-status-dot is-${service.tone}`} /> {service.footer}
            </span>
          </span>
        )}
      </button>
    </aside>
  );
}
