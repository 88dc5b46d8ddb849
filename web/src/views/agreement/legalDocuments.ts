// The four legal documents of the legal centre and the agreement page.

export type LegalKey = 'terms' | 'privacy' | 'fraud' | 'disclaimer';

export interface LegalDocument {
  title: string;
  sections: { title: string; text: string }[];
  bullets?: string[];
  // The bullet list follows the section whose title contains this text.
  bulletsAfter?: string;
}

export const LEGAL_TABS: { key: LegalKey; label: string }[] = [
  { key: 'terms', label: '用户服务协议' },
  { key: 'privacy', label: '隐私保护政策' },
  { key: 'fraud', label: '防诈安全指引' },
  { key: 'disclaimer', label: '法律免责声明' },
];

export const LEGAL_DOCUMENTS: Record<LegalKey, LegalDocument> = {
  terms: {
    title: '用户服务协议',
    sections: [
      {
        title: '一、服务条款的确认与接纳',
        text: 'Corvane 是由 Quessa 开发的点对点远程桌面控制客户端，用于在两台设备之间查看屏幕、远程操作与传输文件。您安装、启动或使用本软件，即表示您已阅读、理解并同意接受本协议的全部条款；如您不同意，请立即停止使用并卸载本软件。',
      },
      {
        title: '二、合法使用承诺与红线规定',
        text: '您承诺仅在取得设备合法所有人或管理者明确授权的前提下连接与控制该设备，并遵守所在地的法律法规。以下行为被严格禁止：',
      },
      {
        title: '三、知识产权与中立性声明',
        text: '本软件的代码、界面与标识的相关权利归开发者所有。本软件是中立的技术工具，其用途由使用者决定；使用者违反法律或本协议造成的后果，由使用者自行承担。',
      },
    ],
    bullets: [
      '未经对方知情同意，控制他人计算机或获取其屏幕画面；',
      '利用本软件植入后门、传播恶意脚本、勒索软件或木马程序；',
      '冒充公检法机关、电商客服或银行工作人员实施电信网络诈骗。',
    ],
    bulletsAfter: '合法使用',
  },
  privacy: {
    title: '隐私保护政策',
    sections: [
      {
        title: '一、我们收集的信息类型（最小必要原则）',
        text: '我们只处理提供远程连接所必需的最少信息，具体包括：',
      },
      {
        title: '二、远程画面与桌面数据不留存承诺',
        text: '远程会话中的屏幕画面、音频与键盘鼠标输入仅在两台设备之间实时传输，服务不会录制、存储或转存这些数据流。',
      },
      {
        title: '三、用户权利保障',
        text: '您可以随时在“高级设置”中撤销对本协议与隐私政策的授权，也可以在“会话记录”中清空本机保存的连接历史。',
      },
    ],
    bullets: [
      '网络元数据：仅在建立连接的握手阶段用于信令交换；',
      '硬件标识：显卡型号、系统版本与显示分辨率，仅用于选择解码方式；',
      '本地记录：常用设备备注名与连接历史保存在本机 SQLite 数据库中，不会上传。',
    ],
    bulletsAfter: '收集的信息',
  },
  fraud: {
    title: '防诈安全指引',
    sections: [
      {
        title: '严正警示：谨防冒充客服与公检法电信网络诈骗！',
        text: '真正的客服人员与公检法机关绝不会要求您开启远程控制，也不会索要银行卡密码、短信验证码或转账。',
      },
      {
        title: '一、四大高发诈骗套路识别',
        text: '常见话术包括：“您的快递丢失需要理赔”“您的账户涉嫌洗钱需要配合调查”“您的贷款或征信需要修复”“退款需要您共享屏幕操作”。凡是以此为由要求远程控制的，都是诈骗。',
      },
      {
        title: '二、被控安全黄金防范守则',
        text: '不向陌生人透露设备代码与访问密码；发现对方在操作网银、支付软件或索要验证码时，立即点击客户端的“断开连接”按钮并挂断电话，必要时拨打 110 报警。',
      },
    ],
  },
  disclaimer: {
    title: '法律免责声明',
    sections: [
      {
        title: '一、免责范围界定',
        text: '因您主动泄露或交给他人设备代码、访问密码而造成的损失，以及您违反法律或本协议使用本软件产生的后果，开发者不承担责任。',
      },
      {
        title: '二、服务可用性',
        text: '因网络故障、系统异常、第三方服务中断或不可抗力导致连接中断或无法使用的，开发者不承担责任，但会尽力恢复服务。',
      },
      {
        title: '三、争议管辖',
        text: '本协议的订立、履行与解释适用中华人民共和国法律；因本协议产生的争议，双方应友好协商解决。',
      },
    ],
  },
};
