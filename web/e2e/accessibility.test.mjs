// What assistive technology gets from the real velmar's page: accessible names as WebKit
// computes them, read over WebDriver. Needs DISPLAY and a session bus (scripts/with-desktop.sh);
// VELMAR names the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import { isolatedEnv, withDriver, run_in, readHostCard, accessibleName, acceptAgreement } from './velmar-driver.mjs';

test(
  'accessible names: the device code and the one-time password, hidden and revealed',
  { timeout: 120000 },
  async () => {
    const home = await isolatedEnv();
    try {
      await withDriver(home.env, async ({ wd, session }) => {
        const v = await session();
        await acceptAgreement(v);
        assert.equal(await run_in(v.js, `return document.documentElement.lang;`), 'zh-CN');
        const card = await readHostCard(v.js);
        const shown = await run_in(v.js, `return document.querySelector('[data-testid="device-code"]').textContent;`);
        assert.equal(shown.replace(/\D/g, ''), card.code);
        assert.equal(await accessibleName(wd, v.sid, '[data-testid="device-code"]'), `设备代码: ${shown}`);
        assert.equal(await accessibleName(wd, v.sid, '[data-testid="one-time-password"]'), `验证码: ${card.otp}`);
        await run_in(
          v.js,
          `(await waitEl('button[aria-label="显示或隐藏验证码"]')).click(); await waitText('[data-testid="one-time-password"]', (x) => !/\d/.test(x)); return 1;`,
        );
        assert.equal(await accessibleName(wd, v.sid, '[data-testid="one-time-password"]'), '验证码已隐藏');
      });
    } finally {
      await rm(home.dir, { recursive: true, force: true, maxRetries: 5 });
    }
  },
);
