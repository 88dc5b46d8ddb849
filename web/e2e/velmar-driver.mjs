// WebKitWebDriver sessions of the real velmar and the helpers the end-to-end tests share:
// isolated XDG folders, polling, scripts run in the page.
import { execFile, spawn as spawnChild } from 'node:child_process';
import { mkdtemp, mkdir, chmod, rm, readFile, readdir } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after } from 'node:test';
import { promisify } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';

const runFile = promisify(execFile);

// A test cut off by its timeout is reported, but its body goes on, and the file's process ends
// only once every child it started has ended. So each child starts in a process group of its own
// (the velmars a driver starts and their web processes join it), and whatever is still running
// when the file's tests are over is ended, group and all, with the logs of the pairs it served.
const running = new Set();
const livePairs = new Set();
export function spawn(cmd, args, options = {}) {
  const child = spawnChild(cmd, args, { ...options, detached: true });
  running.add(child);
  child.on('exit', () => running.delete(child));
  return child;
}
const endGroup = (child, signal) => {
  try {
    process.kill(-child.pid, signal);
  } catch {
    /* gone */
  }
};
after(async () => {
  for (const homes of livePairs) await printLogs(homes, 'still running when its test was cut off');
  if (running.size === 0) return;
  console.error(`ending ${running.size} process(es) left running: ${[...running].map((c) => c.spawnfile).join(', ')}`);
  for (const child of running) endGroup(child, 'SIGTERM');
  await sleep(2000);
  for (const child of running) endGroup(child, 'SIGKILL');
});

// Folders of one velmar of its own (the runtime folder too, or the single-instance guard ends a
// second one); extra adds to or replaces its environment.
export async function isolatedEnv(extra = {}) {
  const dir = await mkdtemp(path.join(tmpdir(), 'velmar-e2e-'));
  await mkdir(path.join(dir, 'rt'));
  await chmod(path.join(dir, 'rt'), 0o700);
  return {
    dir,
    env: {
      ...process.env,
      HOME: dir,
      XDG_DATA_HOME: `${dir}/data`,
      XDG_STATE_HOME: `${dir}/state`,
      XDG_CONFIG_HOME: `${dir}/config`,
      XDG_CACHE_HOME: `${dir}/cache`,
      XDG_RUNTIME_DIR: `${dir}/rt`,
      REMOTE_RENDEZVOUS_ENDPOINT: 'http://127.0.0.1:9/v1/rendezvous/resolve',
      REMOTE_HOST_RENDEZVOUS_ENDPOINT: 'http://127.0.0.1:9/v1/rendezvous/host/listen',
      ...extra,
    },
  };
}

export async function waitFor(pred, what, tries = 200) {
  for (let i = 0; i < tries; i++) {
    const v = await pred();
    if (v) return v;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// A child that has already ended answers at once (its exit event is gone by then).
export const exited = (child) =>
  new Promise((r) => {
    const said = (code, signal) => r(signal ? `signal ${signal}` : code);
    if (child.exitCode !== null || child.signalCode !== null) said(child.exitCode, child.signalCode);
    else child.on('exit', said);
  });

// The processes a process has started that are still there (every thread's).
async function childrenOf(pid) {
  const tasks = await readdir(`/proc/${pid}/task`).catch(() => []);
  const lists = await Promise.all(
    tasks.map((t) => readFile(`/proc/${pid}/task/${t}/children`, 'utf8').catch(() => '')),
  );
  return lists.join(' ').split(/\s+/).filter(Boolean);
}

// The web processes of a process, oldest first.
export async function webProcessesOf(pid) {
  const out = [];
  for (const child of await childrenOf(pid)) {
    const comm = (await readFile(`/proc/${child}/comm`, 'utf8').catch(() => '')).trim();
    if (!comm.startsWith('WebKitWebProces')) continue;
    const stat = await readFile(`/proc/${child}/stat`, 'utf8').catch(() => '');
    out.push({ pid: Number(child), start: Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]) });
  }
  return out.sort((a, b) => a.start - b.start);
}

