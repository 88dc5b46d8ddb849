import { describe, expect, it } from 'vitest';
import type { RemoteSessionRecord } from '../../client/types';
import {
  csvField,
  durationText,
  favoriteIndex,
  recordDisplayName,
  recordMatches,
  recordsCsv,
  recordsFileName,
  startTimeText,
} from './recordTexts';

const record = (over: Partial<RemoteSessionRecord> = {}): RemoteSessionRecord => ({
  id: 1,
  sessionId: 's',
  role: 'controller',
  mode: 'request_control',
  phase: 'closed',
  result: 'completed',
  deviceCode: '123456789',
  deviceName: '办公室',
  platform: 'linux',
  startedAtMs: 0,
  endedAtMs: null,
  durationMs: 61_000,
  ...over,
});

describe('record texts', () => {
  it.each<[number | null, string]>([
    [null, '未结束'],
    [0, '0 秒'],
    [-5_000, '0 秒'],
    [59_400, '59 秒'],
    [59_600, '1 分钟'],
    [60_000, '1 分钟'],
    [61_000, '1 分 1 秒'],
    [3_599_600, '60 分钟'],
  ])('duration %j is %j', (ms, text) => expect(durationText(ms)).toBe(text));

  it('start times: today, yesterday, earlier in the year, all local', () => {
    const now = new Date(2024, 2, 8, 14, 30);
    expect(startTimeText(new Date(2024, 2, 8, 9, 5).getTime(), now)).toBe('今天 09:05');
    expect(startTimeText(new Date(2024, 2, 7, 9, 5).getTime(), now)).toBe('3月7日 09:05');
    expect(startTimeText(new Date(2024, 0, 1, 0, 0).getTime(), now)).toBe('1月1日 00:00');
  });

  it('names: the favourite first, then the own name unless unnamed, then the grouped code', () => {
    const favs = favoriteIndex([
      {
        deviceCode: '123456789',
        displayName: ' 主力机 ',
        platform: '',
        createdAt: 0,
        lastUsedAt: null,
        hasSavedPassword: false,
      },
    ]);
    expect(recordDisplayName(record(), favs)).toBe('主力机');
    expect(recordDisplayName(record({ deviceCode: '987654321' }), favs)).toBe('办公室');
    expect(recordDisplayName(record({ deviceCode: '987654321', deviceName: '未命名设备' }), favs)).toBe('987 654 321');
    expect(recordDisplayName(record({ deviceCode: null, deviceName: ' ' }), favs)).toBe('设备码未记录');
    expect(recordMatches(record(), favs, ' 主力 ')).toBe(true);
    expect(recordMatches(record(), favs, '我发起')).toBe(true);
    expect(recordMatches(record({ role: 'host' }), favs, '我发起')).toBe(false);
  });
});

describe('CSV export', () => {
  it.each([
    ['plain', '"plain"'],
    ['say "hi"', '"say ""hi"""'],
    ['=HYPERLINK("x")', '"\'=HYPERLINK(""x"")"'],
    ['+1', '"\'+1"'],
    ['-2', '"\'-2"'],
    ['@SUM(A1)', '"\'@SUM(A1)"'],
    ['\tx', '"\'\tx"'],
    ['\rx', '"\'\rx"'],
    ['a=b', '"a=b"'],
  ])('field %j', (text, out) => expect(csvField(text)).toBe(out));

  it('bytes: byte-order mark, header, CRLF rows as the cards show them', () => {
    const now = new Date(2024, 2, 8, 12, 0);
    const text = recordsCsv(
      [
        record({ startedAtMs: new Date(2024, 2, 8, 9, 5).getTime(), deviceName: '=cmd|"/c calc"!A1' }),
        record({
          id: 2,
          role: 'host',
          mode: 'view',
          result: 'not_started',
          deviceCode: null,
          deviceName: '',
          platform: 'windows',
          startedAtMs: new Date(2024, 2, 7, 9, 5).getTime(),
          durationMs: null,
        }),
      ],
      favoriteIndex([]),
      now,
    );
    const bytes = new TextEncoder().encode(text);
    expect([...bytes.slice(0, 3)]).toEqual([0xef, 0xbb, 0xbf]);
    expect(text.slice(1).split('\r\n')).toEqual([
      '"时间","设备","设备码","平台","方向","模式","结果","时长"',
      '"今天 09:05","\'=cmd|""/c calc""!A1","123 456 789","linux","我发起","请求控制","已完成","1 分 1 秒"',
      '"3月7日 09:05","设备码未记录","设备码未记录","windows","对方发起","仅观看","未建立","未结束"',
    ]);
    expect(text.endsWith('\r\n')).toBe(false);
    expect(recordsFileName(new Date(Date.UTC(2024, 0, 31, 23, 59)))).toBe('remote-session-records-2024-01-31.csv');
  });
});
