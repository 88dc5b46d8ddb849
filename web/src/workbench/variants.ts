// The workbench's candidate icons: our own artwork, drawn from a few shape families on a
// 128 x 128 view box.
export type Category = 'brand' | 'feature' | 'status';
export interface Variant {
  id: string;
  name: string;
  style: string;
  category: Category;
  svg: string;
}

const PALETTES = [
  ['#0f766e', '#5bd0c2'],
  ['#1d4ed8', '#60a5fa'],
  ['#7c3aed', '#c4b5fd'],
  ['#b45309', '#fcd34d'],
  ['#be123c', '#fda4af'],
  ['#047857', '#6ee7b7'],
  ['#334155', '#94a3b8'],
];

function frame(i: number, body: string, light = false): string {
  const [deep, soft] = PALETTES[i % PALETTES.length];
  const bg = light ? '#f8fafc' : deep;
  const fg = light ? deep : '#ffffff';
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 128 128" width="128" height="128">` +
    `<rect x="8" y="8" width="112" height="112" rx="28" fill="${bg}"/>` +
    body.replaceAll('FG', fg).replaceAll('SOFT', soft) +
    `</svg>`
  );
}

// Shape families, each a function of a small index so siblings differ.
const SHAPES: ((k: number) => string)[] = [
  (k) =>
    `<path d="M44 ${36 + k} h22 a28 28 0 0 1 0 ${56 - 2 * k} h-22 z" fill="none" stroke="FG" stroke-width="10" stroke-linejoin="round"/>`,
  (k) =>
    `<rect x="30" y="38" width="${30 + k}" height="44" rx="6" fill="SOFT"/><rect x="${64 + k}" y="46" width="34" height="44" rx="6" fill="FG"/>`,
  (k) =>
    `<path d="M28 ${78 - k} q36 -${40 + k} 72 0" fill="none" stroke="FG" stroke-width="9" stroke-linecap="round"/><circle cx="64" cy="${84 - k}" r="8" fill="SOFT"/>`,
  (k) =>
    `<rect x="28" y="34" width="72" height="50" rx="8" fill="none" stroke="FG" stroke-width="8"/><path d="M${56 + k} 96 l16 -16 m-16 0 h16 v16" stroke="SOFT" stroke-width="7" fill="none" stroke-linecap="round"/>`,
  (k) =>
    `<path d="M64 26 l34 12 v24 c0 22 -16 36 -34 42 c-18 -6 -34 -20 -34 -42 v-24 z" fill="SOFT"/><path d="M${44 + k} 66 h12 l6 -12 l8 24 l6 -12 h8" stroke="FG" stroke-width="6" fill="none" stroke-linejoin="round"/>`,
  (k) =>
    `<circle cx="${46 + k}" cy="64" r="18" fill="none" stroke="FG" stroke-width="8"/><circle cx="${82 - k}" cy="64" r="18" fill="none" stroke="SOFT" stroke-width="8"/>`,
  (k) =>
    `<circle cx="64" cy="64" r="${30 - k}" fill="none" stroke="FG" stroke-width="6" stroke-dasharray="12 8"/><circle cx="64" cy="64" r="10" fill="SOFT"/>`,
  (k) =>
    `<rect x="26" y="40" width="34" height="48" rx="6" fill="FG"/><rect x="68" y="40" width="34" height="48" rx="6" fill="SOFT"/><path d="M48 ${30 - k} h32 l-8 -6 m8 6 l-8 6" stroke="FG" stroke-width="5" fill="none"/>`,
  (k) =>
    `<ellipse cx="64" cy="64" rx="40" ry="${16 + k}" fill="none" stroke="FG" stroke-width="6" transform="rotate(-24 64 64)"/><circle cx="64" cy="64" r="12" fill="SOFT"/>`,
  (k) =>
    `<path d="M64 30 a34 34 0 1 1 -30 18" fill="none" stroke="FG" stroke-width="10" stroke-linecap="round"/><circle cx="${34 + k}" cy="46" r="7" fill="SOFT"/>`,
  (k) =>
    `<circle cx="64" cy="64" r="10" fill="FG"/><circle cx="64" cy="${30 + k}" r="7" fill="SOFT"/><circle cx="${34 - k}" cy="82" r="7" fill="SOFT"/><circle cx="${94 + k}" cy="82" r="7" fill="SOFT"/><path d="M64 64 L64 ${30 + k} M64 64 L${34 - k} 82 M64 64 L${94 + k} 82" stroke="FG" stroke-width="4"/>`,
];