// A WebKitWebDriver for one environment; each session starts a velmar of its own.
// A port nobody listens on now, chosen by the kernel: a random one could be another driver's (a
// test file running beside this one), whose answers, sessions and all, this driver would then take
// for its own once its own start failed to bind.
const freePort = () =>
  new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

const DRIVER_ANSWER_MS = 150000;

export async function withDriver(env, body, binary = process.env.VELMAR) {
  let driver;
  let base;
  // A driver that could not bind its port after all ends at once: then another port.
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: 'ignore', env });
    base = `http://127.0.0.1:${port}`;
    const up = await waitFor(
      () =>
        driver.exitCode !== null || driver.signalCode !== null
          ? 'ended'
          : fetch(`${base}/status`).then(
              () => 'up',
              () => false,
            ),
      'the driver',
    );
    if (up === 'up') break;
    if (attempt === 4) throw new Error('WebKitWebDriver ended at start five times');
  }
  // A request the driver never answers fails, naming itself, well inside a test's own limit: a
  // test cut off by that limit says only that it ran out of time.
  const wd = async (method, url, body) => {
    const r = await fetch(base + url, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body && JSON.stringify(body),
      signal: AbortSignal.timeout(DRIVER_ANSWER_MS),
    }).catch((e) => {
      if (e?.name === 'TimeoutError')
        throw new Error(`${method} ${url}: WebKitWebDriver gave no answer in ${DRIVER_ANSWER_MS / 1000} s`);
      throw e;
    });
    const j = await r.json();
    if (!r.ok) throw new Error(`${method} ${url}: ${JSON.stringify(j.value)}`);
    return j.value;
  };
  const sessions = [];
  const session = async () => {
    const caps = await wd('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': {
            binary,
            args: ['--automation'],
          },
        },
      },
    });
    const sid = caps.sessionId;
    sessions.push(sid);
    await wd('POST', `/session/${sid}/url`, { url: 'app://localhost/index.html' });
    const js = (script) => wd('POST', `/session/${sid}/execute/async`, { script, args: [] });
    // The window loads its page by itself as well: a script can meet that load's unload once.
    const settled = async (script) => {
      for (let i = 0; ; i++) {
        try {
          return await js(script);
        } catch (e) {
          if (i === 5 || !/unload|no such frame/.test(String(e))) throw e;
        }
      }
    };
    // Quits this velmar the way the page does (its storage is written on the way out), then
    // ends the session, whose window is gone by then, and waits for the process to end: a
    // velmar started meanwhile would meet the one still on its way out (its web storage, the
    // driver's connection to it).
    const quit = async () => {
      // The answer may not make it back before the process is gone.
      await js(
        `const done = arguments[0]; window.__app.invoke('quit_application', {}).then(() => done(1), () => done(0));`,
      ).catch(() => undefined);
      sessions.splice(sessions.indexOf(sid), 1);
      await wd('DELETE', `/session/${sid}`).catch(() => undefined);
      await waitFor(async () => (await childrenOf(driver.pid)).length === 0, 'the velmar to end after its quit', 400);
    };
    return { sid, js, settled, quit };
  };
  try {
    // The velmars this driver started.
    const velmars = async () => (await childrenOf(driver.pid)).map(Number);
    await body({ wd, session, velmars });
  } finally {
    for (const sid of sessions) await wd('DELETE', `/session/${sid}`).catch(() => undefined);
    driver.kill('SIGTERM');
    await exited(driver);
  }
}

