// The approval window and the main window's host dock against the fake bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, useHarness, waitCall } from './harness.mjs';

const h = useHarness();

const request = (id, code = '111222333', mode = 'request_control', marks = {}) => ({
  sessionId: id,
  controllerDeviceId: 'dev',
  controllerDeviceCode: code,
  mode,
  requestedCapabilities: [],
  expiresInSeconds: 58,
  firstContact: false,
  identityChanged: false,
  ...marks,
});
const host = (id, over = {}) => ({
  sessionId: id,
  role: 'host',
  phase: 'connected',
  mode: 'request_control',
  deviceCode: '111222333',
  controlAllowed: true,
  ...over,
});
const monitor = {
  position: { x: 0, y: 0 },
  size: { width: 1920, height: 1080 },
  workArea: { position: { x: 0, y: 0 }, size: { width: 1920, height: 1040 } },
  scaleFactor: 1,
};

test('full form: placed at the corner, shown on top; accept gives a placeholder that active-sessions replaces; empty hides', async () => {
  const page = await h.open({
    setup: {
      label: 'connection-approval',
      answers: {
        get_connection_approval_requests: { ok: [request('r1'), request('r2', '12345678', 'view')] },
        get_remote_session_snapshot: { ok: null },
        respond_connection_approval: { ok: null },
        'plugin:window|current_monitor': { ok: monitor },
        'plugin:window|scale_factor': { ok: 1 },
      },
    },
  });
  await page.getByText('2个请求').waitFor();
  await page.getByText('设备码: 111 222 333').waitFor();
  await page.getByText('设备码: 旧版连接未提供').waitFor();
  await page.getByText('仅观看 · 58 秒后失效').waitFor();
  const [size] = await calls(page, 'plugin:window|set_size');
  const [pos] = await calls(page, 'plugin:window|set_position');
  assert.deepEqual(
    [size.args, pos.args],
    [
      { width: 350, height: 520 },
      { x: 1554, y: 504 },
    ],
  );
  await waitCall(page, 'plugin:window|set_always_on_top', '(c) => c.args.value === true');
  await waitCall(page, 'plugin:window|show');

  await page.locator('.host-request-card').first().getByRole('button', { name: '接受' }).click();
  await page.getByText('已接受远程连接').waitFor();
  assert.deepEqual(
    (await calls(page, 'respond_connection_approval')).map((c) => c.args),
    [{ sessionId: 'r1', approved: true }],
  );
  // The core no longer lists answered or expired requests.
  await page.evaluate(() => window.__fake.answer('get_connection_approval_requests', { ok: [] }));
  await page.getByText('连接建立中').first().waitFor();
  // As the core does, its current session (the poll's answer) follows the events.
  await page.evaluate((s) => window.__fake.answer('get_remote_session_snapshot', { ok: s }), host('r1'));
  await emit(page, 'remote-session://active-sessions', [host('r1'), { ...host('c1'), role: 'controller' }]);
  await page.getByText('1人受控中').waitFor();
  await page.locator('.host-user-badge', { hasText: '已连接' }).waitFor();
  await page.evaluate(
    (s) => window.__fake.answer('get_remote_session_snapshot', { ok: s }),
    host('r1', { phase: 'closed' }),
  );
  await emit(page, 'remote-session://snapshot', host('r1', { phase: 'closed' }));
  await waitCall(page, 'plugin:window|hide');
  assert.deepEqual(page.errors, []);
});

test('a request new under its code, or from another device than before under it, says so on its card', async () => {
  const page = await h.open({
    setup: {
      label: 'connection-approval',
      answers: {
        get_connection_approval_requests: {
          ok: [
            request('m1', '111222333', 'view', { firstContact: true }),
            request('m2', '444555666', 'view', { identityChanged: true }),
            request('m3', '777888999', 'view'),
          ],
        },
        get_remote_session_snapshot: { ok: null },
        'plugin:window|current_monitor': { ok: monitor },
        'plugin:window|scale_factor': { ok: 1 },
      },
    },
  });
  const card = (code) => page.locator('.host-request-card', { hasText: `设备码: ${code}` });
  await card('111 222 333').getByText('首次连接：此前没有设备以该设备码连接过本机').waitFor();
  await card('444 555 666')
    .getByRole('alert')
    .getByText('注意：该设备码对应的设备身份与上次不同，可能有人冒充')
    .waitFor();
  assert.equal(await card('777 888 999').locator('.host-request-note, .host-request-warning').count(), 0);
  assert.equal(await card('444 555 666').locator('.host-request-note').count(), 0);
  assert.deepEqual(page.errors, []);
});

test("协作 sets the core's switch and shows its answer; a refusal re-reads the switch, the flag stays as the core holds it", async () => {
  const page = await h.open({
    setup: {
      label: 'connection-approval',
      answers: {
        get_remote_session_snapshot: { ok: host('h1') },
        get_remote_collaboration: { ok: true },
        set_remote_collaboration: { ok: false },
      },
    },
  });
  await page.getByText('1人受控中').waitFor();
  const collab = page.locator('.host-toggle', { hasText: '协作' });
  await collab.click();
  await page.getByText('已切换为仅观看模式').waitFor();
  assert.equal(await collab.evaluate((b) => b.classList.contains('active')), false);
  await page.evaluate(() => {
    window.__fake.answer('set_remote_collaboration', { err: { code: 'X', message: '授权失败' } });
    window.__fake.answer('get_remote_collaboration', { ok: false });
  });
  await collab.click();
  await page.getByText('授权失败').waitFor();
  assert.deepEqual(
    (await calls(page, 'set_remote_collaboration')).map((c) => c.args),
    [{ enabled: false }, { enabled: true }],
  );
  assert.equal(await page.getByText('已恢复键鼠协作模式').count(), 0);
  assert.equal(await collab.evaluate((b) => b.classList.contains('active')), false, 'the flag stays off');
  // The core keeps its sessions to viewing itself: the page restricts or approves none.
  assert.deepEqual(
    [...(await calls(page, 'restrict_remote_control')), ...(await calls(page, 'approve_remote_control'))],
    [],
  );
  for (const name of ['录屏', '标注'])
    assert.equal(await page.locator('.host-toggle', { hasText: name }).isDisabled(), true);
  await page.getByRole('button', { name: '允许访问' }).click();
  assert.equal(await page.getByLabel('隐私屏幕模式').isDisabled(), true);
});

