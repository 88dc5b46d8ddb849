// The main window's pages against scripted commands: home (connect and its window), devices,
// records, settings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { calls, dialogsStill, emit, useHarness, waitCall } from './harness.mjs';

const h = useHarness();

async function connect(page, code, password, mode) {
  await page.locator('#remote-code').fill(code);
  await page.getByLabel('访问验证码，可为空').fill(password);
  if (mode === 'view') await page.getByRole('radio', { name: '仅观看' }).check();
  await page.getByRole('button', { name: '连接', exact: true }).click();
}

test('home: the pending window, the start and the bind, for control with a code and view with approval', async () => {
  const cases = [
    {
      password: '123456',
      mode: 'control',
      storage: {},
      kind: 'one_time',
      approval: '0',
      clipboard: true,
      toast: '验证码校验成功，正在建立远程连接',
    },
    // The waiting text goes with the wait (see the next test).
    { password: '', mode: 'view', storage: {}, kind: 'manual_approval', approval: '1', clipboard: false, toast: null },
    {
      password: 'long-pass-word',
      mode: 'control',
      storage: { 'corvane-settings': JSON.stringify({ state: { clipboardSync: false }, version: 1 }) },
      kind: 'permanent',
      approval: '0',
      clipboard: false,
      toast: '验证码校验成功，正在建立远程连接',
    },
  ];
  for (const c of cases) {
    const page = await h.open({ storage: c.storage });
    await page.getByTestId('device-code').getByText('123 456 789').waitFor();
    await connect(page, '98a7654321 0', c.password, c.mode);
    if (c.toast) await page.getByText(c.toast).waitFor();
    else await waitCall(page, 'plugin:event|emit_to');
    const [created] = await calls(page, 'plugin:webview|create_webview_window');
    const m = created.args.label.match(/^remote-session-pending-([0-9a-z]+-[0-9a-z]{6})$/);
    assert.ok(m, created.args.label);
    assert.deepEqual(created.args.options, {
      url: `index.html?pendingId=${m[1]}&deviceCode=987%20654%20321&mode=${c.mode}&approval=${c.approval}`,
      title: 'Corvane - 正在连接',
      width: 1280,
      height: 820,
      minWidth: 900,
      minHeight: 600,
      center: true,
      decorations: false,
      resizable: true,
      dragDropEnabled: false,
    });
    const [start] = await calls(page, 'start_remote_session');
    assert.deepEqual(start.args.input, {
      deviceCode: '987 654 321',
      accessPassword: c.password,
      accessPasswordKind: c.kind,
      mode: c.mode === 'control' ? 'request_control' : 'view',
      clipboardRequested: c.clipboard,
      pendingId: m[1],
    });
    const [bind] = await calls(page, 'plugin:event|emit_to');
    assert.deepEqual(bind.args, {
      target: created.args.label,
      event: 'remote-session://window-bind',
      payload: {
        windowLabel: created.args.label,
        snapshot: { sessionId: 'session-1', role: 'controller', phase: 'connecting' },
        mode: c.mode,
      },
    });
    assert.equal(await page.getByLabel('访问验证码，可为空').inputValue(), '', 'the password field is emptied');
    assert.equal(await page.locator('#remote-code').inputValue(), '987 654 321');
    assert.ok(!page.url().includes(c.password || '@@'), 'no password in the address');
  }
});

