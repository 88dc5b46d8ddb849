// The files page against the fake bridge: one-by-one transfers with a task each, the folder
// drop warning, and drags between the panes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, useHarness, waitCall } from './harness.mjs';

const h = useHarness();

const file = (dir, name, size) => ({
  name,
  path: `${dir}/${name}`,
  entryType: 'file',
  sizeBytes: size,
  modifiedAtMs: 1700000000000,
});
const folder = (dir, name) => ({
  name,
  path: `${dir}/${name}`,
  entryType: 'folder',
  sizeBytes: null,
  modifiedAtMs: null,
});
const session = {
  sessionId: 'c1',
  role: 'controller',
  phase: 'connected',
  deviceName: '办公室电脑',
  deviceCode: '987654321',
};
const answers = (over = {}) => ({
  get_remote_session_snapshot: { ok: session },
  register_file_transfer_session: { ok: null },
  list_local_directory: {
    ok: {
      path: '/home/u',
      parent: '/home',
      entries: [file('/home/u', 'a.txt', 1536), file('/home/u', 'b.zip', 10), folder('/home/u', 'docs')],
    },
  },
  list_remote_directory: { ok: [file('/srv', 'r.log', 2048)] },
  upload_local_file: { ok: 5 },
  download_remote_file: { ok: '/home/u/r.log' },
  ...over,
});

test('uploads go one after the other, each with its own task; a host session never becomes current', async () => {
  const page = await h.open({ path: '/files', setup: { answers: answers({ upload_local_file: { hold: true } }) } });
  await page.getByText('已连接: 办公室电脑').waitFor();
  await page.getByText('r.log').waitFor();
  assert.deepEqual(
    (await calls(page, 'register_file_transfer_session')).map((c) => c.args),
    [{ sessionId: 'c1', direction: 'download' }],
  );
  await page.getByText('1.5 KB').waitFor();
  await page.getByText('全选 0/3').first().click();
  await page.getByRole('button', { name: '上传' }).click();
  await page.waitForFunction(() => window.__fake.heldCount('upload_local_file') === 1);
  const [first] = await calls(page, 'upload_local_file');
  assert.deepEqual(first.args, { sessionId: 'c1', localPath: '/home/u/a.txt', remotePath: '/a.txt' });
  await page.getByText('等待中').first().waitFor();
  await page.evaluate(() => window.__fake.release('upload_local_file', { err: { code: 'X', message: '通道已关闭' } }));
  await page.waitForFunction(() => window.__fake.heldCount('upload_local_file') === 1);
  assert.equal((await calls(page, 'upload_local_file')).length, 2, 'the second file waits for the first');
  await page.evaluate(() => window.__fake.release('upload_local_file', { ok: 10 }));
  await page.getByText('已上传: b.zip').waitFor();
  const statuses = await page.locator('.remote-files-task').evaluateAll((els) => els.map((e) => e.dataset.status));
  assert.deepEqual(statuses, ['failed', 'completed']);

  // A host snapshot this machine serves is not a session of this page.
  await emit(page, 'remote-session://snapshot', { sessionId: 'h1', role: 'host', phase: 'connected' });
  await page.getByText('已连接: 办公室电脑').waitFor();
  await emit(page, 'remote-session://snapshot', { ...session, phase: 'closed' });
  await page.getByText('暂未连接远程设备').first().waitFor();
});

test('a desktop drop warns about folders and unreadable paths and uploads the files', async () => {
  const page = await h.open({ path: '/files', setup: { answers: answers() } });
  await page.getByText('r.log').waitFor();
  await emit(page, 'app://file-drop', { type: 'enter' });
  await page.getByText('系统文件拖入窗口以上传').first().waitFor();
  await emit(page, 'app://file-drop', { type: 'drop', paths: ['/home/u/docs', '/home/u/a.txt', 'nothing'] });
  await page.getByText('暂不支持拖拽文件夹，请选择文件上传').waitFor();
  await page.getByText('1 个拖入路径无法读取，已跳过').waitFor();
  await page.getByText('已上传: a.txt').waitFor();
  assert.deepEqual(
    (await calls(page, 'upload_local_file')).map((c) => c.args.localPath),
    ['/home/u/a.txt'],
  );
});

