// Prints the time from an alarm set in velmorsim to its row in the feed, by
// the browser's clock, over 100 alarms. A figure, not a pass/fail bound.
import { expect, test } from '@playwright/test';
import { readFileSync } from 'node:fs';
import { simControl } from './harness';
import { STATE } from './global-setup';

test('alarm to feed latency', async ({ page }) => {
  test.setTimeout(15 * 60_000);
  const { password } = JSON.parse(readFileSync(STATE, 'utf8')) as { password: string };
  await page.addInitScript(() => localStorage.setItem('velmor.lang', 'en'));
  await page.goto('/main/');
  await page.locator('#login-user').fill('admin');
  await page.locator('#login-password').fill(password);
  await page.locator('button[type=submit]').click();
  await expect(page.locator('[data-testid=device][data-addr="4"]')).toBeVisible();

  const took: number[] = [];
  for (let i = 0; i < 100; i++) {
    const before = await page.locator('[data-testid=feed-row][data-severity=alarm][data-addr="4"]').count();
    const t0 = await page.evaluate(() => Date.now());
    await simControl({ cmd: 'status', addr: 4, values: [1, 0] });
    await page.waitForFunction(
      (n) => document.querySelectorAll('[data-testid=feed-row][data-severity=alarm][data-addr="4"]').length > n,
      before,
      { timeout: 10_000, polling: 'raf' },
    );
    took.push((await page.evaluate(() => Date.now())) - t0);
    await simControl({ cmd: 'status', addr: 4, values: [0, 0] });
    await expect(page.locator('[data-testid=device][data-addr="4"]')).not.toHaveAttribute('data-state', 'alarm', { timeout: 10_000 });
  }
  took.sort((a, b) => a - b);
  const q = (p: number) => took[Math.min(took.length - 1, Math.floor(p * took.length))];
  console.log(`alarm to feed row: p50 ${q(0.5)} ms, p99 ${q(0.99)} ms, max ${took.at(-1)} ms over ${took.length}`);
});