test('home: a request for approval says it waits for the whole wait, then the outcome: the window bound, or the time-out text', async () => {
  const page = await h.open({ setup: { answers: { start_remote_session: { hold: true } } } });
  await page.locator('#remote-code').waitFor();
  const waitingText = page.getByText('已发送远程协助请求，等待对方接收');
  await connect(page, '123456789', '');
  await waitingText.waitFor();
  await page.waitForTimeout(4000); // longer than a toast stays
  assert.equal(await waitingText.isVisible(), true);
  await page.waitForFunction(() => window.__fake.heldCount('start_remote_session') === 1);
  await page.evaluate(() =>
    window.__fake.release('start_remote_session', {
      ok: { sessionId: 'a-1', role: 'controller', phase: 'connecting' },
    }),
  );
  await waitCall(page, 'plugin:event|emit_to');
  await waitingText.waitFor({ state: 'detached' });

  await page.evaluate(() => window.__fake.answer('start_remote_session', { hold: true }));
  await connect(page, '123456789', '');
  await waitingText.waitFor();
  await page.waitForFunction(() => window.__fake.heldCount('start_remote_session') === 1);
  await page.evaluate(() =>
    window.__fake.release('start_remote_session', {
      err: { code: 'REMOTE_APPROVAL_TIMEOUT', message: '等待对方接收远程请求超时' },
    }),
  );
  await page.getByText('等待对方接收超时，请确认对方已打开应用并接受请求').waitFor();
  await waitingText.waitFor({ state: 'detached' });
  assert.deepEqual(page.errors, []);
});

// A refusal that comes while the waiting toast is still fading in: the kit would keep that
// toast's element for good if it were dismissed then. Several in a row, as a quick double try.
test('home: an approval refused at once still takes its waiting toast down, each time', async () => {
  const page = await h.open({ setup: { answers: { start_remote_session: { hold: true } } } });
  await page.locator('#remote-code').waitFor();
  const waitingText = page.getByText('已发送远程协助请求，等待对方接收');
  for (let i = 0; i < 5; i++) {
    await page.evaluate(() => window.__fake.answer('start_remote_session', { hold: true }));
    await connect(page, '123456789', '');
    await page.waitForFunction(() => window.__fake.heldCount('start_remote_session') === 1);
    // The kit draws a toast a moment after it is opened: waiting for it to leave before it was
    // drawn would pass at once and leave it to meet the next round's.
    await waitingText.waitFor();
    await page.evaluate(() =>
      window.__fake.release('start_remote_session', {
        err: { code: 'REMOTE_APPROVAL_REJECTED', message: '被控端拒绝了连接申请' },
      }),
    );
    await waitingText.waitFor({ state: 'detached', timeout: 5000 });
  }
  assert.deepEqual(page.errors, []);
});

test('home: refused input asks again; REMOTE_PASSWORD_INVALID destroys the window with the fixed text', async () => {
  const page = await h.open({
    setup: {
      answers: {
        start_remote_session: {
          err: { code: 'REMOTE_PASSWORD_INVALID', message: '远程验证码不正确，请确认受控设备上的访问密码' },
        },
      },
    },
  });
  await page.locator('#remote-code').waitFor();
  await connect(page, '12345678', '123456');
  await page.getByText('请输入 9 位设备代码').waitFor();
  await connect(page, '123456789', 'abcde');
  await page.getByText('请输入对方在被控设备上生成或设置的访问密码').waitFor();
  assert.equal((await calls(page, 'plugin:webview|create_webview_window')).length, 0);
  await connect(page, '123456789', '654321');
  await page.getByText('验证码不正确，请确认远程设备上的访问密码').waitFor();
  const [created] = await calls(page, 'plugin:webview|create_webview_window');
  const [destroyed] = await calls(page, 'plugin:window|destroy');
  assert.equal(destroyed.args.label, created.args.label);
  assert.equal((await calls(page, 'plugin:event|emit_to')).length, 0);
  assert.equal(await page.evaluate((l) => window.__fake.windows.has(l), created.args.label), false);
});

test('home: the password emptied by a connect stays empty; the next connect asks the host', async () => {
  const page = await h.open({
    setup: { answers: { start_remote_session: { ok: { sessionId: 's-1', role: 'controller', phase: 'connected' } } } },
  });
  await page.locator('#remote-code').waitFor();
  await connect(page, '123456789', '123456');
  await waitCall(page, 'plugin:event|emit_to');
  // Another code typed, as a person does for the next partner: the page renders anew.
  await page.locator('#remote-code').fill('987654321');
  assert.equal(await page.getByLabel('访问验证码，可为空').inputValue(), '');
  await page.getByRole('button', { name: '连接', exact: true }).click();
  await page.waitForFunction(() => window.__fake.named('start_remote_session').length === 2);
  const [, second] = await calls(page, 'start_remote_session');
  assert.equal(second.args.input.accessPassword, '');
  assert.equal(second.args.input.accessPasswordKind, 'manual_approval');
});

