import { expect, test } from '@playwright/test';
import { CIRCLE, DEVICES, simControl, STATUS_PERIOD_MS } from './harness';
import { READER } from './global-setup';
import { adminPassword, logIn } from './login';

test('log in, and a wrong password is a message, not JSON', async ({ page }) => {
  await page.goto('/main/');
  await page.locator('#login-user').fill('admin');
  await page.locator('#login-password').fill('wrong');
  await page.locator('button[type=submit]').click();
  await expect(page.getByRole('alert')).toBeVisible();
  await expect(page.getByRole('alert')).not.toContainText('{');
  await logIn(page, 'admin', adminPassword());
});

test('the scheme shows the ring and its devices', async ({ page }) => {
  await logIn(page, 'admin', adminPassword());
  const circle = page.locator(`[data-testid=circle][data-circle="${CIRCLE}"]`);
  await expect(circle).toBeVisible();
  for (const d of DEVICES) await expect(circle.locator(`[data-testid=device][data-addr="${d.addr}"]`)).toBeVisible();
});

test('an alarm reaches the feed and the device within the poll period plus a second', async ({ page }) => {
  await logIn(page, 'admin', adminPassword());
  await expect(page.locator(`[data-testid=device][data-addr="4"]`)).toBeVisible();
  const started = Date.now();
  await simControl({ cmd: 'status', addr: 4, values: [1, 0] });
  try {
    const limit = STATUS_PERIOD_MS + 1000;
    const row = page.locator('[data-testid=feed-row][data-severity=alarm][data-addr="4"]').first();
    await expect(row).toBeVisible({ timeout: limit });
    await expect(page.locator('[data-testid=device][data-addr="4"]')).toHaveAttribute('data-state', 'alarm', {
      timeout: Math.max(1, limit - (Date.now() - started)),
    });
    // The live row and the stored one read back after a reload name the same port.
    await expect(row).toHaveAttribute('data-port', '1');
    await page.reload();
    await expect(row).toHaveAttribute('data-port', '1');
  } finally {
    await simControl({ cmd: 'status', addr: 4, values: [0, 0] });
  }
});

test('an alarm of the ring is listed as active, counted on every screen and acknowledged after a confirmation', async ({ page }) => {
  await logIn(page, 'admin', adminPassword());
  await expect(page.locator(`[data-testid=device][data-addr="4"]`)).toBeVisible();
  const row = page.locator('[data-testid=alarm-row][data-kind=alarm][data-addr="4"][data-active=true]');
  // The earlier test's clear is seen first: the row below is this activation,
  // not the last one (a later activation would rightly stay unacknowledged).
  await expect(row).toHaveCount(0, { timeout: STATUS_PERIOD_MS + 5000 });
  await simControl({ cmd: 'status', addr: 4, values: [1, 0] });
  try {
    // Active again: an earlier test left this point cleared but unacknowledged.
    await expect(row).toBeVisible({ timeout: STATUS_PERIOD_MS + 5000 });
    await expect(row).toHaveAttribute('data-port', '1');
    const count = page.locator('[data-testid=unacked-count]');
    await expect(count).not.toHaveText(/: 0$/);
    // The count stays in the header on another screen.
    await page.locator('header nav a').nth(1).click();
    await expect(count).not.toHaveText(/: 0$/);
    await page.locator('header nav a').first().click();

    await page.locator('[data-testid=ack-all]').click();
    const dialog = page.locator('dialog');
    await expect(dialog).toBeVisible();
    await expect(dialog.locator('button:not(.danger)')).toBeFocused();
    await dialog.locator('button.danger').click();
    await expect(count).toHaveText(/: 0$/);
    await expect(row).not.toHaveClass(/blink/);
  } finally {
    await simControl({ cmd: 'status', addr: 4, values: [0, 0] });
  }
  // Cleared and acknowledged: no longer listed.
  await expect(page.locator('[data-testid=alarm-row][data-kind=alarm][data-addr="4"]')).toHaveCount(0, {
    timeout: STATUS_PERIOD_MS + 5000,
  });
});

test('a parameter written from the form reads back from the device', async ({ page }) => {
  await logIn(page, 'admin', adminPassword());
  await page.goto(`/main/#/device/${CIRCLE}/2`);
  // Read from the device itself, not the copy kept since discovery.
  await page.getByTestId('options-refresh').check();
  await page.getByTestId('options-read').click();
  const field = page.locator('input[name="sensitivity_threshold"]');
  await expect(field).toHaveValue('7');
  await field.fill('5');
  await page.getByTestId('options-write').click();
  await expect(page.getByRole('status')).toBeVisible();
  const sim = await simControl({ cmd: 'device', addr: 2 });
  expect((sim.device?.params as Record<string, unknown>).sensitivity_threshold).toBe(5);
  await field.fill('');
  await page.getByTestId('options-read').click();
  await expect(field).toHaveValue('5');
});

test('a reader does not see configure-only controls', async ({ page }) => {
  await logIn(page, READER.name, READER.password);
  await expect(page.getByRole('link', { name: 'Users and groups' })).toHaveCount(0);
  await page.goto(`/main/#/device/${CIRCLE}/2`);
  await expect(page.getByTestId('options-read')).toBeVisible();
  await expect(page.getByTestId('configure-controls')).toHaveCount(0);
  await expect(page.getByTestId('options-write')).toHaveCount(0);
  await page.goto('/main/#/circles');
  await expect(page.locator(`[data-testid=circle-row][data-circle="${CIRCLE}"]`)).toBeVisible();
  await expect(page.getByRole('button', { name: 'Search devices' })).toHaveCount(0);
  await expect(page.getByTestId('circle-new')).toHaveCount(0);
});

test('the language switch changes the texts and is remembered', async ({ page }) => {
  await logIn(page, 'admin', adminPassword(), 'en');
  await expect(page.getByRole('link', { name: 'History' })).toBeVisible();
  await page.getByRole('combobox', { name: 'Language' }).selectOption('ru');
  await expect(page.getByRole('link', { name: 'История' })).toBeVisible();
  await page.reload();
  await expect(page.getByRole('link', { name: 'История' })).toBeVisible();
});

test('/docs shows the API document', async ({ page }) => {
  await page.goto('/docs/');
  await expect(page.getByText('/v1/login', { exact: true })).toBeVisible();
});

test('every screen opens without an error message', async ({ page }) => {
  await logIn(page, 'admin', adminPassword());
  // Host information depends on the host (a machine without sensors answers
  // an error): there the message must still be a message.
  const hostDependent = (url: string) => url.includes('/v1/system/info');
  const answers: string[] = [];
  page.on('response', (r) => {
    if (r.url().includes('/v1/') && r.status() >= 400 && !hostDependent(r.url())) answers.push(`${r.status()} ${r.url()}`);
  });
  for (const screen of ['/', '/history', '/circles', '/users', '/system', '/password', `/device/${CIRCLE}/4`]) {
    await page.goto(`/main/#${screen}`);
    await page.waitForLoadState('networkidle');
    if (screen === '/system') {
      for (const text of await page.getByRole('alert').allTextContents()) expect(text, screen).not.toContain('{');
    } else {
      await expect(page.getByRole('alert'), screen).toHaveCount(0);
    }
  }
  expect(answers).toEqual([]);
});