// Script helpers run in the page: wait for a selector (or a button's text), click it.
export const pageHelpers = `
  const until = Date.now() + 20000;
  const find = (sel, text) => [...document.querySelectorAll(sel)].find((el) => text === undefined || el.textContent.includes(text));
  const waitEl = (sel, text) => new Promise((ok, ko) => (function look() {
    const el = find(sel, text);
    if (el) ok(el); else if (Date.now() > until) ko(new Error('no ' + sel + ' ' + (text ?? ''))); else setTimeout(look, 50);
  })());
  const waitText = (sel, pred) => new Promise((ok, ko) => (function look() {
    const el = document.querySelector(sel);
    const t = el ? el.textContent : '';
    if (el && pred(t)) ok(t); else if (Date.now() > until) ko(new Error(sel + ': ' + t)); else setTimeout(look, 50);
  })());
  const invoke = (cmd, args = {}) => window.__app.invoke(cmd, args);
`;
export const inPage = (body) => `const done = arguments[0]; ${pageHelpers}
  (async () => { ${body} })().then((v) => done({ ok: v }), (e) => done({ err: String(e && e.message || e) }));`;
export async function run_in(js, body) {
  const r = await js(inPage(body));
  if ('err' in r) throw new Error(r.err);
  return r.ok;
}

// The agreement page answered as a new user answers it, up to the home page.
export async function acceptAgreement(side) {
  await side.settled(inPage(`await waitEl('.remote-authorization-page'); return 1;`));
  await run_in(
    side.js,
    `
    (await waitEl('.remote-authorization-check input')).click();
    (await waitEl('button', '同意并开始使用')).click();
    await waitEl('[data-testid="device-code"]');
    return 1;`,
  );
}

// Under WebDriver every window of a velmar is one of its session's: the handle of the one
// showing css, switched to.
export const windowShowing = (wd, side, css, tries = 400) =>
  waitFor(
    async () => {
      for (const x of await wd('GET', `/session/${side.sid}/window/handles`)) {
        await wd('POST', `/session/${side.sid}/window`, { handle: x });
        const has = await side.js(inPage(`return !!document.querySelector(${JSON.stringify(css)});`)).catch(() => ({}));
        if (has.ok) return x;
      }
      return null;
    },
    css,
    tries,
  );

// The home page's connect as a user makes it: the device code and the password typed over
// what the fields hold (Backspaces over it: a cleared field can keep its old text in the page's
// state), then 连接, once the host listens (host: withPair's). Gives the click's time by the
// page's clock (epoch ms).
export async function connectFromHome(wd, side, code, password, host) {
  const type = async (css, text) => {
    const el = (await wd('POST', `/session/${side.sid}/element`, { using: 'css selector', value: css }))[
      'element-6066-11e4-a52e-4f735466cecf'
    ];
    const held = await wd('GET', `/session/${side.sid}/element/${el}/property/value`);
    await wd('POST', `/session/${side.sid}/element/${el}/value`, {
      text: '\uE010' + '\uE003'.repeat(String(held ?? '').length + 2) + text,
    });
  };
  await type('#remote-code', code);
  await type('input[aria-label="访问验证码，可为空"]', password);
  await hostListening(host);
  return run_in(
    side.js,
    `const b = await waitEl('.prototype-connect-row button', '连接');
    const t = performance.timeOrigin + performance.now(); b.click(); return t;`,
  );
}

// The host's home page card: its 9-digit device code and, switched to "临时密码" and revealed,
// its one-time password.
export const readHostCard = (js) =>
  run_in(
    js,
    `
  const code = await waitText('[data-testid="device-code"]', (t) => t.replace(/\\D/g, '').length === 9);
  (await waitEl('.prototype-kind-button')).click();
  (await waitEl('.ant-dropdown-menu-item', '临时密码')).click();
  (await waitEl('button[aria-label="显示或隐藏验证码"]')).click();
  const otp = await waitText('[data-testid="one-time-password"]', (t) => /^\\d{6}$/.test(t.trim()));
  return { code: code.replace(/\\D/g, ''), otp: otp.trim() };`,
  );

