// Smoke tests of the real velmar: WebKitWebDriver drives its main window, and plain starts
// check the single instance and the tray's quit. Needs DISPLAY and a session bus with the fake
// desktop (scripts/with-desktop.sh); VELMAR names the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { mkdtemp, mkdir, readFile, rm, chmod } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

const velmar = process.env.VELMAR;
const run = promisify(execFile);
let home;

async function isolatedEnv() {
  const dir = await mkdtemp(path.join(tmpdir(), 'velmar-e2e-'));
  await mkdir(path.join(dir, 'rt'));
  await chmod(path.join(dir, 'rt'), 0o700);
  return {
    dir,
    env: { ...process.env, HOME: dir, XDG_DATA_HOME: `${dir}/data`, XDG_STATE_HOME: `${dir}/state`,
      XDG_CONFIG_HOME: `${dir}/config`, XDG_RUNTIME_DIR: `${dir}/rt`,
      REMOTE_RENDEZVOUS_ENDPOINT: 'http://127.0.0.1:9/v1/rendezvous/resolve',
      REMOTE_HOST_RENDEZVOUS_ENDPOINT: 'http://127.0.0.1:9/v1/rendezvous/host/listen' },
  };
}

async function waitFor(pred, what, tries = 200) {
  for (let i = 0; i < tries; i++) {
    const v = await pred();
    if (v) return v;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

const exited = (child) => new Promise((r) => child.on('exit', (code, signal) => r(signal ? `signal ${signal}` : code)));

before(async () => {
  assert.ok(velmar, 'VELMAR must name the program');
  home = await isolatedEnv();
});
after(async () => { if (home) await rm(home.dir, { recursive: true, force: true }); });

test('WebDriver: bridge round trip, CSP, asset rules, refusals', async () => {
  const port = 4444 + Math.floor(Math.random() * 2000);
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: 'ignore', env: home.env });
  const base = `http://127.0.0.1:${port}`;
  const wd = async (method, url, body) => {
    const r = await fetch(base + url, { method, headers: { 'content-type': 'application/json' }, body: body && JSON.stringify(body) });
    const j = await r.json();
    if (!r.ok) throw new Error(`${method} ${url}: ${JSON.stringify(j.value)}`);
    return j.value;
  };
  let sid;
  try {
    await waitFor(() => wd('GET', '/status').then(() => true, () => false), 'the driver');
    const caps = await wd('POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': {
      binary: velmar, args: ['--automation'] } } } });
    sid = caps.sessionId;
    await wd('POST', `/session/${sid}/url`, { url: 'app://localhost/index.html' });
    const js = (script) => wd('POST', `/session/${sid}/execute/async`, { script, args: [] });
    const call = (cmd, args = {}) => js(`const done = arguments[0];
      window.__app.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)}).then((v) => done({ ok: v }), (e) => done({ err: e }));`);

    assert.deepEqual(await call('greet', { name: '测试' }), { ok: 'Hello, 测试! 来自 C++ 核心的问候!' });
    assert.equal((await call('plugin:window|show')).ok, null);
    for (const [cmd, args] of [['plugin:window|set_title', { title: 'x' }], ['plugin:webview|create_webview', {}],
      ['plugin:autostart|enable', {}], ['plugin:opener|open_url', { url: 'file:///etc/passwd' }]]) {
      assert.ok('err' in (await call(cmd, args)), cmd);
    }
    assert.match(String((await call('no_such_command')).err), /not found/);

    const fetched = await js(`const done = arguments[0]; (async () => {
      const doc = await fetch('/index.html?x=1');
      const upper = await fetch('/INDEX.HTML');
      done({ status: doc.status, csp: doc.headers.get('content-security-policy'), type: doc.headers.get('content-type'),
        root: (await doc.text()).includes('<div id="root">'), upper: upper.status });
    })();`);
    assert.equal(fetched.status, 200);
    assert.equal(fetched.root, true);
    assert.equal(fetched.upper, 404);
    assert.match(fetched.type, /^text\/html/);
    assert.match(fetched.csp, /script-src 'self'/);

    const inline = await js(`const done = arguments[0];
      const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(s); setTimeout(() => done(window.__inlineRan === true), 100);`);
    assert.equal(inline, false, 'the CSP blocks inline script');

    const forged = await js(`const done = arguments[0];
      window.webkit.messageHandlers.app.postMessage(JSON.stringify({ t: 'forged', cmd: 'greet', args: { name: 'x' } }))
        .then((raw) => done(JSON.parse(raw)), (e) => done({ threw: String(e) }));`);
    assert.equal(forged.ok, false);

    await js(`const done = arguments[0]; location.href = 'https://127.0.0.1:9/elsewhere'; setTimeout(() => done(1), 300);`);
    assert.equal(await wd('GET', `/session/${sid}/url`).then((u) => u.startsWith('app://localhost/')), true);
  } finally {
    if (sid) await wd('DELETE', `/session/${sid}`).catch(() => undefined);
    driver.kill('SIGTERM');
    await exited(driver);
  }
});

test('a second start hands over and exits 0; 退出 in the tray ends the first with 0', async () => {
  const fakeLog = process.env.VELMAR_FAKE_DESKTOP_LOG;
  assert.ok(fakeLog, 'runs under scripts/with-desktop.sh');
  const before = (await readFile(fakeLog, 'utf8')).split('\n').filter((l) => l.startsWith('ITEM ')).length;
  const first = spawn(velmar, [], { env: home.env, stdio: 'ignore' });
  const firstExit = exited(first);
  const item = await waitFor(async () => (await readFile(fakeLog, 'utf8')).split('\n').filter((l) => l.startsWith('ITEM '))[before],
    'the tray item');
  const second = await run(velmar, ['--from-autostart'], { env: home.env }).then(() => 0, (e) => e.code);
  assert.equal(second, 0);
  assert.equal(first.exitCode, null, 'the first instance keeps running');

  const [, bus, objectPath] = item.split(' ');
  const gdbus = (...args) => run('gdbus', ['call', '--session', '--dest', bus, ...args]).then((r) => r.stdout);
  const props = await gdbus('--object-path', objectPath, '--method', 'org.freedesktop.DBus.Properties.Get',
    'org.kde.StatusNotifierItem', 'Menu');
  const menu = props.match(/objectpath '([^']+)'/)[1];
  const layout = await gdbus('--object-path', menu, '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]');
  assert.ok(layout.indexOf('显示窗口') < layout.indexOf('退出'));
  const quitId = layout.split('(').find((part) => part.includes("'退出'")).match(/^(?:int32 )?(\d+),/)[1];
  await gdbus('--object-path', menu, '--method', 'com.canonical.dbusmenu.Event', quitId, 'clicked', '<"">', '0');
  assert.equal(await firstExit, 0);
});
