import { describe, expect, it } from 'vitest';
import type { RemoteSessionSnapshot } from '../../client/types';
import { sameForFooter, sameForView } from './snapshotStore';

// A controller's snapshot of a running session, as the core sends it about once a second.
const base = (): RemoteSessionSnapshot => ({
  sessionId: 'sess-1',
  role: 'controller',
  phase: 'connected',
  mode: 'request_control',
  controlAllowed: true,
  grantVersion: 1,
  transportPath: 'direct',
  latencyMs: 12,
  fps: 1,
  width: 1920,
  height: 1080,
  videoError: null,
  videoMetrics: {
    rtpPackets: 900,
    accessUnits: 10,
    decoderInputs: 10,
    decoderOutputs: 10,
    presentedFrames: 10,
    lastPacketTimestamp: 90000,
  },
  displays: [{ id: 0, name: '屏幕 1', width: 1920, height: 1080, primary: true }],
  currentDisplayId: 0,
  deviceCode: '987 654 321',
  deviceName: '办公室电脑',
  platform: 'linux',
});

type Change = [string, (s: RemoteSessionSnapshot) => void];
const metric = (name: string, value: number) => (s: RemoteSessionSnapshot) => {
  (s.videoMetrics as Record<string, number>)[name] = value;
};

// Each field the view shows outside the footer, changed alone.
const viewChanges: Change[] = [
  ['phase', (s) => (s.phase = 'reconnecting')],
  ['controlAllowed', (s) => (s.controlAllowed = false)],
  ['grantVersion', (s) => (s.grantVersion = 2)],
  ['mode', (s) => (s.mode = 'view_only')],
  ['width', (s) => (s.width = 1280)],
  ['height', (s) => (s.height = 720)],
  ['videoError', (s) => (s.videoError = '远程视频解码失败')],
  ['a display renamed', (s) => ((s.displays as { name: string }[])[0].name = '屏幕 A')],
  ['a display added', (s) => (s.displays as unknown[]).push({ id: 1, name: '屏幕 2', width: 800, height: 600 })],
  ['currentDisplayId', (s) => (s.currentDisplayId = 1)],
  ['deviceName', (s) => (s.deviceName = '家里的电脑')],
  ['platform', (s) => (s.platform = 'windows')],
  ['sessionId', (s) => (s.sessionId = 'sess-2')],
  ['a field the view may read later', (s) => (s.newField = 1)],
];

// Each figure the footer shows, changed alone.
const footerChanges: Change[] = [
  ['latencyMs', (s) => (s.latencyMs = 40)],
  ['latency gone', (s) => (s.latencyMs = null)],
  ['fps', (s) => (s.fps = 0)],
  ['transportPath', (s) => (s.transportPath = 'relay')],
  ['phase', (s) => (s.phase = 'reconnecting')],
  ['controlAllowed', (s) => (s.controlAllowed = false)],
  ['mode', (s) => (s.mode = 'view_only')],
  ['rtpPackets', metric('rtpPackets', 960)],
  ['accessUnits', metric('accessUnits', 11)],
  ['decoderInputs', metric('decoderInputs', 11)],
  ['decoderOutputs', metric('decoderOutputs', 11)],
  ['presentedFrames', metric('presentedFrames', 11)],
  ['counters gone', (s) => (s.videoMetrics = null)],
];

const changed = ([, change]: Change) => {
  const s = base();
  change(s);
  return s;
};

describe('what a snapshot changes in the session view', () => {
  it('the view renders again for each field it shows, and not for the figures only the footer shows', () => {
    for (const c of viewChanges) expect(sameForView(base(), changed(c)), c[0]).toBe(false);
    for (const c of footerChanges.filter(([name]) => !viewChanges.some(([v]) => v === name)))
      expect(sameForView(base(), changed(c)), c[0]).toBe(true);
    expect(sameForView(base(), base())).toBe(true);
    expect(sameForView(null, base())).toBe(false);
    expect(sameForView(base(), null)).toBe(false);
  });

  it('the footer renders again for each figure it shows, and not for what it does not show', () => {
    for (const c of footerChanges) expect(sameForFooter(base(), changed(c)), c[0]).toBe(false);
    const none = base();
    none.videoMetrics = null;
    expect(sameForFooter(none, base())).toBe(false);
    for (const c of [
      ['the last packet time', metric('lastPacketTimestamp', 93000)],
      ['width', (s) => (s.width = 1280)],
      ['deviceName', (s) => (s.deviceName = '家里的电脑')],
    ] as Change[])
      expect(sameForFooter(base(), changed(c)), c[0]).toBe(true);
    expect(sameForFooter(base(), base())).toBe(true);
    expect(sameForFooter(null, base())).toBe(false);
  });
});