// A child whose first stdout line matching pattern is awaited; ended by stop().
export function started(cmd, args, env, pattern, what) {
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'ignore', 'pipe'] });
  const gone = exited(child);
  const line = new Promise((ok, ko) => {
    let seen = '';
    const look = (chunk) => {
      seen += chunk;
      const m = seen.match(pattern);
      if (m) ok(m);
    };
    child.stdout.on('data', look);
    child.stdio[3]?.on('data', look);
    gone.then((code) => ko(new Error(`${what} ended (${code}) before it was ready`)));
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await gone;
  };
  return { child, line, stop };
}

// An X server of its own: Xvfb names its display on the descriptor it is given.
export const startXvfb = (screen = '1920x1080x24') =>
  started(
    'Xvfb',
    ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'],
    process.env,
    /(\d+)\n/,
    'Xvfb',
  );

// The windows `xdotool search ARGS` finds on a display (DISPLAY by default), as ids; none is an
// empty list. The search walks every window of the display, asking each for its name, and a
// window that goes meanwhile (one of a test beside this one) fails the whole walk with
// BadWindow: then it walks again.
export async function searchWindows(args, display = process.env.DISPLAY) {
  for (let walk = 1; ; walk++) {
    try {
      const { stdout } = await runFile('xdotool', ['search', ...args], { env: { ...process.env, DISPLAY: display } });
      return stdout.split(/\s+/).filter(Boolean);
    } catch (e) {
      // xdotool ends with 1 and says nothing when no window matches.
      if (e.code === 1 && !e.stderr.trim()) return [];
      if (walk === 20 || !e.stderr.includes('BadWindow')) throw e;
    }
  }
}

// Two velmars through a local rendezvous server: the host's on an X display of its own that
// shows the moving desktop pattern, the controller's on DISPLAY, ICE pinned to 127.0.0.1.
// body gets { hostDisplay, host, controller, others } (isolatedEnv's); everything ends after it.
// hostScreen: the host display's size, as Xvfb takes it; still: no pattern, nothing moves on
// the host's display but what the host's own windows draw; extraHosts: that many further hosts,
// each on a display of its own like the first, in others ({ display, ...isolatedEnv's }).
export async function withPair(body, { hostScreen, still = false, extraHosts = 0 } = {}) {
  const pellock = path.join(path.dirname(process.env.VELMAR), 'pellock');
  const children = [];
  const homes = [];
  livePairs.add(homes);
  let failed = false;
  try {
    // A display of its own for a host, with the moving pattern unless still.
    const hostScreenOf = async () => {
      const xvfb = startXvfb(hostScreen);
      children.push(xvfb);
      return `:${(await xvfb.line)[1]}`;
    };
    const hostDisplay = await hostScreenOf();
    const server = started(
      pellock,
      ['--role', 'server'],
      process.env,
      /READY (http:\/\/127\.0\.0\.1:\d+)/,
      'the server',
    );
    children.push(server);
    const base = (await server.line)[1];
    const moving = async (display) => {
      if (still) return;
      const pattern = started(
        pellock,
        ['--role', 'pattern'],
        { ...process.env, DISPLAY: display },
        /READY/,
        'the pattern',
      );
      children.push(pattern);
      await pattern.line;
    };
    await moving(hostDisplay);
    const endpoints = {
      REMOTE_RENDEZVOUS_ENDPOINT: `${base}/v1/rendezvous/resolve`,
      REMOTE_HOST_RENDEZVOUS_ENDPOINT: `${base}/v1/rendezvous/host/listen`,
      REMOTE_UDP_BIND_ADDRESSES: '127.0.0.1:0',
    };
    const host = await isolatedEnv({ ...endpoints, DISPLAY: hostDisplay });
    homes.push(host.dir);
    const controller = await isolatedEnv(endpoints);
    homes.push(controller.dir);
    const others = [];
    for (let i = 0; i < extraHosts; i++) {
      const display = await hostScreenOf();
      await moving(display);
      const other = await isolatedEnv({ ...endpoints, DISPLAY: display });
      homes.push(other.dir);
      others.push({ display, ...other });
    }
    for (const side of [host, controller, ...others])
      side.env.VELMAR_TRACE_POINTS = path.join(side.dir, 'trace-points');
    return await body({ hostDisplay, host, controller, others });
  } catch (e) {
    failed = true;
    throw e;
  } finally {
    livePairs.delete(homes);
    for (const child of children.reverse()) await child.stop();
    if (failed) {
      await printLogs(homes, 'failed');
    } else {
      // A velmar that has just ended may still be writing its files: rm retries.
      for (const dir of homes) await rm(dir, { recursive: true, force: true, maxRetries: 5 });
    }
  }
}