test('home: a request cancelled in its window takes the waiting text down and says it was cancelled', async () => {
  const page = await h.open({ setup: { answers: { start_remote_session: { hold: true } } } });
  await page.locator('#remote-code').waitFor();
  const waitingText = page.getByText('已发送远程协助请求，等待对方接收');
  await connect(page, '123456789', '');
  await waitingText.waitFor();
  await page.waitForFunction(() => window.__fake.heldCount('start_remote_session') === 1);
  await page.evaluate(() =>
    window.__fake.release('start_remote_session', {
      err: { code: 'SESSION_CANCELLED', message: '远程连接请求已取消' },
    }),
  );
  await page.getByText('远程连接请求已取消').waitFor();
  await waitingText.waitFor({ state: 'detached' });
  // Told as the person's own doing, not as a failure.
  assert.equal(await page.locator('.ant-message-error').count(), 0);
  assert.equal(await page.getByText('等待对方接收超时，请确认对方已打开应用并接受请求').count(), 0);
  assert.deepEqual(page.errors, []);
});

test('home: a host that holds the request back is told as a hold with its wait, not as a failure', async () => {
  const page = await h.open({
    setup: {
      answers: {
        start_remote_session: {
          err: { code: 'REMOTE_HOST_HELD', message: '被控端暂不接受新的连接申请，请 47 秒后再试' },
        },
      },
    },
  });
  await page.locator('#remote-code').waitFor();
  await connect(page, '123456789', '');
  await page.locator('.ant-message-warning').getByText('被控端暂不接受新的连接申请，请 47 秒后再试').waitFor();
  assert.equal(await page.locator('.ant-message-error').count(), 0);
  await page.getByText('已发送远程协助请求，等待对方接收').waitFor({ state: 'detached' });
  assert.deepEqual(page.errors, []);
});

test('home: a start that returns after its window closed is stopped by id and never bound', async () => {
  const page = await h.open({ setup: { answers: { start_remote_session: { hold: true } } } });
  await page.locator('#remote-code').waitFor();
  await connect(page, '123456789', '');
  await page.waitForFunction(() => window.__fake.heldCount('start_remote_session') === 1);
  const [created] = await calls(page, 'plugin:webview|create_webview_window');
  await page.evaluate((l) => window.__fake.windows.delete(l), created.args.label); // cancelled in the window
  await page.evaluate(() =>
    window.__fake.release('start_remote_session', { ok: { sessionId: 'late-1', phase: 'awaiting_approval' } }),
  );
  await waitCall(page, 'stop_remote_session_by_id');
  assert.deepEqual((await calls(page, 'stop_remote_session_by_id'))[0].args, { sessionId: 'late-1' });
  assert.equal((await calls(page, 'plugin:event|emit_to')).length, 0);
});

test('home: the start runs beside the window; one that outlives a window that failed to open is stopped by id', async () => {
  const page = await h.open({
    setup: {
      answers: {
        start_remote_session: { hold: true },
        'plugin:webview|create_webview_window': { err: { code: 'WINDOW_FAILED', message: '窗口创建失败' } },
      },
    },
  });
  await page.locator('#remote-code').waitFor();
  await connect(page, '123456789', '');
  await page.waitForFunction(() => window.__fake.heldCount('start_remote_session') === 1);
  await page.getByText('窗口创建失败').waitFor();
  assert.equal((await calls(page, 'stop_remote_session_by_id')).length, 0, 'nothing to stop before the start returns');
  await page.evaluate(() =>
    window.__fake.release('start_remote_session', { ok: { sessionId: 'late-2', phase: 'awaiting_approval' } }),
  );
  await waitCall(page, 'stop_remote_session_by_id');
  assert.deepEqual((await calls(page, 'stop_remote_session_by_id'))[0].args, { sessionId: 'late-2' });
  assert.equal((await calls(page, 'plugin:event|emit_to')).length, 0);
});

