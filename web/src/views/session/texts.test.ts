import { describe, expect, it } from 'vitest';
import {
  footerModeText,
  fpsText,
  latencyText,
  overlayStep2Text,
  overlayTitle,
  pathLabel,
  pathText,
  phaseLabel,
  resolutionLabel,
  resolutionText,
} from './texts';

describe('session view texts', () => {
  it.each([
    ['connecting', null, '正在连接远程桌面...'],
    ['connected', '', '正在连接远程桌面...'],
    ['connecting', '远程画面处理失败：x', '连接发生异常'],
    ['failed', null, '远程连接已中断'],
    ['failed', '远程画面处理失败：x', '远程连接已中断'],
  ])('overlay title in phase %s with error %j: %s', (phase, error, title) =>
    expect(overlayTitle(phase, error)).toBe(title),
  );

  it.each([
    [null, '等待会话'],
    [{ phase: 'connected', controlAllowed: true, mode: 'view' }, '允许控制'],
    [{ phase: 'connected', controlAllowed: false, mode: 'request_control' }, '等待被控端允许控制'],
    [{ phase: 'connected', controlAllowed: 'yes', mode: 'view' }, '仅观看'],
    [{ phase: 'awaiting_approval', controlAllowed: true }, '等待授权'],
    [{ phase: 'relay_pending' }, '切换中继'],
    [{ phase: 'something-new' }, '等待会话'],
  ])('footer mode of %j: %s', (snapshot, text) => expect(footerModeText(snapshot)).toBe(text));

  it.each([
    [latencyText(12), '延迟 12 ms'],
    [latencyText(null), '延迟 --'],
    [fpsText(30), '30 FPS'],
    [fpsText(undefined), '-- FPS'],
    [pathText('direct'), 'P2P 直连'],
    [pathText('relay'), '中继连接'],
    [pathText(null), '连接路径 --'],
    [resolutionText({ width: 1920, height: 1080 }), '1920 × 1080'],
    [resolutionText(null), '分辨率 --'],
    [overlayStep2Text('connecting'), '2. 正在建立端到端加密通道并验证凭据...'],
    [overlayStep2Text('awaiting_approval'), '2. 加密传输通道已就绪'],
    [pathLabel('direct'), '连接路径: P2P 直连'],
    [pathLabel('relay'), '连接路径: 中继连接'],
    [pathLabel(undefined), '连接路径 --'],
    [resolutionLabel({ width: 1280, height: 720 }), '分辨率: 1280 × 720'],
    [resolutionLabel(null), '分辨率 --'],
    [phaseLabel('reconnecting'), '正在重连'],
    [phaseLabel('closing'), '正在断开'],
    [phaseLabel(7), '等待会话'],
  ])('%s is %s', (got, want) => expect(got).toBe(want));
});
