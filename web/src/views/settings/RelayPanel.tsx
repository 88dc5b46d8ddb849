import { useState } from 'react';
import { Alert, Button, Form, Input } from 'antd';
import { remoteServiceClient } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import type { RemoteServiceConfigView, RemoteServiceStatus } from '../../client/types';
import { useListenerStatus } from '../frame/serviceStatus';
import { toast } from '../shared/toast';

export interface Endpoints {
  controllerEndpoint: string;
  hostEndpoint: string;
}

// What the tab says of the service: ready only while this machine's listener really listens
// (what the title bar shows as good) and the controller endpoint names a service; otherwise
// what the listener found, or what is missing from the configuration.
export function relayReadiness(
  listener: ReturnType<typeof useListenerStatus>,
  status: RemoteServiceStatus | null,
): { type: 'success' | 'info' | 'warning'; title: string; description?: string } {
  const controllerOk = status === null || (status.controllerEndpointConfigured && status.controllerReady);
  const state = listener.status?.state ?? 'connecting';
  if (listener.texts.tone === 'ok' && controllerOk)
    return { type: 'success', title: '远程网络服务就绪：已支持 P2P 穿透与自托管中继双向连接。' };
  if (state === 'unconfigured' || listener.texts.tone === 'ok')
    return {
      type: 'warning',
      title: '远程网络尚未完整配置',
      description:
        state === 'unconfigured'
          ? (listener.texts.detail ?? undefined)
          : `请正确配置 Rendezvous 信令解析地址，保存后立即生效。${status?.issues.join('；') ?? ''}`,
    };
  return {
    type: state === 'connecting' ? 'info' : 'warning',
    title: `远程网络服务未就绪：${listener.texts.chip}`,
    description: listener.texts.detail ?? undefined,
  };
}

// The fourth tab "远程服务": the rendezvous endpoints, in force as soon as they are saved. What
// the person types is kept by the page (`draft`), so that "保存所有设置" saves it too.
export default function RelayPanel({
  config,
  status,
  draft,
  onDraft,
  onSaved,
}: {
  config: RemoteServiceConfigView | null;
  status: RemoteServiceStatus | null;
  draft: Endpoints | null;
  onDraft: (d: Endpoints) => void;
  onSaved: (s: RemoteServiceStatus) => void;
}) {
  const [saving, setSaving] = useState(false);
  const [form] = Form.useForm<Endpoints>();
  const listener = useListenerStatus();
  const save = async (values: Endpoints) => {
    setSaving(true);
    try {
      onSaved(await remoteServiceClient.saveConfig(values));
      toast.success('远程服务配置已保存并已生效');
    } catch (e) {
      toast.error(errorMessage(e));
    } finally {
      setSaving(false);
    }
  };
  const readiness = relayReadiness(listener, status);
  return (
    <div className="remote-settings-relay">
      <p>
        配置自托管信令服务器与加密中继，适合私有化内网部署。当前生效的配置来源：
        <b>{config?.persisted ? ' 自定义配置' : ' 系统默认配置'}</b>
      </p>
      <Alert type={readiness.type} showIcon title={readiness.title} description={readiness.description} />
      {config && (
        <Form
          form={form}
          layout="vertical"
          initialValues={draft ?? { controllerEndpoint: config.controllerEndpoint, hostEndpoint: config.hostEndpoint }}
          onValuesChange={(_, all) => onDraft(all)}
          onFinish={(v) => void save(v)}
        >
          <Form.Item
            name="controllerEndpoint"
            label="Controller rendezvous 地址"
            rules={[{ required: true, message: '请输入 Controller rendezvous 地址' }]}
            extra="控制端用于解析受控端网络候选的信令接口"
          >
            <Input maxLength={2048} placeholder="https://rendezvous.internal/v1/rendezvous/resolve" />
          </Form.Item>
          <Form.Item
            name="hostEndpoint"
            label="Host rendezvous 地址"
            rules={[{ required: true, message: '请输入 Host rendezvous 地址' }]}
            extra="受控端向服务汇报自身候选地址与在线状态的接口"
          >
            <Input maxLength={2048} placeholder="https://rendezvous.internal/v1/rendezvous/host/listen" />
          </Form.Item>
          <Button type="primary" htmlType="submit" loading={saving}>
            保存并校验
          </Button>
        </Form>
      )}
    </div>
  );
}