test('home: the one-time password kinds, the direct connect of a handed-over code', async () => {
  const page = await h.open({
    setup: {
      answers: {
        list_favorite_devices: {
          ok: [
            {
              deviceCode: '111222333',
              displayName: '办公室',
              platform: 'linux',
              createdAt: 1,
              lastUsedAt: null,
              hasSavedPassword: true,
            },
          ],
        },
        resolve_favorite_device: { ok: { deviceCode: '111222333', displayName: '办公室', accessPassword: '246810' } },
      },
    },
  });
  await page.getByText('长期密码未设置').waitFor();
  await page.getByRole('button', { name: '长期密码 ⌄' }).click();
  await page.getByRole('menuitem', { name: /临时密码/ }).click();
  await page.getByRole('button', { name: '显示或隐藏验证码' }).click();
  await page.getByTestId('one-time-password').getByText('482913').waitFor();
  await page.getByRole('button', { name: '刷新验证码' }).click();
  await page.getByText('临时验证码已刷新').waitFor();
  await page.getByRole('button', { name: '临时密码 ⌄' }).click();
  await page.getByRole('menuitem', { name: /一次密码/ }).click();
  await page.getByTestId('one-time-password').getByText('••••••••').waitFor();
  await page.getByRole('button', { name: '显示或隐藏验证码' }).click();
  await page.getByTestId('one-time-password').getByText('640257').waitFor();

  await page.locator('.remote-favorite-card', { hasText: '办公室' }).click();
  await waitCall(page, 'start_remote_session');
  const [start] = await calls(page, 'start_remote_session');
  assert.deepEqual(
    [start.args.input.deviceCode, start.args.input.accessPassword, start.args.input.accessPasswordKind],
    ['111 222 333', '246810', 'one_time'],
  );
  const logged = await page.evaluate(() =>
    JSON.stringify(window.__fake.calls.filter((c) => c.cmd.startsWith('plugin:log'))),
  );
  assert.equal(logged, '[]');
});

test('home: the host card counts wrong passwords, shows a pause, and says why the one-time code changed', async () => {
  const page = await h.open({
    setup: {
      answers: {
        get_failed_proof_status: { ok: { failedAttempts: 3, pausedUntil: null, renewedGeneration: null } },
      },
    },
  });
  await page.getByText('自上次新设备成功连接以来，已有 3 次错误的访问密码尝试').waitFor();
  const reads = (await calls(page, 'get_one_time_password')).length;
  // Five wrong tries: the host pauses, and the code shown (generation 1) is older than the core's.
  const until = Math.floor(Date.now() / 1000) + 600;
  await emit(page, 'remote-access://failed-proofs', { failedAttempts: 5, pausedUntil: until, renewedGeneration: 2 });
  await page.getByText(/已有 5 次错误的访问密码尝试，\d\d:\d\d:\d\d 前本机只接受连接过本机的设备/).waitFor();
  await page.waitForFunction((n) => window.__fake.named('get_one_time_password').length > n, reads);
  // Beside the code that replaced the voided one, and only there.
  await emit(page, 'remote-access://failed-proofs', { failedAttempts: 5, pausedUntil: null, renewedGeneration: 1 });
  await page.getByText('自上次新设备成功连接以来，已有 5 次错误的访问密码尝试').waitFor();
  assert.equal(
    await page.getByText('原验证码连续输错 5 次已作废，已自动更换为新验证码').count(),
    0,
    'not beside the permanent password',
  );
  await page.getByRole('button', { name: '长期密码 ⌄' }).click();
  await page.getByRole('menuitem', { name: /临时密码/ }).click();
  await page.getByText('原验证码连续输错 5 次已作废，已自动更换为新验证码').waitFor();
  // A good proof clears the lines.
  await emit(page, 'remote-access://failed-proofs', { failedAttempts: 0, pausedUntil: null, renewedGeneration: null });
  await page.getByTestId('failed-proof-notice').waitFor({ state: 'detached' });
});