// The two velmars of a pair (withPair's host and controller), each under a driver of its own,
// both past the agreement. body gets { wd, hostWd, h, c, velmars }: the controller's driver (wd)
// and the host's, the two sessions, and the velmars the controller's driver started.
export async function withAgreedSides({ host, controller }, body) {
  await withDriver(host.env, async ({ wd: hostWd, session: hostSession }) => {
    await withDriver(controller.env, async ({ wd, session: controllerSession, velmars }) => {
      const h = await hostSession();
      const c = await controllerSession();
      for (const side of [h, c]) await acceptAgreement(side);
      await body({ wd, hostWd, h, c, velmars });
    });
  });
}

// Three velmars: withPair's host and controller under withAgreedSides, and the pair's one further
// host (others[0], on a display of its own) under a driver of its own, past the agreement too.
// body gets { pair, third: { home, wd, side } } beside withAgreedSides' { wd, hostWd, h, c,
// velmars }: the pair, and the third velmar's home (isolatedEnv's and its display), driver and
// session. Options: withPair's (hostScreen, still).
export async function withThreeVelmars(body, pairOptions = {}) {
  await withPair(
    async (pair) => {
      const [home] = pair.others;
      await withAgreedSides(pair, async (sides) => {
        await withDriver(home.env, async ({ wd, session }) => {
          const side = await session();
          await acceptAgreement(side);
          await body({ pair, ...sides, third: { home, wd, side } });
        });
      });
    },
    { ...pairOptions, extraHosts: 1 },
  );
}

// The requests the host's approval window shows as cards, as its core holds them (the window
// hides once none is left; the page's own list follows at its next look).
export const cardsUp = async (wd, side) => {
  await windowShowing(wd, side, '[data-view="approval-full"]');
  return run_in(side.js, `return (await invoke('get_connection_approval_requests')).length;`);
};

// The display as a person sees it, for a person to look at (VELMAR_SCREENSHOTS names a folder);
// never compared. Taken from the X server: the engine's own screenshot of a window without
// focus can wait for a paint for most of a minute. size: the part to take, as x11grab takes it
// (all of the screen unless given).
export async function screenshot(display, name, size) {
  const dir = process.env.VELMAR_SCREENSHOTS;
  if (!dir) return;
  await mkdir(dir, { recursive: true });
  await runFile('ffmpeg', [
    '-loglevel',
    'error',
    '-y',
    '-f',
    'x11grab',
    ...(size ? ['-video_size', size] : []),
    '-i',
    display,
    '-frames:v',
    '1',
    path.join(dir, `${name}.png`),
  ]).catch(() => undefined);
}

// The controller's session window once it shows the host's picture, switched to: its handle.
export async function sessionWindow(wd, c, tries = 400) {
  const handle = await windowShowing(wd, c, '[data-view="session-window"]', tries);
  // Each look waits up to 20 s in the page; a look made while the window's document is still
  // being replaced fails at once, so the looks go on for a time, not a count.
  const until = Date.now() + 90000;
  await waitFor(
    async () =>
      (await run_in(c.js, `await waitEl('.remote-session-canvas.visible'); return 1;`).catch(() => 0)) ||
      (Date.now() > until ? Promise.reject(new Error('timed out waiting for the session picture')) : 0),
    'the session picture',
    Infinity,
  );
  return handle;
}

