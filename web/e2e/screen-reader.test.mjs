// What a screen reader user meets, read from the accessibility tree itself (AT-SPI on the
// accessibility bus that the session bus starts on demand), not from WebDriver: two real velmars,
// the host card's device code and revealed one-time password, then the session window's footer.
// Needs DISPLAY, a session bus with the fake desktop (scripts/with-desktop.sh), at-spi2-core and
// Python's Atspi; VELMAR names the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { waitFor, run_in, withConnectedPair } from './velmar-driver.mjs';

const run = promisify(execFile);
const treeScript = new URL('./atspi-tree.py', import.meta.url).pathname;

// Every named object of every velmar on the bus: [{ app, pid, role, name }].
const tree = async () => {
  const { stdout } = await run('/usr/bin/python3', [treeScript, 'velmar'], {
    timeout: 60000,
    maxBuffer: 16 * 1024 * 1024,
  });
  return stdout
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l));
};
// The tree once it holds a name that pred accepts (the bridge hands changes over a moment late).
const treeWith = (pred, what) => {
  let last = [];
  return waitFor(
    async () => {
      last = await tree();
      return last.some((n) => pred(n.name)) ? last : null;
    },
    what,
    40,
  ).catch((e) => {
    throw new Error(`${e.message}; names: ${JSON.stringify(last.map((n) => `${n.role}: ${n.name}`).slice(-80))}`);
  });
};

test(
  'a screen reader reads the device code, the revealed one-time password and the session footer',
  { timeout: 240000 },
  async () => {
    // The accessibility bridge on, as on a user's desktop.
    const prepare = ({ host, controller }) => {
      for (const side of [host, controller]) {
        delete side.env.NO_AT_BRIDGE;
        delete side.env.GTK_A11Y;
      }
    };
    // The host's home page, before the connect.
    const beforeConnect = async ({ h, card }) => {
      const shown = await run_in(h.js, `return document.querySelector('[data-testid="device-code"]').textContent;`);
      const codeName = `设备代码: ${shown}`;
      const otpName = `验证码: ${card.otp}`;
      const home = await treeWith((n) => n === otpName, 'the revealed one-time password in the tree');
      const names = home.map((n) => n.name);
      assert.ok(
        names.includes(codeName),
        `no "${codeName}" among ${JSON.stringify(names.filter((n) => n.startsWith('设备代码')))}`,
      );
      assert.equal(
        home
          .filter((n) => n.name === codeName || n.name === otpName)
          .map((n) => n.pid)
          .filter((p, i, a) => a.indexOf(p) === i).length,
        1,
        "both on the host's velmar",
      );
    };
    await withConnectedPair(
      async ({ c }) => {
        await run_in(c.js, `await waitText('.remote-session-resolution', (t) => /^\\d+ × \\d+$/.test(t)); return 1;`);
        const session = await treeWith((n) => n === '权限: 允许控制', "the footer's mode in the tree");
        const footer = session.map((n) => n.name);
        assert.ok(footer.includes('远程会话状态'), 'the footer region');
        assert.ok(footer.includes('分辨率: 1920 × 1080'), JSON.stringify(footer.filter((n) => n.includes('分辨率'))));
        assert.ok(
          footer.some((n) => /^(延迟 \d+ ms|延迟 --)$/.test(n)),
          'the latency',
        );
        assert.ok(
          footer.some((n) => /^帧率: (\d+ FPS|-- FPS)$/.test(n)),
          'the frame rate',
        );
        assert.ok(
          footer.some((n) => /^(连接路径: (P2P 直连|中继连接)|连接路径 --)$/.test(n)),
          JSON.stringify(footer.filter((n) => n.includes('连接路径'))),
        );
        assert.deepEqual(
          footer.filter((n) => /连接路径: 连接路径|分辨率: 分辨率/.test(n)),
          [],
          'a word said twice',
        );
      },
      { prepare, beforeConnect },
    );
  },
);