test('a session whose control ended shows 仅观看 and 允许控制, which approves it again; one with control offers nothing', async () => {
  const page = await h.open({
    setup: {
      label: 'connection-approval',
      answers: {
        get_remote_session_snapshot: { ok: host('h1', { mode: 'view', controlAllowed: false }) },
        approve_remote_control: { ok: null },
      },
    },
  });
  await page.getByText('权限: 仅观看 · 已连接').waitFor();
  await page.getByRole('button', { name: '允许控制' }).click();
  await waitCall(page, 'approve_remote_control');
  assert.deepEqual(
    (await calls(page, 'approve_remote_control')).map((c) => c.args),
    [{ sessionId: 'h1', ttlSeconds: 1800 }],
  );
  // The core's snapshot changes with its notice, as the real core's does: a later poll of the
  // old answer would take the control back on the page.
  await page.evaluate((s) => window.__fake.answer('get_remote_session_snapshot', { ok: s }), host('h1'));
  await emit(page, 'remote-session://active-sessions', [host('h1')]);
  await page.getByText('权限: 键鼠控制 · 已连接').waitFor();
  assert.equal(await page.getByRole('button', { name: '允许控制' }).count(), 0);
});

test("a reopened window shows the core's 协作 (off), accepts without restricting anything itself, and the toast waits for the core", async () => {
  const page = await h.open({
    setup: {
      label: 'connection-approval',
      answers: {
        get_connection_approval_requests: { ok: [request('r1')] },
        get_remote_session_snapshot: { ok: null },
        get_remote_collaboration: { ok: false },
        respond_connection_approval: { ok: null },
        set_remote_collaboration: { hold: true },
      },
    },
  });
  const collab = page.locator('.host-toggle', { hasText: '协作' });
  await page.getByText('1个请求').waitFor();
  await page.waitForFunction(() => !document.querySelector('.host-toggle.active'));
  assert.equal(await page.locator('.host-collab-indicator').getAttribute('title'), '仅观看模式');
  await page.getByRole('button', { name: '接受' }).click();
  await page.evaluate(() => window.__fake.answer('get_connection_approval_requests', { ok: [] }));
  await page.evaluate(
    (s) => window.__fake.answer('get_remote_session_snapshot', { ok: s }),
    host('r1', { mode: 'view', controlAllowed: false }),
  );
  await emit(page, 'remote-session://active-sessions', [host('r1', { mode: 'view', controlAllowed: false })]);
  await page.getByText('权限: 仅观看 · 已连接').waitFor();
  assert.equal(await page.getByRole('button', { name: '允许控制' }).count(), 0, 'no control offered while 协作 is off');
  assert.deepEqual(await calls(page, 'restrict_remote_control'), []);

  await collab.click();
  await waitCall(page, 'set_remote_collaboration');
  assert.equal(await page.getByText('已恢复键鼠协作模式').count(), 0);
  await page.evaluate(() => window.__fake.release('set_remote_collaboration', { ok: true }));
  await page.getByText('已恢复键鼠协作模式').waitFor();
  assert.equal(await collab.evaluate((b) => b.classList.contains('active')), true);
  assert.deepEqual(
    (await calls(page, 'set_remote_collaboration')).map((c) => c.args),
    [{ enabled: true }],
  );
  assert.deepEqual(page.errors, []);
});

test('dock form: in the main window, collapses and expands without touching the window', async () => {
  const page = await h.open({ setup: { answers: { get_connection_approval_requests: { ok: [request('r1')] } } } });
  await page.locator('.host-dock-fallback').getByText('1个请求').waitFor();
  await page.getByRole('button', { name: '收缩' }).click();
  await page.getByRole('button', { name: '展开远程连接面板' }).click();
  await page.getByText('远程连接请求').waitFor();
  await page.getByRole('button', { name: '拒绝' }).click();
  const moves = [
    ...(await calls(page, 'plugin:window|set_size')),
    ...(await calls(page, 'plugin:window|set_position')),
    ...(await calls(page, 'plugin:window|hide')),
  ];
  assert.deepEqual(moves, []);
});

test('full form: a press on the header hands the move to the shell; a press on its buttons does not', async () => {
  const page = await h.open({
    setup: {
      label: 'connection-approval',
      answers: {
        get_connection_approval_requests: { ok: [request('r1')] },
        get_remote_session_snapshot: { ok: null },
        'plugin:window|current_monitor': { ok: monitor },
        'plugin:window|scale_factor': { ok: 1 },
      },
    },
  });
  await page.getByText('1个请求').waitFor();
  await page.locator('.host-dock-header .host-dock-title').hover();
  await page.mouse.down();
  await waitCall(page, 'plugin:window|start_dragging');
  await page.mouse.up();
  await page.locator('.host-dock-header').getByRole('button', { name: '收缩' }).hover();
  await page.mouse.down();
  await page.mouse.up();
  await page.waitForTimeout(200);
  assert.equal((await calls(page, 'plugin:window|start_dragging')).length, 1);
  assert.deepEqual(page.errors, []);
});
