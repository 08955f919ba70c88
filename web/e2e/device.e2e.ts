// The device page as the operator reads it: the last poll follows the polls,
// and a T port's short circuit reads as that alone.
import { expect, test } from '@playwright/test';
import { api, CIRCLE, simControl, STATUS_PERIOD_MS } from './harness';
import { adminPassword, logIn } from './login';

// Device 4 is a T1: its second flank reports off (8).
const ADDR = 4;
const QUIET = [0, 8];

test.afterAll(async () => {
  await simControl({ cmd: 'status', addr: ADDR, values: QUIET });
  const { token } = await api<{ token: string }>(null, 'POST', '/login', { username: 'admin', password: adminPassword() });
  // What the short circuit raised, once it has cleared, waits for nobody.
  await expect
    .poll(async () => (await api<{ alarms: { device_id: number; active: boolean }[] }>(token, 'GET', '/alarms')).alarms.filter((a) => a.device_id === ADDR && a.active).length, {
      timeout: STATUS_PERIOD_MS + 5000,
    })
    .toBe(0);
  await api(token, 'POST', '/alarms/ack', { all: true, up_to: new Date().toISOString() });
});

test('"last poll" follows the polls of a quiet device and says how old it is', async ({ page }) => {
  await logIn(page, 'admin', adminPassword());
  await page.goto(`/main/#/device/${CIRCLE}/${ADDR}`);
  const lastPoll = page.getByTestId('last-poll');
  await expect(lastPoll).toHaveAttribute('data-age', /^\d+$/);
  // Nothing changes on the device, so no event re-reads the scheme: the
  // time shown must still move on with the polls, twice.
  for (let i = 0; i < 2; i++) {
    const before = await lastPoll.innerText();
    await expect(lastPoll).not.toHaveText(before, { timeout: STATUS_PERIOD_MS * 3 + 3000 });
  }
  expect(Number(await lastPoll.getAttribute('data-age'))).toBeLessThanOrEqual(Math.ceil((STATUS_PERIOD_MS * 3) / 1000));
  await expect(lastPoll).toContainText(/\(\d+ s ago\)/);
});

test('a short circuit on a T port reads as a short circuit only: no case open, on the device page and in the feed', async ({ page }) => {
  await logIn(page, 'admin', adminPassword());
  const since = Date.now();
  await simControl({ cmd: 'status', addr: ADDR, values: [24, 8] });
  await page.goto(`/main/#/device/${CIRCLE}/${ADDR}`);
  const port1 = page.getByTestId('device-port').first();
  await expect(port1).toContainText('Short circuit', { timeout: STATUS_PERIOD_MS + 5000 });
  await expect(port1).toContainText('cable short circuit');
  await expect(port1).not.toContainText(/\boff\b/i);
  await expect(page.locator('main')).not.toContainText('Case open');

  await page.locator('header nav a').first().click();
  const rows = page.locator(`[data-testid=feed-row][data-addr="${ADDR}"]`);
  await expect(rows.filter({ hasText: 'Short circuit' }).first()).toBeVisible();
  const times = await rows.evaluateAll((els) => els.map((e) => ({ time: Date.parse(e.getAttribute('data-time') ?? ''), text: e.textContent ?? '' })));
  expect(times.filter((r) => r.time >= since - 1000 && r.text.includes('Case open'))).toEqual([]);
  await expect(page.locator(`[data-testid=device][data-addr="${ADDR}"]`)).toHaveAttribute('data-state', 'fault');
});
