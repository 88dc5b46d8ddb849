import { Button } from 'antd';
import { Clock3, Copy, ExternalLink, RefreshCw } from 'lucide-react';
import { writeClipboardText } from '../../client/clipboard';
import { errorMessage } from '../../client/errors';
import { openUrl } from '../../client/opener';
import { toast } from '../shared/toast';
import { ABOUT, CONTACTS, osBadge } from './aboutConfig';

export function AboutBanner({
  version,
  os,
  arch,
  checking,
  canCheck,
  onCheck,
}: {
  version: string;
  os?: string;
  arch?: string;
  checking: boolean;
  canCheck: boolean;
  onCheck: () => void;
}) {
  return (
    <div className="remote-about-banner">
      <span className="remote-about-logo">
        <Clock3 size={28} />
      </span>
      <div className="remote-about-texts">
        <span className="remote-about-category">REMOTE DESKTOP TOOL</span>
        <h2>
          Corvane <span className="remote-about-version">版本 v{version}</span>{' '}
          <span className="remote-about-badge" data-testid="os-badge">
            {osBadge(os, arch)}
          </span>
        </h2>
        <p>免费、开源、跨平台远程协助工具</p>
      </div>
      <Button
        type="primary"
        icon={<RefreshCw size={14} className={checking ? 'spin' : undefined} />}
        loading={checking}
        disabled={!canCheck}
        onClick={onCheck}
      >
        检查更新
      </Button>
    </div>
  );
}

const copyContact = (name: string, value: string) =>
  writeClipboardText(value).then(
    () => toast.success(`${name}已复制`),
    () => toast.error(`复制${name}失败，请手动选择`),
  );

export function CommunityCard() {
  return (
    <div className="remote-about-card">
      <h3>作者 &amp; 社区</h3>
      {ABOUT.author.trim() !== '' && (
        <div className="remote-about-row">
          <span>作者</span>
          <b>{ABOUT.author}</b>
        </div>
      )}
      {CONTACTS.length > 0 && (
        <>
          <div className="remote-about-row">
            <span>Bug 反馈</span>
            <span>使用 QQ 群反馈问题、交流新功能</span>
          </div>
          <div className="remote-about-contacts">
            {CONTACTS.map((c) => (
              <div
                key={c.key}
                className="remote-about-contact"
                role="button"
                tabIndex={0}
                onClick={() => void copyContact(c.name, c.value)}
              >
                <span>{c.label}</span>
                <b>{c.value}</b>
                <button
                  type="button"
                  className="remote-icon-button"
                  aria-label={`复制${c.name}`}
                  onClick={(e) => {
                    e.stopPropagation();
                    void copyContact(c.name, c.value);
                  }}
                >
                  <Copy size={13} />
                </button>
              </div>
            ))}
          </div>
          <p className="remote-about-tip">添加 QQ 或微信时请备注「来自 Corvane」</p>
        </>
      )}
    </div>
  );
}

const open = (url: string) => openUrl(url).catch((e) => toast.error(errorMessage(e)));

export function WebsiteCard({ version }: { version: string }) {
  return (
    <div className="remote-about-card is-narrow">
      <h3>官网与下载</h3>
      <div className="remote-about-boxes">
        <div>
          <span>发布者</span>
          <b>Quessa</b>
        </div>
        <div>
          <span>当前版本</span>
          <b>v{version}</b>
        </div>
      </div>
      <div className="remote-about-links">
        {ABOUT.website && (
          <Button
            icon={<ExternalLink size={13} />}
            title={`在系统默认浏览器中访问官网（${ABOUT.website}）`}
            onClick={() => void open(ABOUT.website)}
          >
            官网
          </Button>
        )}
        {ABOUT.download && (
          <Button
            icon={<ExternalLink size={13} />}
            title={`在系统默认浏览器中下载最新安装包（${ABOUT.download}）`}
            onClick={() => void open(ABOUT.download)}
          >
            下载
          </Button>
        )}
      </div>
      <p>Corvane 面向个人和团队提供免费的远程查看、远程控制与设备协助能力。</p>
    </div>
  );
}