test('devices: a late password answer never fills another device; 清空 sends clearPassword true', async () => {
  const devices = [
    {
      deviceCode: '111111111',
      displayName: '甲',
      platform: 'windows',
      createdAt: 1,
      lastUsedAt: null,
      hasSavedPassword: true,
    },
    {
      deviceCode: '222222222',
      displayName: '乙',
      platform: 'Android',
      createdAt: 1,
      lastUsedAt: null,
      hasSavedPassword: true,
    },
  ];
  const page = await h.open({
    path: '/devices',
    setup: {
      answers: {
        list_favorite_devices: { ok: devices },
        resolve_favorite_device: { hold: true },
        update_favorite_device: { ok: devices[1] },
      },
    },
  });
  const card = (name) => page.locator('.remote-device-card', { hasText: name });
  await card('甲').getByRole('button', { name: '修改', exact: true }).click();
  const dialog = page.locator('.remote-device-edit-modal');
  await page.waitForFunction(() => window.__fake.heldCount('resolve_favorite_device') === 1);
  await dialogsStill(page);
  await dialog.getByRole('button', { name: '取消' }).click();
  await card('乙').getByRole('button', { name: '修改', exact: true }).click();
  await page.waitForFunction(() => window.__fake.heldCount('resolve_favorite_device') === 2);
  await page.evaluate(() =>
    window.__fake.release(
      'resolve_favorite_device',
      { ok: { deviceCode: '222222222', displayName: '乙', accessPassword: 'pw-of-yi-22' } },
      1,
    ),
  );
  const field = page.locator('#device-edit-password');
  await page.waitForFunction(() => document.querySelector('#device-edit-password')?.value === 'pw-of-yi-22');
  await page.evaluate(() =>
    window.__fake.release('resolve_favorite_device', {
      ok: { deviceCode: '111111111', displayName: '甲', accessPassword: 'pw-of-jia-11' },
    }),
  );
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(await field.inputValue(), 'pw-of-yi-22');
  await dialogsStill(page);
  await dialog.getByRole('button', { name: '清空' }).click();
  await dialog.getByRole('button', { name: '保存修改' }).click();
  await waitCall(page, 'update_favorite_device');
  assert.deepEqual((await calls(page, 'update_favorite_device'))[0].args.input, {
    deviceCode: '222222222',
    displayName: '乙',
    platform: 'Android',
    clearPassword: true,
  });
  await page.getByText('设备备注与连接凭据已保存').waitFor();

  await page.getByPlaceholder('搜索设备名称、代码、操作系统...').fill('WINDOWS');
  await card('乙').waitFor({ state: 'detached' });
  await card('甲').waitFor();
  await page.getByText('共 2 台设备').waitFor();
  await card('甲').getByRole('button', { name: '直连' }).click();
  await waitCall(page, 'resolve_favorite_device', '(c) => c.args.deviceCode === "111111111"');
  assert.equal(new URL(page.url()).pathname, '/');
});

