import { useState } from 'react';
import { Alert, Button, Form, Input } from 'antd';
import { remoteServiceClient } from '../../client/commands';
import { errorMessage } from '../../client/errors';
import type { RemoteServiceConfigView, RemoteServiceStatus } from '../../client/types';
import { toast } from '../shared/toast';

// The fourth tab "远程服务": the rendezvous endpoints, which take effect at the next start.
export default function RelayPanel({
  config,
  status,
  onSaved,
}: {
  config: RemoteServiceConfigView | null;
  status: RemoteServiceStatus | null;
  onSaved: (s: RemoteServiceStatus) => void;
}) {
  const [saving, setSaving] = useState(false);
  const [form] = Form.useForm<{ controllerEndpoint: string; hostEndpoint: string }>();
  const save = async (values: { controllerEndpoint: string; hostEndpoint: string }) => {
    setSaving(true);
    try {
      onSaved(await remoteServiceClient.saveConfig(values));
      toast.success('远程服务配置已保存，重启应用后生效');
    } catch (e) {
      toast.error(errorMessage(e));
    } finally {
      setSaving(false);
    }
  };
  const ready = status?.controllerReady && status?.hostReady;
  return (
    <div className="remote-settings-relay">
      <p>
        配置自托管信令服务器与加密中继，适合私有化内网部署。当前生效的配置来源：
        <b>{config?.persisted ? ' 自定义配置' : ' 系统默认配置'}</b>
      </p>
      {status &&
        (ready ? (
          <Alert type="success" showIcon title="远程网络服务就绪：已支持 P2P 穿透与自托管中继双向连接。" />
        ) : (
          <Alert
            type="warning"
            showIcon
            title="远程网络尚未完整配置"
            description="请正确配置 Rendezvous 信令解析地址，保存后重启客户端生效。"
          />
        ))}
      {config && (
        <Form
          form={form}
          layout="vertical"
          initialValues={{ controllerEndpoint: config.controllerEndpoint, hostEndpoint: config.hostEndpoint }}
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
