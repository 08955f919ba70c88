// Takes the README's screenshots from the real service and the velmorsim
// ring, with an alarm and a cable break raised through velmorsim:
//   bash scripts/e2e.sh screenshots.e2e.ts
import { expect, test } from '@playwright/test';
import { CIRCLE, simControl } from './harness';
import { adminPassword, logIn } from './login';

const out = (name: string) => `../docs/screenshots/${name}`;

test('scheme and alarm feed', async ({ page }) => {
  await logIn(page, 'admin', adminPassword());
  const circle = page.locator(`[data-testid=circle][data-circle="${CIRCLE}"]`);
  await expect(circle.locator('[data-testid=device][data-addr="6"]')).toBeVisible();

  await simControl({ cmd: 'status', addr: 6, values: [0, 4] });
  await simControl({ cmd: 'status', addr: 4, values: [1, 0] });
  try {
    await expect(circle.locator('[data-testid=device][data-addr="4"]')).toHaveAttribute('data-state', 'alarm');
    await expect(circle.locator('[data-testid=device][data-addr="6"]')).toHaveAttribute('data-state', 'fault');
    await expect(page.locator('[data-testid=feed-row][data-severity=alarm]').first()).toBeVisible();
    await page.screenshot({ path: out('scheme.png'), animations: 'disabled' });
    // The feed as far as one screen shows it.
    const box = (await page.locator('section[aria-labelledby=feed-h]').boundingBox())!;
    await page.screenshot({ path: out('feed.png'), animations: 'disabled', clip: { ...box, height: Math.min(box.height, 600) } });
  } finally {
    await simControl({ cmd: 'status', addr: 4, values: [0, 0] });
    await simControl({ cmd: 'status', addr: 6, values: [0, 0] });
  }
});