test('dragging a remote file onto its own pane transfers nothing; onto the local pane downloads it', async () => {
  const page = await h.open({ path: '/files', setup: { answers: answers() } });
  const entry = page.locator('[data-pane=remote] .remote-files-entry', { hasText: 'r.log' });
  await entry.waitFor();
  await entry.dragTo(page.locator('[data-pane=remote] .remote-files-pane-header'));
  await page.waitForTimeout(200);
  assert.equal((await calls(page, 'download_remote_file')).length, 0);
  assert.equal((await calls(page, 'upload_local_file')).length, 0);
  await entry.dragTo(page.locator('[data-pane=local] .remote-files-list'));
  await page.getByText('已下载 r.log 到 /home/u/r.log').waitFor();
  assert.deepEqual(
    (await calls(page, 'download_remote_file')).map((c) => c.args),
    [{ sessionId: 'c1', remotePath: '/srv/r.log', localDirectory: '/home/u' }],
  );
  assert.equal(await entry.evaluate((e) => e.classList.contains('is-selected')), false, 'the drop is not a click');
});

test('a remote listing that fails while the session starts is tried again at its next snapshot, so 上传 has a target; 进入 opens a typed remote folder', async () => {
  const page = await h.open({
    path: '/files',
    setup: {
      answers: answers({
        get_remote_session_snapshot: { ok: { ...session, phase: 'connecting' } },
        list_remote_directory: { err: { code: 'FILE_CHANNEL_UNAVAILABLE', message: '文件通道尚未就绪' } },
      }),
    },
  });
  await waitCall(page, 'list_remote_directory');
  await page.getByText('等待连接...').waitFor();
  await page.evaluate(
    (entry) => window.__fake.answer('list_remote_directory', { ok: [entry] }),
    file('', 'r.log', 2048),
  );
  await emit(page, 'remote-session://snapshot', session);
  await page.locator('[data-pane=remote] .remote-files-entry', { hasText: 'r.log' }).waitFor();
  assert.deepEqual(
    (await calls(page, 'list_remote_directory')).map((c) => c.args),
    [
      { sessionId: 'c1', path: '/' },
      { sessionId: 'c1', path: '/' },
    ],
  );
  await page.locator('[data-pane=local] .remote-files-entry', { hasText: 'a.txt' }).click();
  await page.getByRole('button', { name: '上传' }).click();
  await page.getByText('已上传: a.txt').waitFor();
  assert.equal(await page.locator('.remote-files-task').count(), 1);

  const enter = page.locator('[data-pane=remote] .remote-files-toolbar').getByRole('button', { name: '进入' });
  await page.getByLabel('远程目录路径').fill('  ');
  assert.equal(await enter.isDisabled(), true);
  await page.getByLabel('远程目录路径').fill('/srv ');
  await enter.click();
  await page.waitForFunction(() => window.__fake.named('list_remote_directory').some((c) => c.args.path === '/srv'));
  await page.locator('[data-pane=remote] .remote-files-path', { hasText: '/srv' }).waitFor();
  assert.deepEqual(page.errors, []);
});

test('a session without control shows why the remote folders are closed, not an empty folder; given control, they open', async () => {
  const refusal = '当前会话没有控制权限，不能访问远端文件';
  const page = await h.open({
    path: '/files',
    setup: {
      answers: answers({
        get_remote_session_snapshot: { ok: { ...session, mode: 'view', controlAllowed: false } },
        list_remote_directory: { err: { code: 'REMOTE_FILE_FAILED', message: refusal } },
      }),
    },
  });
  const remote = page.locator('[data-pane=remote]');
  await remote.getByRole('status').filter({ hasText: refusal }).waitFor();
  assert.equal(await remote.getByText('此目录为空').count(), 0);
  assert.equal(await remote.getByText('等待连接...').count(), 0);
  assert.equal(await page.getByLabel('远程目录路径').isDisabled(), true);

  await page.evaluate(
    (entry) => window.__fake.answer('list_remote_directory', { ok: [entry] }),
    file('', 'r.log', 2048),
  );
  await emit(page, 'remote-session://snapshot', { ...session, mode: 'request_control', controlAllowed: true });
  await remote.locator('.remote-files-entry', { hasText: 'r.log' }).waitFor();
  assert.equal(await remote.getByText(refusal).count(), 0);
});