interface Spec {
  id: string;
  name: string;
  style: string;
  category: Category;
  shape: number;
  light?: boolean;
}
const SPECS: Spec[] = [
  { id: 'soft-d', name: '柔和字母', style: '品牌方向 · 圆角字母标', category: 'brand', shape: 0 },
  { id: 'split-screen', name: '分屏', style: '品牌方向 · 双屏并列', category: 'brand', shape: 1 },
  { id: 'signal-bridge', name: '信号桥', style: '品牌方向 · 弧线连接', category: 'brand', shape: 2 },
  { id: 'window-arrow', name: '窗口箭头', style: '品牌方向 · 屏幕与指向', category: 'brand', shape: 3 },
  { id: 'shield-pulse', name: '护盾脉冲', style: '品牌方向 · 安全与在线', category: 'brand', shape: 4 },
  { id: 'handshake-link', name: '握手链环', style: '品牌方向 · 双环相扣', category: 'brand', shape: 5 },
  { id: 'focus-ring', name: '焦点环', style: '品牌方向 · 虚线聚焦', category: 'brand', shape: 6 },
  { id: 'device-swap', name: '设备互换', style: '品牌方向 · 两端切换', category: 'brand', shape: 7 },
  { id: 'arc-orbit', name: '弧形轨道', style: '品牌方向 · 倾斜轨道', category: 'brand', shape: 8 },
  {
    id: 'arc-orbit-light',
    name: '弧形轨道（浅色）',
    style: '品牌方向 · 浅底轨道',
    category: 'brand',
    shape: 8,
    light: true,
  },
  { id: 'orbit-triad', name: '三点轨道', style: '品牌方向 · 三节点', category: 'brand', shape: 10 },
  { id: 'open-ring', name: '开口环', style: '品牌方向 · 缺口圆环', category: 'brand', shape: 9 },
  { id: 'orbit-beacon', name: '轨道信标', style: '品牌方向 · 轨道与光点', category: 'brand', shape: 8 },
  { id: 'remote-comet', name: '远程彗星', style: '品牌方向 · 拖尾弧线', category: 'brand', shape: 9 },
  { id: 'soft-portal', name: '柔和门户', style: '品牌方向 · 圆角入口', category: 'brand', shape: 0, light: true },
  { id: 'node-arc', name: '节点弧', style: '品牌方向 · 弧上节点', category: 'brand', shape: 2 },
  { id: 'negative-d', name: '反白字母', style: '品牌方向 · 负形字母', category: 'brand', shape: 0 },
  { id: 'twin-orbit', name: '双轨', style: '品牌方向 · 双环交叠', category: 'brand', shape: 5 },
  { id: 'portal-frame', name: '门户框', style: '功能图标 · 远程窗口', category: 'feature', shape: 3 },
  { id: 'connected-cubes', name: '相连方块', style: '功能图标 · 设备连接', category: 'feature', shape: 1 },
  { id: 'remote-lens', name: '远程镜头', style: '功能图标 · 观看模式', category: 'feature', shape: 6 },
  { id: 'approved-dot', name: '已允许', style: '状态图标 · 授权通过', category: 'status', shape: 6, light: true },
  { id: 'link-break', name: '断开', style: '状态图标 · 连接中断', category: 'status', shape: 5, light: true },
  { id: 'request-hand', name: '请求', style: '功能图标 · 连接请求', category: 'feature', shape: 4 },
  { id: 'screen-share', name: '屏幕共享', style: '功能图标 · 画面传输', category: 'feature', shape: 3 },
  { id: 'remote-pointer', name: '远程指针', style: '功能图标 · 鼠标控制', category: 'feature', shape: 7 },
  { id: 'keyboard-remote', name: '远程键盘', style: '功能图标 · 键盘输入', category: 'feature', shape: 1 },
  { id: 'file-transfer', name: '文件传输', style: '功能图标 · 双向传输', category: 'feature', shape: 7 },
  { id: 'wake-signal', name: '唤醒信号', style: '功能图标 · 远程唤醒', category: 'feature', shape: 2 },
  { id: 'network-quality', name: '网络质量', style: '状态图标 · 链路质量', category: 'status', shape: 2, light: true },
  { id: 'session-end', name: '结束会话', style: '状态图标 · 会话结束', category: 'status', shape: 9, light: true },
  { id: 'prism-link', name: '棱镜链接', style: '功能图标 · 多路连接', category: 'feature', shape: 10 },
  { id: 'command-portal', name: '命令门户', style: '功能图标 · 控制入口', category: 'feature', shape: 0 },
  { id: 'dual-core', name: '双核', style: '功能图标 · 双端协同', category: 'feature', shape: 5 },
  { id: 'remote-wave', name: '远程波', style: '功能图标 · 信号波形', category: 'feature', shape: 4 },
  { id: 'laptop-phone', name: '电脑与手机', style: '功能图标 · 多设备', category: 'feature', shape: 1 },
  { id: 'cursor-beam', name: '光标束', style: '功能图标 · 指向光束', category: 'feature', shape: 3 },
  { id: 'approval-gate', name: '审批闸门', style: '状态图标 · 等待确认', category: 'status', shape: 4, light: true },
  { id: 'stream-frame', name: '画面流', style: '状态图标 · 画面传输中', category: 'status', shape: 3, light: true },
  { id: 'encrypted-route', name: '加密路由', style: '状态图标 · 加密通道', category: 'status', shape: 10, light: true },
  { id: 'live-pulse', name: '实时脉冲', style: '状态图标 · 在线', category: 'status', shape: 6 },
  { id: 'paused-link', name: '暂停链接', style: '状态图标 · 已暂停', category: 'status', shape: 1, light: true },
  { id: 'trusted-badge', name: '可信徽章', style: '状态图标 · 受信任设备', category: 'status', shape: 4 },
];

export const VARIANTS: Variant[] = SPECS.map((s, i) => ({
  id: s.id,
  name: s.name,
  style: s.style,
  category: s.category,
  svg: frame(i, SHAPES[s.shape](i % 11), s.light),
}));

export const filterVariants = (filter: 'all' | Category) =>
  filter === 'all' ? VARIANTS : VARIANTS.filter((v) => v.category === filter);
