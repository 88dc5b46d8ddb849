import { useEffect, useState } from 'react';
import { Alert, Modal, Tabs } from 'antd';
import { AlertTriangle, FileText } from 'lucide-react';
import { LEGAL_DOCUMENTS, LEGAL_TABS, type LegalKey } from './legalDocuments';

function DocumentBody({ doc }: { doc: LegalKey }) {
  const d = LEGAL_DOCUMENTS[doc];
  return (
    <div className="remote-authorization-legal-doc">
      {d.sections.map((s) => (
        <section key={s.title}>
          <h4>{s.title}</h4>
          <p>{s.text}</p>
          {d.bullets && d.bulletsAfter && s.title.includes(d.bulletsAfter) && (
            <ul>
              {d.bullets.map((b) => (
                <li key={b}>{b}</li>
              ))}
            </ul>
          )}
        </section>
      ))}
      {doc === 'fraud' && (
        <Alert
          type="error"
          showIcon
          title="请牢记：任何要求您开启远程控制并进行转账、输入验证码的陌生来电，都应立即拒绝。"
        />
      )}
      <p className="remote-authorization-legal-note">
        <AlertTriangle size={13} /> 授权状态仅保存在本机，您可以随时在设置中撤销。
      </p>
    </div>
  );
}

// The four documents in tabs; opens on the asked document each time.
export default function LegalCenter({
  open,
  doc,
  onClose,
}: {
  open: boolean;
  doc: LegalKey | null;
  onClose: () => void;
}) {
  const [active, setActive] = useState<LegalKey>(doc ?? 'terms');
  useEffect(() => {
    if (open && doc) setActive(doc);
  }, [open, doc]);
  return (
    <Modal
      open={open}
      width={680}
      footer={null}
      destroyOnHidden
      onCancel={onClose}
      className="remote-authorization-legal-modal"
      title={
        <span className="remote-authorization-legal-title">
          <FileText size={16} /> 法律条款与安全合规中心
        </span>
      }
    >
      <Tabs
        activeKey={active}
        onChange={(k) => setActive(k as LegalKey)}
        items={LEGAL_TABS.map((t) => ({
          key: t.key,
          label: <span className={t.key === 'fraud' ? 'remote-authorization-tab-warning' : undefined}>{t.label}</span>,
          children: <DocumentBody doc={t.key} />,
        }))}
      />
    </Modal>
  );
}