test('records: export of the filtered list, clear-all of every loaded id', async () => {
  const day = new Date(2024, 2, 8, 9, 5).getTime();
  const records = [
    {
      id: 7,
      sessionId: 'a',
      role: 'controller',
      mode: 'view',
      phase: 'closed',
      result: 'completed',
      deviceCode: '123456789',
      deviceName: '办公室 "A"',
      platform: 'linux',
      startedAtMs: day,
      endedAtMs: day + 61000,
      durationMs: 61000,
    },
    {
      id: 8,
      sessionId: 'b',
      role: 'host',
      mode: 'request_control',
      phase: 'failed',
      result: 'failed',
      deviceCode: null,
      deviceName: '=1+2',
      platform: 'windows',
      startedAtMs: day,
      endedAtMs: null,
      durationMs: null,
    },
    {
      id: 9,
      sessionId: 'c',
      role: 'host',
      mode: 'full_control',
      phase: 'closed',
      result: 'completed',
      deviceCode: '987654321',
      deviceName: '家里',
      platform: 'linux',
      startedAtMs: day,
      endedAtMs: day,
      durationMs: 59600,
    },
  ];
  const page = await h.open({
    path: '/records',
    setup: { answers: { list_remote_session_records: { ok: records }, delete_remote_session_records: { ok: 3 } } },
  });
  await page.locator('.remote-record-card').nth(2).waitFor();
  assert.equal((await calls(page, 'list_remote_session_records'))[0].args.limit, 50);
  await page.getByPlaceholder('搜索设备名称、识别码、操作系统...').fill('windows');
  await page.locator('.remote-record-card').nth(1).waitFor({ state: 'detached' });
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: '导出记录' }).click(),
  ]);
  assert.match(download.suggestedFilename(), /^remote-session-records-\d{4}-\d{2}-\d{2}\.csv$/);
  const text = await readFile(await download.path(), 'utf8');
  assert.deepEqual(text.split('\r\n'), [
    '\ufeff"时间","设备","设备码","平台","方向","模式","结果","时长"',
    '"3月8日 09:05","\'=1+2","设备码未记录","windows","对方发起","请求控制","失败","未结束"',
  ]);
  await page.getByRole('button', { name: '清空' }).click();
  const confirm = page.locator('.ant-modal', { hasText: '清空全部会话记录' });
  await confirm.getByText('3', { exact: true }).waitFor();
  await dialogsStill(page);
  await confirm.getByRole('button', { name: '确认清空' }).click();
  await waitCall(page, 'delete_remote_session_records');
  assert.deepEqual((await calls(page, 'delete_remote_session_records'))[0].args, { recordIds: [7, 8, 9] });
  await page.getByText('已清空全部会话记录').waitFor();
});

test('settings: autostart unsupported, the revocation flow, 检查更新 disabled while updates are off', async () => {
  const page = await h.open({
    path: '/settings',
    setup: { answers: { get_autostart_enabled: { err: { code: 'INTERNAL', message: '读取开机启动状态失败: x' } } } },
  });
  await page.getByText('仅桌面安装版支持自启动配置').waitFor();
  assert.equal(await page.getByRole('switch', { name: '开机自动启动' }).isDisabled(), true);
  await page.getByRole('switch', { name: '剪贴板双向同步' }).click();
  assert.equal(
    await page.evaluate(() => JSON.parse(localStorage.getItem('corvane-settings')).state.clipboardSync),
    false,
  );

  await page.getByRole('tab', { name: '关于客户端' }).click();
  await page.getByTestId('os-badge').getByText('linux x86_64 · 免费版').waitFor();
  assert.equal(await page.getByRole('button', { name: '检查更新' }).isDisabled(), true);

  await page.getByRole('tab', { name: '安全与权限' }).click();
  await page.getByRole('button', { name: '取消授权' }).click();
  await page.getByRole('button', { name: '确认撤销授权' }).waitFor();
  await dialogsStill(page);
  await page.getByRole('button', { name: '确认撤销授权' }).click();
  await waitCall(page, 'revoke_authorization');
  await page.getByText('服务与隐私授权已撤销，软件已锁定并要求重新同意').waitFor();
  await emit(page, 'remote-authorization-changed', { authorized: false, version: 1, acceptedAt: null });
  await page.getByRole('heading', { name: '用户服务协议与隐私合规指引' }).waitFor();

  const supported = await h.open({
    path: '/settings',
    setup: { answers: { get_autostart_enabled: { ok: false }, set_autostart_enabled: { ok: true } } },
  });
  await supported.getByText('登录桌面时自动就绪远控服务').waitFor();
  await supported.getByRole('switch', { name: '开机自动启动' }).click();
  await supported.getByText('已开启开机自启动').waitFor();
  assert.deepEqual((await calls(supported, 'set_autostart_enabled'))[0].args, { enabled: true });
});

