// The page's root in every kind of window: agreement gate, label routing, show-main, error
// boundary, theme, legal centre.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, dialogsStill, emit, useHarness, waitCall } from './harness.mjs';

const h = useHarness();

const LOCKED = { authorized: false, version: 1, acceptedAt: null };
const OPEN = { authorized: true, version: 1, acceptedAt: 1700000000 };
const contentOf = {
  main: (p) => p.getByTestId('main-frame'),
  'connection-approval': (p) => p.locator('[data-view=approval-full]'),
  'remote-session-pending-abc': (p) => p.locator('[data-view=session-window]'),
};

test('every window stays behind the agreement until accepted; the event unlocks the others, a revoke relocks all', async () => {
  const pages = {};
  for (const label of Object.keys(contentOf)) {
    pages[label] = await h.open({ setup: { label, answers: { get_authorization_status: { ok: LOCKED } } } });
    await pages[label].getByRole('heading', { name: '用户服务协议与隐私合规指引' }).waitFor();
    await pages[label].waitForFunction(() => window.__fake.calls.some((c) => c.cmd === '(ready)'));
  }
  const main = pages.main;
  await main.getByRole('button', { name: '同意并开始使用' }).click();
  await main.getByText('请先勾选并同意用户服务协议与隐私保护政策').waitFor();
  assert.equal((await calls(main, 'accept_authorization')).length, 0);
  await main.getByRole('checkbox').check();
  await main.getByRole('button', { name: '同意并开始使用' }).click();
  await contentOf.main(main).waitFor();
  await main.getByText('授权成功，欢迎使用 Corvane').waitFor();

  // The core tells the other windows; each unlocks to its own content.
  for (const label of ['connection-approval', 'remote-session-pending-abc']) {
    assert.equal(await contentOf[label](pages[label]).count(), 0);
    await emit(pages[label], 'remote-authorization-changed', OPEN);
    await contentOf[label](pages[label]).waitFor();
  }
  for (const [label, page] of Object.entries(pages)) {
    await emit(page, 'remote-authorization-changed', LOCKED);
    await page.getByRole('heading', { name: '用户服务协议与隐私合规指引' }).waitFor();
    assert.equal(await contentOf[label](page).count(), 0, label);
    assert.deepEqual(page.errors, [], label);
  }
  // Only main's agreement page quits; another window's close needs no page.
  for (const [label, page] of Object.entries(pages)) {
    await emit(page, 'app://close-requested', null);
    await page.waitForTimeout(100);
    assert.equal((await calls(page, 'quit_application')).length, label === 'main' ? 1 : 0, label);
  }
});

test('a failed status read keeps the gate; closing the window before acceptance quits; declining quits', async () => {
  const page = await h.open({
    setup: { answers: { get_authorization_status: { err: { code: 'DATABASE_ERROR', message: '数据库错误: x' } } } },
  });
  await page.getByRole('heading', { name: '用户服务协议与隐私合规指引' }).waitFor();
  await emit(page, 'app://close-requested', null);
  await waitCall(page, 'quit_application');
  assert.equal(await page.getByTestId('close-dialog').count(), 0);
  await page.getByRole('button', { name: '不同意并退出' }).click();
  await page.waitForFunction(() => window.__fake.named('quit_application').length === 2);
});

test('label routing: the session prefix needs its hyphen; the approval window is transparent', async () => {
  const cases = [
    ['remote-session-x', '[data-view=session-window]'],
    ['remote-sessionx', '[data-testid=main-frame]'],
    ['main2', '[data-testid=main-frame]'],
    ['connection-approval', '[data-view=approval-full]'],
  ];
  for (const [label, selector] of cases) {
    const page = await h.open({ setup: { label } });
    await page.locator(selector).waitFor();
    const classes = await page.evaluate(() => [document.documentElement.className, document.body.className]);
    const marked = label === 'connection-approval';
    assert.deepEqual(
      classes.map((c) => c.includes('host-status-window')),
      [marked, marked],
      label,
    );
    // The dock watcher polls only in the main window; the approval window reads its own.
    if (label !== 'connection-approval')
      assert.equal((await calls(page, 'get_connection_approval_requests')).length, 0, label);
  }
});

