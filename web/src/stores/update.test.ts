import { describe, expect, it, vi } from 'vitest';
import type { DownloadEvent, UpdateHandle } from '../client/updater';
import { chipLabel, chipText, createUpdateStore, formatSize, type UpdateDeps, type UpdateStatus } from './update';

function handle(
  events: DownloadEvent[],
  opts: { fail?: boolean; installFails?: boolean; at?: number[] } = {},
  clock?: { t: number },
) {
  return {
    version: '1.2.0',
    rawJson: {},
    async downloadAndWatch(cb: (e: DownloadEvent) => void) {
      events.forEach((e, i) => {
        if (clock && opts.at) clock.t = opts.at[i];
        cb(e);
      });
      if (opts.fail) throw { code: 'X', message: '下载中断' };
    },
    install: vi.fn(async () => {
      if (opts.installFails) throw '安装失败';
    }),
  } satisfies UpdateHandle;
}

function deps(over: Partial<UpdateDeps> = {}, clock = { t: 0 }): UpdateDeps {
  return {
    config: () => ({ enabled: true, endpointConfigured: true, publicKeyConfigured: true }),
    configuredVersion: () => '1.1.0',
    currentVersion: async () => '1.1.0',
    check: async () => null,
    relaunch: vi.fn(async () => undefined),
    nowMs: () => clock.t,
    ...over,
  };
}

describe('update store', () => {
  it('disabled updater: latest without any check', async () => {
    const check = vi.fn();
    const s = createUpdateStore(
      deps({
        config: () => ({ enabled: false, endpointConfigured: false, publicKeyConfigured: false, reason: 'r' }),
        check,
      }),
    );
    expect(await s.getState().checkForUpdates()).toBeNull();
    expect(s.getState().status).toBe('latest');
    expect(check).not.toHaveBeenCalled();
  });

  it.each<[string, Partial<UpdateDeps>, UpdateStatus, string | null]>([
    ['nothing found', { check: async () => null }, 'latest', null],
    [
      'check fails',
      {
        check: async () => {
          throw { code: 'X', message: '网络错误' };
        },
      },
      'error',
      '网络错误',
    ],
    [
      'version fails',
      {
        currentVersion: async () => {
          throw 'no version';
        },
      },
      'error',
      'no version',
    ],
  ])('check: %s', async (_n, over, status, error) => {
    const s = createUpdateStore(deps(over));
    await s.getState().checkForUpdates();
    expect(s.getState().status).toBe(status);
    expect(s.getState().error).toBe(error);
  });

  it('found, auto-download, ready, install and relaunch', async () => {
    const clock = { t: 0 };
    const h = handle(
      [
        { event: 'Started', data: { contentLength: 1000 } },
        { event: 'Progress', data: { chunkLength: 500 } },
        { event: 'Finished' },
      ],
      { at: [0, 1000, 1500] },
      clock,
    );
    const d = deps({ check: async () => h }, clock);
    const s = createUpdateStore(d);
    const seen: UpdateStatus[] = [];
    s.subscribe((st) => {
      if (seen.at(-1) !== st.status) seen.push(st.status);
    });
    await s.getState().checkForUpdates(true);
    expect(seen).toEqual(['checking', 'available', 'downloading', 'ready']);
    expect(s.getState()).toMatchObject({ progress: 100, downloadedSize: 500, totalSize: 1000, downloadSpeed: 0 });
    await s.getState().installAndRelaunch();
    expect(h.install).toHaveBeenCalled();
    expect(d.relaunch).toHaveBeenCalled();
  });

  it('speed divides by at least 0.1 s, and progress without a length stays put', async () => {
    const clock = { t: 0 };
    const h = handle(
      [
        { event: 'Started', data: {} },
        { event: 'Progress', data: { chunkLength: 100 } },
      ],
      { at: [0, 50] },
      clock,
    );
    const s = createUpdateStore(deps({ check: async () => h }, clock));
    await s.getState().checkForUpdates();
    let speed = 0;
    let progress = -1;
    s.subscribe((st) => {
      if (st.downloadSpeed > 0) {
        speed = st.downloadSpeed;
        progress = st.progress;
      }
    });
    await s.getState().downloadUpdate();
    expect(speed).toBe(1000); // 100 bytes over 0.1 s, not over 0.05 s
    expect(progress).toBe(0);
    expect(s.getState().totalSize).toBe(0);
  });

  it('a failed download keeps the handle for a retry; a failed install goes back to ready', async () => {
    const clock = { t: 0 };
    const failing = handle([{ event: 'Started', data: { contentLength: 10 } }], { fail: true });
    const s = createUpdateStore(deps({ check: async () => failing }, clock));
    await s.getState().checkForUpdates(true);
    expect(s.getState()).toMatchObject({ status: 'error', error: '下载中断' });
    expect(s.getState().update).toBe(failing);

    const h = handle([{ event: 'Finished' }], { installFails: true });
    const s2 = createUpdateStore(deps({ check: async () => h }));
    await s2.getState().checkForUpdates(true);
    await expect(s2.getState().installAndRelaunch()).rejects.toBe('安装失败');
    expect(s2.getState()).toMatchObject({ status: 'ready', error: '安装失败' });
  });

  it('a check while checking returns the held update without a second check', async () => {
    let release: (v: null) => void = () => {};
    const check = vi.fn(
      () =>
        new Promise<null>((r) => {
          release = r;
        }),
    );
    const s = createUpdateStore(deps({ check }));
    const first = s.getState().checkForUpdates();
    await Promise.resolve();
    await Promise.resolve();
    expect(await s.getState().checkForUpdates()).toBeNull();
    release(null);
    await first;
    expect(check).toHaveBeenCalledTimes(1);
  });
});

describe('chip', () => {
  it.each<[UpdateStatus, string]>([
    ['checking', '检查更新中'],
    ['downloading', '正在下载更新'],
    ['installing', '正在安装更新'],
    ['ready', '更新已下载'],
    ['available', '发现新版本'],
    ['error', '更新检查失败'],
    ['idle', '已是最新版本'],
    ['latest', '已是最新版本'],
  ])('%s is labelled %s', (status, label) => expect(chipLabel(status)).toBe(label));

  const u = { version: '1.2.0' } as UpdateHandle;
  it.each<[UpdateStatus, UpdateHandle | null, string]>([
    ['latest', null, 'v1.1.0'],
    ['available', u, 'v1.1.0 → v1.2.0'],
    ['downloading', u, 'v1.1.0 → v1.2.0 42%'],
    ['ready', u, 'v1.1.0 → v1.2.0 待安装'],
    ['error', u, 'v1.1.0'],
  ])('text while %s', (status, update, text) => {
    expect(chipText({ status, update, currentVersion: '1.1.0', progress: 42 })).toBe(text);
  });

  it.each([
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
  ])('size %d', (n, t) => expect(formatSize(n)).toBe(t));
});