const placeholder = '内置 rendezvous 地址 rendezvous.corvane.example 是占位地址，未指向任何服务';
const goodStatus = {
  controllerEndpointConfigured: true,
  hostEndpointConfigured: true,
  controllerReady: true,
  hostReady: true,
  issues: [],
};
const placeholderStatus = {
  controllerEndpointConfigured: false,
  hostEndpointConfigured: false,
  controllerReady: false,
  hostReady: false,
  issues: [
    'Controller rendezvous 地址是内置的占位地址，未指向任何服务',
    'Host rendezvous 地址是内置的占位地址，未指向任何服务',
  ],
};
const listenerAs = (state, reason = null, retryInSeconds = null) => ({ state, reason, retryInSeconds });
const relayAlert = async (page) => {
  const alert = page.locator('.remote-settings-relay .ant-alert');
  await alert.waitFor();
  return {
    title: (await alert.locator('.ant-alert-title').innerText()).trim(),
    description: (await alert.locator('.ant-alert-description').count())
      ? (await alert.locator('.ant-alert-description').innerText()).trim()
      : null,
  };
};

test('settings: 远程服务 says ready only while the listener listens at a configured service, else what it found', async () => {
  const ready = '远程网络服务就绪：已支持 P2P 穿透与自托管中继双向连接。';
  const dns = 'error sending request: dns error: rv.example.org: Temporary failure in name resolution';
  const cases = [
    [
      'fresh install',
      listenerAs('unconfigured', placeholder),
      placeholderStatus,
      {
        title: '远程网络尚未完整配置',
        description: `远程服务尚未配置，请在「高级设置 - 远程服务」中填写 rendezvous 地址：${placeholder}`,
      },
    ],
    [
      'well-formed endpoints nobody answers at',
      listenerAs('retrying', dns, 4),
      goodStatus,
      { title: '远程网络服务未就绪：网络异常', description: `无法连接 rendezvous 服务，4 秒后重试：${dns}` },
    ],
    [
      'listening, the controller endpoint the placeholder',
      listenerAs('listening'),
      {
        ...placeholderStatus,
        hostEndpointConfigured: true,
        hostReady: true,
        issues: placeholderStatus.issues.slice(0, 1),
      },
      {
        title: '远程网络尚未完整配置',
        description:
          '请正确配置 Rendezvous 信令解析地址，保存后立即生效。Controller rendezvous 地址是内置的占位地址，未指向任何服务',
      },
    ],
    ['listening at a configured service', listenerAs('listening'), goodStatus, { title: ready, description: null }],
  ];
  for (const [name, listener, status, want] of cases) {
    const page = await h.open({
      path: '/settings',
      setup: { answers: { get_host_listener_status: { ok: listener }, get_remote_service_status: { ok: status } } },
    });
    await page.getByRole('tab', { name: '远程服务' }).click();
    await page.waitForFunction(
      (t) => document.querySelector('.remote-settings-relay .ant-alert-title')?.textContent?.trim() === t,
      want.title,
    );
    assert.deepEqual(await relayAlert(page), want, name);
  }
  // It follows the listener as it changes: the service gone, the ready line goes too.
  const page = await h.open({ path: '/settings' });
  await page.getByRole('tab', { name: '远程服务' }).click();
  await page.getByText(ready).waitFor();
  await emit(page, 'remote-service://host-listener', listenerAs('retrying', '心跳超时'));
  await page.getByText('远程网络服务未就绪：网络异常').waitFor();
  assert.equal(await page.getByText(ready).count(), 0);

  // A pair saved elsewhere (another window, the command): the tab reads the configuration
  // again when the listener's state moves, and does not keep the stale placeholder status.
  const fresh = await h.open({
    path: '/settings',
    setup: {
      answers: {
        get_host_listener_status: { ok: listenerAs('unconfigured', placeholder) },
        get_remote_service_status: { ok: placeholderStatus },
      },
    },
  });
  await fresh.getByRole('tab', { name: '远程服务' }).click();
  await fresh.getByText('远程网络尚未完整配置').waitFor();
  await fresh.evaluate((s) => window.__fake.answer('get_remote_service_status', { ok: s }), goodStatus);
  await emit(fresh, 'remote-service://host-listener', listenerAs('listening'));
  await fresh.getByText(ready).waitFor();
});

