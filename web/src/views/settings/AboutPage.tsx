import { updaterClient } from '../../client/updater';
import { CommunityCard, WebsiteCard } from './AboutCards';

const NOTICE: [string, string][] = [
  ['一、软件性质', 'Corvane 是一款点对点远程桌面工具，用于远程查看、远程控制与设备协助。'],
  ['二、商标声明', '“Corvane”名称与标识归开发者所有，未经许可不得用于其他产品或服务。'],
  ['三、用户责任', '使用者须在取得设备所有人授权的前提下使用本软件，并对自己的操作行为负责。'],
  ['四、授权说明', '首次使用前须同意《用户服务协议》与《隐私保护政策》，授权状态可随时在设置中撤销。'],
  ['五、数据与隐私', '会话记录与常用设备保存在本机；远程画面与输入只在两台设备之间实时传输，不被录制。'],
  ['六、免责声明', '因泄露设备代码或密码、网络与系统故障造成的损失，开发者不承担责任。'],
  ['七、生效与终止', '本声明自您使用本软件起生效；卸载本软件并删除本机数据即终止。'],
  ['八、联系方式', '如有疑问，请通过关于页面列出的社区渠道联系开发者。'],
];

// The standalone about page (route "about"): no navigation control leads here.
export default function AboutPage() {
  const version = updaterClient.getConfiguredVersion();
  return (
    <div className="remote-about-page">
      <h1>关于 Corvane</h1>
      <p>版本 v{version} · 免费、开源、跨平台远程协助工具</p>
      <div className="remote-about-cards">
        <CommunityCard />
        <WebsiteCard version={version} />
      </div>
      <div className="remote-about-card remote-about-legal">
        <h3>法律声明</h3>
        {NOTICE.map(([title, text]) => (
          <section key={title}>
            <h4>{title}</h4>
            <p>{text}</p>
          </section>
        ))}
      </div>
    </div>
  );
}
