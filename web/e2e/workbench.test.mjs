// The standalone icon workbench page: filters, selection, copy and download.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHarness } from './harness.mjs';

const h = useHarness();

test('workbench: filters count their variants; the first is selected; download names the file; the theme flips', async () => {
  const page = await h.open({ path: '/remote-icon-workbench.html' });
  assert.equal(await page.title(), 'Corvane 图标工作站');
  await page.getByText('43 个方案').waitFor();
  for (const [filter, n] of [
    ['品牌方向', 18],
    ['功能图标', 15],
    ['状态图标', 10],
    ['全部', 43],
  ]) {
    await page.getByRole('button', { name: filter, exact: true }).click();
    await page.getByText(`${n} 个方案`).waitFor();
    assert.equal(await page.locator('.wb-card').count(), n, filter);
  }
  assert.equal(await page.locator('#wb-name').textContent(), '柔和字母');
  assert.equal(await page.locator('.wb-card.selected').count(), 1);
  await page.locator('.wb-card', { hasText: '可信徽章' }).click();
  assert.match(await page.locator('#wb-source').inputValue(), /^<svg /);
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: '下载 SVG' }).click(),
  ]);
  assert.equal(download.suggestedFilename(), 'corvane-trusted-badge.svg');
  await page.getByText('SVG 已下载').waitFor();
  await page.getByRole('button', { name: '切换深色预览' }).click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  assert.deepEqual(page.errors, []);
});