test('settings: 保存所有设置 saves the endpoints typed on 远程服务 through the core, or says it did not', async () => {
  const page = await h.open({ path: '/settings' });
  // The message the press shows: the first notice that was not there before it. (A count of
  // notices cannot tell: one of the last press's that closes meanwhile keeps the count down.)
  const saveAll = async () => {
    await page.evaluate(() => {
      for (const n of document.querySelectorAll('.ant-message-notice')) n.dataset.beforePress = '1';
    });
    await page.getByRole('button').filter({ hasText: '保存所有设置' }).click();
    const answer = page.locator('.ant-message-notice:not([data-before-press])').first();
    await answer.waitFor();
    return (await answer.innerText()).trim();
  };
  // Nothing typed: nothing is sent, and the other settings are in force already.
  assert.equal(await saveAll(), '所有高级设置已保存并生效');
  assert.equal((await calls(page, 'save_remote_service_config')).length, 0);

  // Typed, then another tab: what was typed is saved as typed.
  await page.getByRole('tab', { name: '远程服务' }).click();
  await page.locator('#controllerEndpoint').fill('https://rv.example.org/v1/rendezvous/resolve');
  await page.locator('#hostEndpoint').fill('https://rv.example.org/v1/rendezvous/host/listen');
  await page.getByRole('tab', { name: '常规设置' }).click();
  await page.evaluate(() =>
    window.__fake.answer('save_remote_service_config', {
      err: { code: 'INVALID_INPUT', message: '参数无效: 非本机 rendezvous 地址必须使用 https' },
    }),
  );
  assert.equal(await saveAll(), '远程服务地址未保存：参数无效: 非本机 rendezvous 地址必须使用 https');
  await page.evaluate(() =>
    window.__fake.answer('save_remote_service_config', {
      ok: {
        controllerEndpointConfigured: true,
        hostEndpointConfigured: true,
        controllerReady: true,
        hostReady: true,
        issues: [],
      },
    }),
  );
  await page.evaluate(() =>
    window.__fake.answer('get_remote_service_config', {
      ok: {
        controllerEndpoint: 'https://rv.example.org/v1/rendezvous/resolve',
        hostEndpoint: 'https://rv.example.org/v1/rendezvous/host/listen',
        persisted: true,
      },
    }),
  );
  assert.equal(await saveAll(), '所有高级设置已保存并生效，远程服务地址已更新');
  assert.deepEqual(
    (await calls(page, 'save_remote_service_config')).map((c) => c.args),
    Array(2).fill({
      input: {
        controllerEndpoint: 'https://rv.example.org/v1/rendezvous/resolve',
        hostEndpoint: 'https://rv.example.org/v1/rendezvous/host/listen',
      },
    }),
  );
  // Saved: the next 保存所有设置 has nothing of its own to send; an emptied field is not sent.
  assert.equal(await saveAll(), '所有高级设置已保存并生效');
  await page.getByRole('tab', { name: '远程服务' }).click();
  assert.equal(await page.locator('#hostEndpoint').inputValue(), 'https://rv.example.org/v1/rendezvous/host/listen');
  await page.locator('#hostEndpoint').fill('');
  assert.equal(await saveAll(), '远程服务地址未保存：请输入 Controller rendezvous 地址和 Host rendezvous 地址');
  assert.equal((await calls(page, 'save_remote_service_config')).length, 2);
});
