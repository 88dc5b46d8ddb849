// The main window's frame: window buttons and drag region, the close dialog and the remembered
// choice, the sidebar's badge and active items, routes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, useHarness, waitCall } from './harness.mjs';

const h = useHarness();

test('drag region: double click maximises, a click drags, the right button does nothing; 还原 after a resize', async () => {
  const page = await h.open();
  const region = page.getByTestId('drag-region');
  await region.waitFor();
  await page.getByRole('button', { name: '最大化' }).waitFor();
  await region.click({ button: 'right' });
  await region.click();
  await waitCall(page, 'plugin:window|start_dragging');
  await region.dblclick();
  await waitCall(page, 'plugin:window|toggle_maximize');
  assert.equal((await calls(page, 'plugin:window|toggle_maximize')).length, 1);
  assert.equal(
    (await calls(page, 'plugin:window|start_dragging')).length,
    2,
    'the first click of the double click drags',
  );
  // The frame learns of the change only from the window's resize notice.
  await page.getByRole('button', { name: '最大化' }).waitFor();
  await emit(page, 'app://window-resized', { width: 1920, height: 1040 });
  await page.getByRole('button', { name: '还原' }).waitFor();
  await page.getByRole('button', { name: '最小化' }).click();
  await waitCall(page, 'plugin:window|minimize');
});

test('a remembered exit or minimize acts without the dialog, from the button and from the system close', async () => {
  for (const [remembered, command] of [
    ['exit', 'quit_application'],
    ['minimize', 'minimize_to_tray'],
  ]) {
    const page = await h.open({ setup: { settingsFile: { 'window.closeBehavior': remembered } } });
    await page.getByTestId('main-frame').waitFor();
    await page.getByRole('button', { name: '关闭', exact: true }).click();
    await waitCall(page, command);
    await emit(page, 'app://close-requested', null);
    await page.waitForFunction((c) => window.__fake.named(c).length === 2, command);
    assert.equal(await page.getByTestId('close-dialog').isVisible(), false, remembered);
    assert.equal((await calls(page, 'plugin:store|set')).length, 0);
  }
  const page = await h.open({ setup: { settingsFile: { 'window.closeBehavior': 'ask' } } });
  await page.getByTestId('main-frame').waitFor();
  await emit(page, 'app://close-requested', null);
  await page.getByTestId('close-dialog').waitFor();
});

test('记住我的选择 is written and saved before the window is hidden', async () => {
  const page = await h.open();
  await page.getByTestId('main-frame').waitFor();
  await page.getByRole('button', { name: '关闭', exact: true }).click();
  await page.getByTestId('close-dialog').waitFor();
  await page.getByRole('checkbox', { name: '记住我的选择，不再询问' }).check();
  await page.getByRole('button', { name: '最小化到托盘' }).click();
  await waitCall(page, 'minimize_to_tray');
  const order = await page.evaluate(() =>
    window.__fake.calls.map((c) => c.cmd).filter((c) => /store\|(set|save)|minimize_to_tray/.test(c)),
  );
  assert.deepEqual(order, ['plugin:store|set', 'plugin:store|save', 'minimize_to_tray']);
  assert.deepEqual((await calls(page, 'plugin:store|set'))[0].args, { key: 'window.closeBehavior', value: 'minimize' });
  assert.equal(await page.evaluate(() => window.__fake.settingsFile['window.closeBehavior']), 'minimize');
});

test('favourites badge: 0 for an empty list, none when the list cannot be read', async () => {
  const empty = await h.open();
  assert.equal(await empty.getByTestId('favorites-badge').textContent(), '0');
  const failing = await h.open({
    setup: { answers: { list_favorite_devices: { err: { code: 'DATABASE_ERROR', message: '数据库错误' } } } },
  });
  await failing.getByTestId('main-frame').waitFor();
  await waitCall(failing, 'list_favorite_devices');
  assert.equal(await failing.getByTestId('favorites-badge').count(), 0);
});

test('navigation: one active item by its path rule, each route shows its view', async () => {
  const page = await h.open();
  const active = () => page.locator('.remote-nav-item.active').allTextContents();
  const routes = [
    ['设备列表', '/devices', '.remote-devices-page'],
    ['会话记录', '/records', '.remote-records-page'],
    ['文件中心', '/files', '[data-view=files]'],
    ['高级设置', '/settings', '.remote-settings-page'],
    ['远程控制', '/', '.remote-home'],
  ];
  for (const [label, path, view] of routes) {
    await page.locator('.remote-nav-item', { hasText: label }).click();
    await page.locator(view).waitFor();
    assert.equal(new URL(page.url()).pathname, path);
    assert.deepEqual(
      (await active()).map((t) => t.replace(/\d+$/, '')),
      [label],
    );
  }
  await page.locator('.remote-user-block').click();
  await page.locator('.remote-settings-page').waitFor();
  const about = await h.open({ path: '/about' });
  await about.getByText('法律声明').waitFor();
  assert.equal(await about.locator('.remote-nav-item.active').count(), 0);
});

