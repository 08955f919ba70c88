// The console holds on: it keeps its session, shows when the service goes
// silent, keeps the live picture when the session ends anyway, and never
// confirms a destructive action on Enter alone.
import { expect, test } from '@playwright/test';
import { readFileSync } from 'node:fs';
import { CIRCLE } from './harness';
import { STATE } from './global-setup';
import { adminPassword, logIn } from './login';

const servicePid = () => (JSON.parse(readFileSync(STATE, 'utf8')) as { pids: number[] }).pids[0];
const circle = `[data-testid=circle][data-circle="${CIRCLE}"]`;

test('an open console renews its token', async ({ page }) => {
  await logIn(page, 'admin', adminPassword());
  const first = await page.evaluate(() => sessionStorage.getItem('velmor.token'));
  // A token past half its life (here: of unknown age) is renewed on the next check.
  await page.evaluate(() => sessionStorage.setItem('velmor.issued', '0'));
  await page.reload();
  await expect
    .poll(() => page.evaluate(() => sessionStorage.getItem('velmor.token')), { timeout: 10_000 })
    .not.toBe(first);
  await expect(page.getByTestId('session-expired')).toHaveCount(0);
  await expect(page.locator(circle)).toBeVisible();
});

test('a session that runs out keeps the live picture under a banner', async ({ page }) => {
  await logIn(page, 'admin', adminPassword());
  await expect(page.locator(circle)).toBeVisible();
  await page.evaluate(() => {
    sessionStorage.setItem('velmor.token', 'no-longer-valid');
    sessionStorage.setItem('velmor.expires', new Date(Date.now() - 1000).toISOString());
  });
  // The next check finds it run out (a page shown again checks at once).
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await expect(page.getByTestId('session-expired')).toBeVisible({ timeout: 10_000 });
  await expect(page.locator(circle)).toBeVisible();
  await expect(page.locator('#login-user')).toHaveCount(0);
  await page.getByTestId('session-expired').getByRole('button').click();
  await expect(page.locator('#login-user')).toBeVisible();
});

test('a frozen service raises the lost-link banner, which goes when it answers again', async ({ page }) => {
  await logIn(page, 'admin', adminPassword());
  await expect(page.getByTestId('last-update')).not.toContainText('—');
  await expect(page.getByTestId('connection-lost')).toHaveCount(0);
  const pid = servicePid();
  process.kill(pid, 'SIGSTOP');
  try {
    // Two missed health checks, 5 s apart, each given 4 s.
    await expect(page.getByTestId('connection-lost')).toBeVisible({ timeout: 20_000 });
  } finally {
    process.kill(pid, 'SIGCONT');
  }
  await expect(page.getByTestId('connection-lost')).toHaveCount(0, { timeout: 20_000 });
});

test('a confirmation starts on Cancel: Enter does not confirm', async ({ page }) => {
  await logIn(page, 'admin', adminPassword());
  await page.goto('/main/#/history');
  await page.locator('main button.danger').click();
  const dialog = page.getByRole('dialog');
  await expect(dialog).toBeVisible();
  await expect(dialog.locator('button:not(.danger)')).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(dialog).toHaveCount(0);
});

test('another device in the address is a new page: the last form does not stay', async ({ page }) => {
  await logIn(page, 'admin', adminPassword());
  await page.goto(`/main/#/device/${CIRCLE}/2`);
  await page.getByTestId('options-read').click();
  const field = page.locator('input[name="sensitivity_threshold"]');
  await expect(field).toBeVisible();
  await page.goto(`/main/#/device/${CIRCLE}/6`);
  await expect(field).toHaveCount(0);
  await page.goBack();
  await expect(field).toHaveCount(0);
});