// The session of the window handle closed as a user closes it (关闭远程窗口, then 确认断开),
// and the window gone.
export async function closeSessionWindow(wd, c, handle) {
  await wd('POST', `/session/${c.sid}/window`, { handle });
  await run_in(
    c.js,
    `
    (await waitEl('button[aria-label="关闭远程窗口"]')).click();
    (await waitEl('.remote-session-disconnect-modal button', '确认断开')).click();
    return 1;`,
  ).catch(() => undefined);
  await waitFor(
    async () => !(await wd('GET', `/session/${c.sid}/window/handles`)).includes(handle),
    'the window to close',
    400,
  );
}

// Two velmars connected as a user connects them: withPair's pair, both past the agreement, the
// host's card read, the controller's connect from its home page with the card's one-time
// password, and its session window showing the host's picture (switched to). body gets the
// pair's { hostDisplay, host, controller }, withAgreedSides' { wd, hostWd, h, c, velmars } and
// { card, mainHandle, sessionHandle } (the controller's main window and its session window).
// Options: withPair's (hostScreen, still); prepare(pair) runs before the velmars start (their
// environment, their files), beforeConnect(sides) once the card is read.
export async function withConnectedPair(body, { prepare, beforeConnect, ...pairOptions } = {}) {
  await withPair(async (pair) => {
    if (prepare) await prepare(pair);
    await withAgreedSides(pair, async (sides) => {
      const card = await readHostCard(sides.h.js);
      const mainHandle = await sides.wd('GET', `/session/${sides.c.sid}/window`);
      if (beforeConnect) await beforeConnect({ ...sides, card });
      await connectFromHome(sides.wd, sides.c, card.code, card.otp, pair.host);
      const sessionHandle = await sessionWindow(sides.wd, sides.c, 600);
      await body({ ...pair, ...sides, card, mainHandle, sessionHandle });
    });
  }, pairOptions);
}

// The log file of the velmar whose folders isolatedEnv made in dir.
export const appLog = (dir) => path.join(dir, 'state/com.lunder.velmar/logs/Corvane.log');

// What each velmar of a pair logged is the only trace a failed run leaves: printed, and the
// folders kept.
async function printLogs(homes, why) {
  for (const [who, dir] of homes.map((d, i) => [i === 0 ? 'host' : i === 1 ? 'controller' : `host ${i}`, d])) {
    const log = await readFile(appLog(dir), 'utf8').catch(() => '(no log)');
    console.error(
      `--- ${who} velmar (${dir}, ${why}), last lines of its log:\n${log.split('\n').slice(-80).join('\n')}`,
    );
  }
}

// The card shows the device code before the host's listen reaches the server, and a resolve
// that comes first is answered "目标设备当前不在线". Waits for a listen the host started since the
// last wait (a host relistens after each session; withPair's velmars mark each listen among
// their trace points), then for the request to arrive.
export async function hostListening(host) {
  const count = async () =>
    (await readFile(host.env.VELMAR_TRACE_POINTS, 'utf8').catch(() => '')).match(/^host_listen /gm)?.length ?? 0;
  const before = host.listensSeen ?? 0;
  host.listensSeen = await waitFor(
    async () => {
      const n = await count();
      return n > before ? n : 0;
    },
    "the host's listen",
    600,
  );
  await sleep(300);
}

// The accessible name of the first element matching css, as the engine computes it for
// assistive technology (the name the platform's accessibility bridge hands a screen reader).
export async function accessibleName(wd, sid, css) {
  const found = await wd('POST', `/session/${sid}/element`, { using: 'css selector', value: css });
  return wd('GET', `/session/${sid}/element/${found['element-6066-11e4-a52e-4f735466cecf']}/computedlabel`);
}