test('show-main runs at 0, 500 and 5,000 ms after a normal launch only', async () => {
  const shows = (page) =>
    page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'plugin:window|show' && !c.args.label).length);
  for (const [fromAutostart, expected] of [
    [false, [1, 1, 2, 2, 3, 3]],
    [true, [0, 0, 0, 0, 0, 0]],
  ]) {
    const page = await h.open({ clock: true, setup: { answers: { is_autostart_launch: { ok: fromAutostart } } } });
    await page.waitForFunction(() => window.__fake.named('is_autostart_launch').length === 1);
    const seen = [];
    for (const step of [0, 499, 1, 4499, 1, 20000]) {
      await page.clock.runFor(step);
      await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
      seen.push(await shows(page));
    }
    assert.deepEqual(seen, expected, `autostart ${fromAutostart}`);
    assert.equal((await calls(page, 'is_autostart_launch')).length, 1, 'one memoised answer');
    assert.equal((await calls(page, 'plugin:window|hide')).length, 0, 'the window stays as the shell made it');
  }
  const approval = await h.open({ clock: true, setup: { label: 'connection-approval' } });
  await approval.clock.runFor(6000);
  assert.equal(await shows(approval), 0);
});

test('a view that throws shows the error panel; 重试 renders it again', async () => {
  const page = await h.open({ path: '/records', setup: { answers: { list_remote_session_records: { ok: {} } } } });
  await page.getByText('页面出错了').waitFor();
  await page.evaluate(() => window.__fake.answer('list_remote_session_records', { ok: [] }));
  await page.getByRole('button', { name: '重试' }).click();
  await page.getByText('暂无会话历史记录').waitFor();
});

test('theme: bad stored values are replaced and written back; 跟随系统 follows a live change; accents and 恢复默认', async () => {
  const page = await h.open({ storage: { corvane_themeMode: 'blue', corvane_accentColor: 'red' } });
  await page.getByTestId('main-frame').waitFor();
  const state = () =>
    page.evaluate(() => ({
      theme: document.documentElement.dataset.theme,
      accent: document.documentElement.style.getPropertyValue('--accent'),
      stored: [localStorage.getItem('corvane_themeMode'), localStorage.getItem('corvane_accentColor')],
    }));
  await page.waitForFunction(() => localStorage.getItem('corvane_themeMode') === 'light');
  assert.deepEqual(await state(), { theme: 'light', accent: '#2563eb', stored: ['light', 'blue'] });

  await page.getByRole('button', { name: '皮肤与色彩主题设置' }).click();
  const picker = page.getByRole('dialog', { name: '个性化皮肤与主题' });
  await picker.getByRole('button', { name: '跟随系统' }).click();
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await picker.getByRole('button', { name: '选择极客黑' }).click();
  assert.deepEqual(await state(), { theme: 'dark', accent: '#334155', stored: ['system', 'slate'] });
  await picker.getByRole('button', { name: '恢复默认' }).click();
  assert.deepEqual(await state(), { theme: 'light', accent: '#2563eb', stored: ['light', 'blue'] });
  await page.mouse.click(600, 500);
  await picker.waitFor({ state: 'detached' });
});

test('the legal centre opens on the asked tab; links in the check box label do not tick it', async () => {
  const page = await h.open({ setup: { answers: { get_authorization_status: { ok: LOCKED } } } });
  const check = page.getByRole('checkbox');
  await check.waitFor();
  const legal = page.getByRole('dialog').filter({ hasText: '法律条款与安全合规中心' });
  await page.locator('.remote-authorization-check').getByText('《用户服务协议》').click();
  assert.equal(await check.isChecked(), false);
  await legal.getByRole('tab', { name: '用户服务协议', selected: true }).waitFor();
  await dialogsStill(page);
  await legal.getByRole('tab', { name: '防诈安全指引' }).click();
  const shown = legal.getByRole('tabpanel');
  await shown.getByText('请牢记：任何要求您开启远程控制').waitFor();
  await shown.getByText('授权状态仅保存在本机，您可以随时在设置中撤销。').waitFor();
  await page.locator('.remote-authorization-legal-modal .ant-modal-close').click();
  await legal.waitFor({ state: 'hidden' });
  await page.locator('.remote-authorization-summary').getByText('《隐私保护政策》').click();
  await legal.getByRole('tab', { name: '隐私保护政策', selected: true }).waitFor();
  assert.equal(await shown.getByText('请牢记：任何要求您开启远程控制').count(), 0);
  await shown.getByText('硬件标识').waitFor();
});