test('the service chip, the sidebar footer and the home label follow the host listener', async () => {
  const reason = 'error sending request: dns error: Temporary failure in name resolution';
  // The state at load comes from the command; the good texts only once the core says so.
  const page = await h.open({
    setup: { answers: { get_host_listener_status: { ok: { state: 'retrying', reason, retryInSeconds: 4 } } } },
  });
  const chip = page.getByTestId('service-chip');
  const footer = page.getByTestId('service-footer');
  const label = page.getByTestId('service-label');
  const shown = async () => ({
    chip: (await chip.innerText()).trim(),
    footer: (await footer.locator('.remote-sidebar-status').innerText()).trim(),
    label: (await label.innerText()).trim(),
    chipTitle: await chip.getAttribute('title'),
    footerTitle: await footer.getAttribute('title'),
    labelTitle: await label.getAttribute('title'),
  });
  const until = async (want) => {
    await page.waitForFunction(
      (c) => document.querySelector('[data-testid=service-chip]')?.textContent?.trim() === c,
      want.chip,
    );
    return shown();
  };
  const retrying = `无法连接 rendezvous 服务，4 秒后重试：${reason}`;
  assert.deepEqual(await until({ chip: '网络异常' }), {
    chip: '网络异常',
    footer: 'P2P 服务连接失败',
    label: '服务未就绪',
    chipTitle: retrying,
    footerTitle: `网络服务状态：${retrying}`,
    labelTitle: retrying,
  });
  // A pause after wrong passwords: listening for the devices let in before, and until when.
  const pausedUntil = Math.floor(Date.now() / 1000) + 600;
  const two = (n) => String(n).padStart(2, '0');
  const end = new Date(pausedUntil * 1000);
  const clock = `${two(end.getHours())}:${two(end.getMinutes())}:${two(end.getSeconds())}`;
  const paused = `访问密码错误次数过多，${clock} 前只接受连接过本机的设备`;
  const cases = [
    [
      { state: 'listening', reason: null, retryInSeconds: null, pausedUntil },
      {
        chip: '暂停新连接',
        footer: `新设备连接暂停至 ${clock}`,
        label: `暂停至 ${clock}`,
        chipTitle: paused,
        footerTitle: `网络服务状态：${paused}`,
        labelTitle: paused,
      },
    ],
    [
      { state: 'listening', reason: null, retryInSeconds: null },
      {
        chip: '网络正常',
        footer: 'P2P 服务已就绪',
        label: '已就绪',
        chipTitle: null,
        footerTitle: '网络服务状态',
        labelTitle: null,
      },
    ],
    [
      { state: 'retrying', reason: '心跳超时', retryInSeconds: null },
      {
        chip: '网络异常',
        footer: 'P2P 服务连接失败',
        label: '服务未就绪',
        chipTitle: '无法连接 rendezvous 服务，正在重试：心跳超时',
        footerTitle: '网络服务状态：无法连接 rendezvous 服务，正在重试：心跳超时',
        labelTitle: '无法连接 rendezvous 服务，正在重试：心跳超时',
      },
    ],
    [
      { state: 'unconfigured', reason: '远程服务配置无效: 参数无效: rendezvous 地址无效', retryInSeconds: null },
      {
        chip: '服务未配置',
        footer: 'P2P 服务未配置',
        label: '服务未配置',
        chipTitle:
          '远程服务尚未配置，请在「高级设置 - 远程服务」中填写 rendezvous 地址：远程服务配置无效: 参数无效: rendezvous 地址无效',
        footerTitle:
          '网络服务状态：远程服务尚未配置，请在「高级设置 - 远程服务」中填写 rendezvous 地址：远程服务配置无效: 参数无效: rendezvous 地址无效',
        labelTitle:
          '远程服务尚未配置，请在「高级设置 - 远程服务」中填写 rendezvous 地址：远程服务配置无效: 参数无效: rendezvous 地址无效',
      },
    ],
    [
      { state: 'connecting', reason: null, retryInSeconds: null },
      {
        chip: '正在连接',
        footer: 'P2P 服务连接中',
        label: '连接中',
        chipTitle: 'rendezvous 服务连接中',
        footerTitle: '网络服务状态：rendezvous 服务连接中',
        labelTitle: 'rendezvous 服务连接中',
      },
    ],
  ];
  for (const [payload, want] of cases) {
    await emit(page, 'remote-service://host-listener', payload);
    assert.deepEqual(await until(want), want, payload.state);
  }
  // A payload the page cannot read changes nothing.
  await emit(page, 'remote-service://host-listener', { state: 'fine' });
  await page.waitForTimeout(100);
  assert.equal((await shown()).chip, '正在连接');
});

// Back at the front while the listener waits out a back-off, the page asks it to retry now,
// so a service that came back shows within seconds; in any other state it asks nothing.
test('a page coming back to the front asks a retrying listener to retry now, and only then', async () => {
  const page = await h.open({
    setup: {
      answers: {
        get_host_listener_status: { ok: { state: 'retrying', reason: 'down', retryInSeconds: 30 } },
        retry_host_listener: { ok: null },
      },
    },
  });
  await page.waitForFunction(
    () => document.querySelector('[data-testid=service-chip]')?.textContent?.trim() === '网络异常',
  );
  const back = () =>
    page.evaluate(() => {
      window.dispatchEvent(new Event('focus'));
      document.dispatchEvent(new Event('visibilitychange'));
    });
  await back();
  await waitCall(page, 'retry_host_listener');
  for (const state of ['listening', 'unconfigured', 'connecting']) {
    await emit(page, 'remote-service://host-listener', { state, reason: null, retryInSeconds: null });
    await back();
  }
  await page.waitForTimeout(200);
  assert.equal((await calls(page, 'retry_host_listener')).length, 2, 'focus and visibility, both while retrying');
});

test('a page whose status read fails says it is connecting, never that all is well', async () => {
  const page = await h.open({
    setup: { answers: { get_host_listener_status: { err: { code: 'UNKNOWN', message: 'x' } } } },
  });
  await page.getByTestId('service-label').waitFor();
  await page.waitForTimeout(200);
  assert.equal((await page.getByTestId('service-chip').innerText()).trim(), '正在连接');
  assert.equal(
    (await page.getByTestId('service-footer').locator('.remote-sidebar-status').innerText()).trim(),
    'P2P 服务连接中',
  );
});
