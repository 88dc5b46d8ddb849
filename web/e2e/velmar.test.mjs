// Smoke tests of the real velmar: WebKitWebDriver drives its main window, and plain starts
// check the single instance and the tray's quit. Needs DISPLAY and a session bus with the fake
// desktop (scripts/with-desktop.sh); VELMAR names the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { isolatedEnv, waitFor, exited, withDriver, inPage, run_in, searchWindows, spawn } from './velmar-driver.mjs';
import { mkdir, readFile, readdir, rm, chmod, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';

const velmar = process.env.VELMAR;
const run = promisify(execFile);
let home;

// The latest modification time (ms) of any file below dir.
async function newestChange(dir) {
  let newest = 0;
  const entries = await readdir(dir, { recursive: true, withFileTypes: true }).catch(() => []);
  for (const e of entries) {
    if (!e.isFile()) continue;
    const s = await stat(path.join(e.path ?? e.parentPath, e.name)).catch(() => null);
    if (s) newest = Math.max(newest, s.mtimeMs);
  }
  return newest;
}

before(async () => {
  assert.ok(velmar, 'VELMAR must name the program');
  home = await isolatedEnv();
});
after(async () => {
  if (home) await rm(home.dir, { recursive: true, force: true });
});

test('WebDriver: bridge round trip, CSP, asset rules, refusals', async () => {
  await withDriver(home.env, async ({ wd, session }) => {
    const { sid, js, settled } = await session();
    // Every call here may be repeated, so each may meet the window's own first load.
    const call = (cmd, args = {}) =>
      settled(`const done = arguments[0];
      window.__app.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)}).then((v) => done({ ok: v }), (e) => done({ err: e }));`);

    assert.deepEqual(await call('greet', { name: '测试' }), { ok: 'Hello, 测试! 来自 C++ 核心的问候!' });
    assert.equal((await call('plugin:window|show')).ok, null);
    for (const [cmd, args] of [
      ['plugin:window|set_title', { title: 'x' }],
      ['plugin:webview|create_webview', {}],
      ['plugin:autostart|enable', {}],
      ['plugin:opener|open_url', { url: 'file:///etc/passwd' }],
    ]) {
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

    await js(
      `const done = arguments[0]; location.href = 'https://127.0.0.1:9/elsewhere'; setTimeout(() => done(1), 300);`,
    );
    assert.equal(await wd('GET', `/session/${sid}/url`).then((u) => u.startsWith('app://localhost/')), true);
  });
});

test('WebDriver: the stored theme and accent apply again after a restart', async () => {
  const fresh = await isolatedEnv();
  try {
    await withDriver(fresh.env, async ({ session }) => {
      const first = await session();
      const applied = `const done = arguments[0]; const until = Date.now() + 20000; (function look() {
        const html = document.documentElement;
        const v = { theme: html.dataset.theme, accent: html.style.getPropertyValue('--accent') };
        if (v.theme || Date.now() > until) done(v); else setTimeout(look, 50);
      })();`;
      assert.deepEqual(await first.settled(applied), { theme: 'light', accent: '#2563eb' });
      const setAt = Date.now();
      await first.js(`const done = arguments[0];
        localStorage.setItem('corvane_themeMode', 'dark'); localStorage.setItem('corvane_accentColor', 'slate'); done(1);`);
      // WebKit writes local storage to disk on its own schedule; quit once it has.
      await waitFor(
        async () => (await newestChange(`${fresh.dir}/data/com.lunder.velmar/webview`)) >= setAt,
        'the stored theme on disk',
      );
      await first.quit();
      const second = await session();
      assert.deepEqual(await second.settled(applied), { theme: 'dark', accent: '#334155' });
    });
  } finally {
    await rm(fresh.dir, { recursive: true, force: true, maxRetries: 5 });
  }
});

// The real velmar under WebDriver, wrapped so that each exit code is written to a file.
async function exitRecordingVelmar(dir) {
  const wrapper = path.join(dir, 'velmar-wrapper.sh');
  const log = path.join(dir, 'exit-codes');
  await writeFile(wrapper, `#!/bin/sh\n"${velmar}" "$@"\necho $? >> "${log}"\n`);
  await chmod(wrapper, 0o755);
  const codes = async () => (await readFile(log, 'utf8').catch(() => '')).split('\n').filter(Boolean).map(Number);
  return { wrapper, codes };
}

test('WebDriver on the real core: agreement, device code and one-time password, CSV export, remembered exit', async () => {
  const fresh = await isolatedEnv();
  try {
    await mkdir(`${fresh.dir}/Downloads`);
    const { wrapper, codes } = await exitRecordingVelmar(fresh.dir);
    await withDriver(
      fresh.env,
      async ({ session }) => {
        const first = await session();
        await first.settled(inPage(`await waitEl('.remote-authorization-page'); return 1;`));
        const before = await run_in(first.js, `return await invoke('get_authorization_status');`);
        assert.deepEqual(before, { authorized: false, version: 1, acceptedAt: null });
        await run_in(
          first.js,
          `
        (await waitEl('.remote-authorization-check input')).click();
        (await waitEl('button', '同意并开始使用')).click();
        await waitEl('[data-testid="device-code"]');
        return 1;`,
        );
        const status = await run_in(first.js, `return await invoke('get_authorization_status');`);
        assert.equal(status.authorized, true);
        assert.ok(Math.abs(status.acceptedAt - Date.now() / 1000) < 120);

        // What the home page shows is what the core reports.
        const shown = await run_in(
          first.js,
          `
        const identity = await invoke('get_local_remote_identity');
        const code = await waitText('[data-testid="device-code"]', (t) => t.replace(/\\D/g, '').length === 9);
        (await waitEl('.prototype-kind-button')).click();
        (await waitEl('.ant-dropdown-menu-item', '临时密码')).click();
        (await waitEl('button[aria-label="显示或隐藏验证码"]')).click();
        const otp = await waitText('[data-testid="one-time-password"]', (t) => /^\\d{6}$/.test(t.trim()));
        const core = await invoke('get_one_time_password');
        return { identity, code, otp: otp.trim(), core };`,
        );
        assert.match(shown.identity.deviceCode, /^\d{9}$/);
        assert.equal(shown.code.replace(/\D/g, ''), shown.identity.deviceCode);
        assert.equal(shown.otp, shown.core.password);

        // A seeded record, exported from the records page into the download folder.
        const now = Date.now();
        await run('sqlite3', [
          '-cmd',
          '.timeout 5000',
          `${fresh.dir}/data/com.lunder.velmar/app.db`,
          `INSERT INTO remote_session_records (session_id, role, mode, phase, result, device_code, device_name, platform,
           started_at_ms, ended_at_ms, duration_ms)
         VALUES ('seeded-1', 'controller', 'view', 'closed', 'completed', '123456789', '=HYPERLINK("x")', 'linux',
           ${now - 120000}, ${now - 60000}, 60000);`,
        ]);
        await run_in(
          first.js,
          `
        (await waitEl('.remote-nav-item', '会话记录')).click();
        await waitEl('body', 'HYPERLINK');
        (await waitEl('button', '导出记录')).click();
        return 1;`,
        );
        const csvName = await waitFor(
          async () => (await readdir(`${fresh.dir}/Downloads`)).find((n) => n.endsWith('.csv')),
          'the CSV file',
        );
        assert.match(csvName, /^remote-session-records-\d{4}-\d{2}-\d{2}\.csv$/);
        // The file is there as soon as the download starts: read it once its size stops changing.
        let lastSize = -1;
        await waitFor(async () => {
          const size = (await stat(`${fresh.dir}/Downloads/${csvName}`)).size;
          const settled = size > 0 && size === lastSize;
          lastSize = size;
          return settled;
        }, 'the whole CSV file');
        const csv = await readFile(`${fresh.dir}/Downloads/${csvName}`, 'utf8');
        assert.ok(csv.startsWith('\uFEFF'), 'a BOM first');
        const lines = csv.slice(1).split('\r\n');
        assert.equal(lines.length, 2, csv);
        assert.equal(lines[0], '"时间","设备","设备码","平台","方向","模式","结果","时长"');
        // The remote host's name cannot run as a formula.
        assert.ok(lines[1].includes(',"\'=HYPERLINK(""x"")",'), lines[1]);
        assert.ok(lines[1].endsWith(',"1 分钟"'), lines[1]);

        // Close asks; "remember" with 退出程序 stores the choice and quits with 0.
        await run_in(
          first.js,
          `
        (await waitEl('button.is-close')).click();
        await waitEl('[data-testid="close-dialog"]');
        (await waitEl('.ant-modal input[type="checkbox"]')).click();
        setTimeout(async () => (await waitEl('.ant-modal button', '退出程序')).click(), 0);
        return 1;`,
        ).catch(() => undefined);
        await waitFor(async () => (await codes()).length === 1, 'the first exit');
        assert.deepEqual(await codes(), [0]);
        await first.quit().catch(() => undefined);

        // The next start is still authorized, and closing quits at once with 0: no dialog.
        const second = await session();
        await second.settled(inPage(`await waitEl('[data-testid="device-code"]'); return 1;`));
        await run_in(
          second.js,
          `setTimeout(async () => (await waitEl('button.is-close')).click(), 0); return 1;`,
        ).catch(() => undefined);
        await waitFor(async () => (await codes()).length === 2, 'the second exit');
        assert.deepEqual(await codes(), [0, 0]);
        await second.quit().catch(() => undefined);
      },
      wrapper,
    );
  } finally {
    await rm(fresh.dir, { recursive: true, force: true, maxRetries: 5 });
  }
});

test('a second start hands over and exits 0; 退出 in the tray ends the first with 0', { timeout: 180000 }, async () => {
  const fakeLog = process.env.VELMAR_FAKE_DESKTOP_LOG;
  assert.ok(fakeLog, 'runs under scripts/with-desktop.sh');
  const first = spawn(velmar, [], { env: home.env, stdio: 'ignore' });
  const firstExit = exited(first);
  // Other test files' velmars register tray items on the same bus meanwhile: the item is the one
  // whose bus connection belongs to this process.
  const pidOf = (name) =>
    run('gdbus', [
      'call',
      '--session',
      '--dest',
      'org.freedesktop.DBus',
      '--object-path',
      '/org/freedesktop/DBus',
      '--method',
      'org.freedesktop.DBus.GetConnectionUnixProcessID',
      name,
    ]).then(
      (r) => Number(r.stdout.match(/uint32 (\d+)/)[1]),
      () => -1,
    );
  const others = new Set(); // unique bus names are never given out twice
  const item = await waitFor(async () => {
    for (const line of (await readFile(fakeLog, 'utf8')).split('\n').filter((l) => l.startsWith('ITEM '))) {
      const name = line.split(' ')[1];
      if (others.has(name)) continue;
      if ((await pidOf(name)) === first.pid) return line;
      others.add(name);
    }
    return null;
  }, 'the tray item');
  const second = await run(velmar, ['--from-autostart'], { env: home.env }).then(
    () => 0,
    (e) => e.code,
  );
  assert.equal(second, 0);
  assert.equal(first.exitCode, null, 'the first instance keeps running');

  const [, bus, objectPath] = item.split(' ');
  const gdbus = (...args) => run('gdbus', ['call', '--session', '--dest', bus, ...args]).then((r) => r.stdout);
  const props = await gdbus(
    '--object-path',
    objectPath,
    '--method',
    'org.freedesktop.DBus.Properties.Get',
    'org.kde.StatusNotifierItem',
    'Menu',
  );
  const menu = props.match(/objectpath '([^']+)'/)[1];
  const layout = await gdbus(
    '--object-path',
    menu,
    '--method',
    'com.canonical.dbusmenu.GetLayout',
    '--',
    '0',
    '-1',
    '[]',
  );
  assert.ok(layout.indexOf('显示窗口') < layout.indexOf('退出'));
  const quitId = layout
    .split('(')
    .find((part) => part.includes("'退出'"))
    .match(/^(?:int32 )?(\d+),/)[1];
  await gdbus('--object-path', menu, '--method', 'com.canonical.dbusmenu.Event', quitId, 'clicked', '<"">', '0');
  assert.equal(await firstExit, 0);
});

test(
  'two starts at once never make two primaries; a start waits for a stopped primary',
  { timeout: 360000 },
  async () => {
    const folders = await isolatedEnv();
    const children = [];
    const start = (args = []) => {
      const child = spawn(velmar, args, { env: folders.env, stdio: ['ignore', 'ignore', 'pipe'] });
      child.err = '';
      child.stderr.on('data', (d) => {
        child.err += d;
      });
      child.gone = exited(child);
      children.push(child);
      return child;
    };
    const limit = (ms, what) =>
      new Promise((_, ko) => setTimeout(() => ko(new Error(`timed out: ${what}`)), ms).unref());
    // Whether the process holds the single-instance flock (/proc/locks: "1: FLOCK ADVISORY WRITE <pid> ...").
    const holdsLock = async (pid) =>
      (await readFile('/proc/locks', 'utf8'))
        .split('\n')
        .some(
          (line) => !line.includes('->') && line.split(/\s+/)[1] === 'FLOCK' && line.split(/\s+/)[4] === String(pid),
        );
    try {
      for (let i = 0; i < 20; i++) {
        const pair = [start(), start()];
        // One hands over and ends with 0; the other is the primary and keeps running.
        const first = await Promise.race([
          ...pair.map((c, k) => c.gone.then((code) => ({ k, code }))),
          limit(90000, 'a hand-over'),
        ]);
        assert.equal(first.code, 0, `round ${i}: ${pair[first.k].err}`);
        const primary = pair[1 - first.k];
        await new Promise((r) => setTimeout(r, 200));
        assert.equal(primary.exitCode, null, `round ${i}: both ended: ${primary.err}`);
        primary.kill('SIGTERM');
        assert.equal(await primary.gone, 0, `round ${i}`);
        assert.doesNotMatch(pair.map((c) => c.err).join(''), /继续运行/);
      }

      // A primary that is stopped while a second start comes: the start waits instead of running
      // beside it (it used to give up after 2 s and run on), and hands over once it goes on.
      const primary = start();
      // A probe started before the primary holds the lock would become the primary itself and
      // never end; once the lock is held, a probe hands over (0) or gives up (1), never runs on.
      await waitFor(async () => holdsLock(primary.pid), 'the primary holding the lock', 1200);
      await waitFor(
        async () =>
          (await run(velmar, [], { env: folders.env }).then(
            () => 0,
            (e) => e.code,
          )) === 0,
        'a running primary',
        20,
      );
      primary.kill('SIGSTOP');
      const second = start();
      await new Promise((r) => setTimeout(r, 5000));
      assert.equal(second.exitCode, null, second.err);
      assert.doesNotMatch(second.err, /继续运行/);
      primary.kill('SIGCONT');
      assert.equal(await Promise.race([second.gone, limit(60000, 'the late hand-over')]), 0, second.err);
      assert.equal(primary.exitCode, null);
      primary.kill('SIGTERM');
      assert.equal(await primary.gone, 0);
    } finally {
      // A failed round must not leave a velmar behind that keeps this file's process alive.
      for (const c of children)
        if (c.exitCode === null && c.signalCode === null) {
          c.kill('SIGCONT');
          c.kill('SIGKILL');
        }
      await rm(folders.dir, { recursive: true, force: true, maxRetries: 5 });
    }
  },
);

test(
  'a start that cannot set up shows the error in a message box, logs it and exits with 1',
  { timeout: 240000 },
  async () => {
    // Answers every window of the child named "Corvane" (the message box; the main window is gone
    // by then) with Return until the process has ended; counts the boxes it answered. Only the
    // child's: test files beside this one show windows of that name on the display too.
    const answerBoxes = async (child) => {
      let answered = 0;
      while (child.exitCode === null && child.signalCode === null) {
        const ids = await searchWindows(['--all', '--onlyvisible', '--pid', String(child.pid), '--name', '^Corvane$']);
        for (const id of ids) {
          const ok = await run('xdotool', ['windowfocus', '--sync', id, 'key', 'Return']).then(
            () => true,
            () => false,
          );
          if (ok) answered++;
        }
        await new Promise((r) => setTimeout(r, 300));
      }
      return answered;
    };
    const startOnce = async (folders) => {
      const child = spawn(velmar, [], { env: folders.env, stdio: ['ignore', 'ignore', 'pipe'] });
      let err = '';
      child.stderr.on('data', (d) => {
        err += d;
      });
      const gone = exited(child);
      const answered = await answerBoxes(child);
      return { code: await gone, err, answered };
    };
    const cases = [
      {
        name: 'a damaged app.db',
        want: /Failed to setup app: /,
        prepare: async (f) => {
          const dir = `${f.env.XDG_DATA_HOME}/com.lunder.velmar`;
          await mkdir(dir, { recursive: true, mode: 0o700 });
          await writeFile(`${dir}/app.db`, 'not a database, '.repeat(400));
        },
      },
      {
        name: 'a missing sealing key',
        want: /Failed to setup app: .*(本用户密封密钥|密封密钥)/,
        prepare: async (f) => {
          // A first start makes the identity under the key; then the key goes.
          const first = spawn(velmar, [], { env: f.env, stdio: 'ignore' });
          const gone = exited(first);
          const db = `${f.env.XDG_DATA_HOME}/com.lunder.velmar/app.db`;
          await waitFor(
            async () =>
              (await stat(`${f.env.XDG_CONFIG_HOME}/com.lunder.velmar/keys`).catch(() => null)) &&
              (await stat(db).catch(() => null)),
            'the first start',
            400,
          );
          await new Promise((r) => setTimeout(r, 1500));
          first.kill('SIGTERM');
          assert.equal(await gone, 0);
          await rm(`${f.env.XDG_CONFIG_HOME}/com.lunder.velmar/keys`, { recursive: true, force: true });
        },
      },
    ];
    for (const c of cases) {
      const folders = await isolatedEnv();
      try {
        await c.prepare(folders);
        const r = await startOnce(folders);
        assert.equal(r.code, 1, `${c.name}: ${r.err}`);
        assert.ok(r.answered >= 1, `${c.name}: no message box`);
        assert.match(r.err, c.want, c.name);
        assert.doesNotMatch(r.err, /terminate called|DPAPI/, c.name);
        const log = await readFile(`${folders.env.XDG_STATE_HOME}/com.lunder.velmar/logs/Corvane.log`, 'utf8');
        assert.match(log, c.want, c.name);
      } finally {
        await rm(folders.dir, { recursive: true, force: true, maxRetries: 5 });
      }
    }
  },
);
