// What the title bar and the settings page say of the rendezvous service, on the real velmar:
// a fresh install names no service; a service nobody answers shows as failing within seconds,
// in the 远程服务 tab too; the tab saves and checks endpoints through the core, in force at
// once; and two velmars whose environment names no usable service connect once each has saved
// one (no environment override). Needs DISPLAY and the fake desktop bus.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import {
  acceptAgreement,
  connectFromHome,
  inPage,
  isolatedEnv,
  readHostCard,
  run_in,
  sessionWindow,
  started,
  waitFor,
  withDriver,
  withPair,
} from './velmar-driver.mjs';

const chipScript = `const c = await waitEl('[data-testid="service-chip"]');
  return { text: c.textContent.trim(), title: c.getAttribute('title'),
    footer: document.querySelector('.remote-sidebar-status')?.textContent.trim(),
    label: document.querySelector('[data-testid="service-label"]')?.textContent.trim() };`;
const chip = (js) => run_in(js, chipScript);
// The same from a velmar just started, whose window may still be loading its page.
const chipOf = async (side) => {
  const r = await side.settled(inPage(chipScript));
  if ('err' in r) throw new Error(r.err);
  return r.ok;
};

// Text typed as a user types it, over what the field holds.
async function type(wd, sid, css, text) {
  const el = (await wd('POST', `/session/${sid}/element`, { using: 'css selector', value: css }))[
    'element-6066-11e4-a52e-4f735466cecf'
  ];
  const held = await wd('GET', `/session/${sid}/element/${el}/property/value`);
  await wd('POST', `/session/${sid}/element/${el}/value`, {
    text: '\uE010' + '\uE003'.repeat(String(held ?? '').length + 2) + text,
  });
}

// The settings page's 远程服务 tab, opened from the sidebar: its source line and status.
const openServiceTab = (js) =>
  run_in(
    js,
    `
  (await waitEl('.remote-nav-item', '高级设置')).click();
  (await waitEl('.remote-settings-tab', '远程服务')).click();
  await waitEl('.remote-settings-relay form');
  return 1;`,
  );
const panel = (js) =>
  run_in(
    js,
    `const p = await waitEl('.remote-settings-relay');
  return { source: p.querySelector('p b')?.textContent, alert: p.querySelector('.ant-alert')?.textContent ?? '' };`,
  );

// Fills both endpoints of the open tab, presses 保存并校验 and gives the message it shows.
async function saveEndpoints(wd, side, base) {
  await type(wd, side.sid, '#controllerEndpoint', `${base}/v1/rendezvous/resolve`);
  await type(wd, side.sid, '#hostEndpoint', `${base}/v1/rendezvous/host/listen`);
  return run_in(
    side.js,
    `
    for (const m of document.querySelectorAll('.ant-message-notice')) m.remove();
    (await waitEl('.remote-settings-relay button', '保存并校验')).click();
    return (await waitEl('.ant-message-notice')).textContent.trim();`,
  );
}

async function screenshot(wd, sid, name) {
  const dir = process.env.VELMAR_E2E_SHOTS;
  if (!dir) return;
  await writeFile(path.join(dir, `${name}.png`), Buffer.from(await wd('GET', `/session/${sid}/screenshot`), 'base64'));
}

// The settings page's 远程服务 tab: its alert (title, then description) as the page shows it.
const panelAlert = (js) =>
  run_in(
    js,
    `const p = await waitEl('.remote-settings-relay .ant-alert');
  return [p.querySelector('.ant-alert-title')?.textContent ?? '', p.querySelector('.ant-alert-description')?.textContent ?? ''];`,
  );

test('a fresh install says 服务未配置 and points to 远程服务; it asks nobody about the built-in placeholder', async () => {
  const side = await isolatedEnv();
  delete side.env.REMOTE_RENDEZVOUS_ENDPOINT;
  delete side.env.REMOTE_HOST_RENDEZVOUS_ENDPOINT;
  await withDriver(side.env, async ({ wd, session }) => {
    const first = await session();
    await acceptAgreement(first);
    const shown = await waitFor(
      async () => {
        const c = await chip(first.js);
        return c.text === '服务未配置' ? c : null;
      },
      'the not-configured state',
      100,
    );
    const why =
      '远程服务尚未配置，请在「高级设置 - 远程服务」中填写 rendezvous 地址：' +
      '内置 rendezvous 地址 rendezvous.corvane.example 是占位地址，未指向任何服务';
    assert.deepEqual(shown, { text: '服务未配置', title: why, footer: 'P2P 服务未配置', label: '服务未配置' });
    await openServiceTab(first.js);
    assert.deepEqual(await panelAlert(first.js), ['远程网络尚未完整配置', why]);
    await screenshot(wd, first.sid, 'service-fresh-install');
  });
});

