// The about card's build settings: an empty value hides its item.
export const ABOUT = __VELMAR_ABOUT__;

export const CONTACTS = [
  { key: 'qqGroup', label: 'QQ 交流群', name: 'QQ 交流群号', value: ABOUT.qqGroup },
  { key: 'qq', label: 'QQ 号', name: 'QQ 号', value: ABOUT.qq },
  { key: 'wechat', label: '微信号', name: '微信号', value: ABOUT.wechat },
].filter((c) => c.value.trim() !== '');

// Without system information (it could not be read) the badge names this build's platform.
export const osBadge = (os?: string, arch?: string) => `${os || 'linux'} ${arch || 'x86_64'} · 免费版`;