test(
  'a service nobody answers shows as failing at once; the 远程服务 tab says so, and a reachable one saved there is listened at at once',
  { timeout: 240000 },
  async () => {
    const pellock = path.join(path.dirname(process.env.VELMAR), 'pellock');
    const server = started(
      pellock,
      ['--role', 'server'],
      process.env,
      /READY (http:\/\/127\.0\.0\.1:\d+)/,
      'the server',
    );
    try {
      const base = (await server.line)[1];
      // The environment names 127.0.0.1:9, where nothing listens.
      const side = await isolatedEnv();
      await withDriver(side.env, async ({ wd, session }) => {
        const first = await session();
        await acceptAgreement(first);
        const t0 = Date.now();
        const failing = await waitFor(
          async () => {
            const c = await chip(first.js);
            return c.text === '网络异常' ? c : null;
          },
          'the failing state',
          100,
        );
        console.log(`the failing state shown ${((Date.now() - t0) / 1000).toFixed(1)} s after the agreement`);
        assert.equal(failing.footer, 'P2P 服务连接失败');
        assert.equal(failing.label, '服务未就绪');
        assert.match(failing.title, /^无法连接 rendezvous 服务，(\d+ 秒后重试|正在重试)：./);
        await screenshot(wd, first.sid, 'service-failing');

        // Well-formed endpoints are not a ready service: the tab says what the title bar says.
        await openServiceTab(first.js);
        assert.equal((await panel(first.js)).source, ' 系统默认配置');
        const [title, description] = await panelAlert(first.js);
        assert.equal(title, '远程网络服务未就绪：网络异常');
        assert.match(description, /^无法连接 rendezvous 服务，/);
        // The core's check refuses plain http to another machine, and nothing is stored.
        assert.equal(
          await saveEndpoints(wd, first, 'http://rendezvous.example.org'),
          '参数无效: 非本机 rendezvous 地址必须使用 https',
        );
        assert.equal((await run_in(first.js, `return await invoke('get_remote_service_config');`)).persisted, false);
        assert.equal(await saveEndpoints(wd, first, base), '远程服务配置已保存并已生效');
        const saved = Date.now();
        await waitFor(async () => (await panel(first.js)).source === ' 自定义配置', 'the source line');
        assert.deepEqual(await run_in(first.js, `return await invoke('get_remote_service_config');`), {
          controllerEndpoint: `${base}/v1/rendezvous/resolve`,
          hostEndpoint: `${base}/v1/rendezvous/host/listen`,
          persisted: true,
        });
        // In force at once, though the environment still names 127.0.0.1:9 and the listener
        // was waiting out a back-off there.
        const good = await waitFor(
          async () => {
            const c = await chip(first.js);
            return c.text === '网络正常' ? c : null;
          },
          'the listening state',
          200,
        );
        console.log(`listening ${((Date.now() - saved) / 1000).toFixed(1)} s after the save`);
        assert.deepEqual(good, { text: '网络正常', title: null, footer: 'P2P 服务已就绪', label: null });
        await waitFor(
          async () => (await panelAlert(first.js))[0] === '远程网络服务就绪：已支持 P2P 穿透与自托管中继双向连接。',
          'the ready line',
        );
        await screenshot(wd, first.sid, 'service-panel-saved');
        // And at the next start too.
        await first.quit();
        const second = await session();
        await second.settled(inPage(`await waitEl('[data-testid="service-chip"]'); return 1;`));
        await waitFor(async () => (await chipOf(second)).text === '网络正常', 'the listening state again', 200);
        await screenshot(wd, second.sid, 'service-listening');
      });
    } finally {
      await server.stop();
    }
  },
);

test(
  'two velmars whose environment names no usable service connect through the endpoints each saved',
  { timeout: 300000 },
  async () => {
    await withPair(
      async ({ host, controller }) => {
        const base = host.env.REMOTE_HOST_RENDEZVOUS_ENDPOINT.replace(/\/v1\/rendezvous\/host\/listen$/, '');
        for (const side of [host, controller]) {
          delete side.env.REMOTE_RENDEZVOUS_ENDPOINT;
          delete side.env.REMOTE_HOST_RENDEZVOUS_ENDPOINT;
        }
        await withDriver(host.env, async ({ wd: hostWd, session: hostSession }) => {
          await withDriver(controller.env, async ({ wd, session }) => {
            // The host through its settings page, in force at once; the controller through the
            // command, and then started again.
            const h = await hostSession();
            await acceptAgreement(h);
            await openServiceTab(h.js);
            assert.equal(await saveEndpoints(hostWd, h, base), '远程服务配置已保存并已生效');
            await waitFor(async () => (await chip(h.js)).text === '网络正常', 'the host listening', 200);
            await run_in(h.js, `(await waitEl('.remote-nav-item', '远程控制')).click(); return 1;`);
            const card = await readHostCard(h.js);
            const c0 = await session();
            await acceptAgreement(c0);
            assert.equal((await chip(c0.js)).text, '服务未配置', 'the built-in default is no service');
            const saved = await run_in(
              c0.js,
              `return await invoke('save_remote_service_config', { input: {
          controllerEndpoint: '${base}/v1/rendezvous/resolve', hostEndpoint: '${base}/v1/rendezvous/host/listen' } });`,
            );
            assert.deepEqual(saved, {
              controllerEndpointConfigured: true,
              hostEndpointConfigured: true,
              controllerReady: true,
              hostReady: true,
              issues: [],
            });
            await c0.quit();

            const c = await session();
            await c.settled(inPage(`await waitEl('[data-testid="device-code"]'); return 1;`));
            await connectFromHome(wd, c, card.code, card.otp, host);
            await sessionWindow(wd, c, 600);
          });
        });
      },
      { still: true },
    );
  },
);
