// Device commands from the device page: plain actions with checked
// arguments, a confirmation naming what goes where, and the raw methods only
// for those who configure.
import { expect, test, type Page } from '@playwright/test';
import { CIRCLE } from './harness';
import { READER } from './global-setup';
import { adminPassword, logIn } from './login';

const action = (page: Page, command: string) => page.locator(`[data-testid=action][data-command=${command}]`);

test('a setter refuses an empty argument, names what it writes where, and reads back', async ({ page }) => {
  await logIn(page, 'admin', adminPassword());
  await page.goto(`/main/#/device/${CIRCLE}/4`);
  const set = action(page, 'SetThreshold');
  const [channel, code] = [set.getByTestId('cmd-arg').nth(0), set.getByTestId('cmd-arg').nth(1)];
  let sent = 0;
  page.on('request', (r) => r.url().endsWith('/v1/commands') && sent++);

  await code.fill('5');
  await set.getByRole('button').click();
  await expect(set.getByRole('alert')).toContainText('Fill in "Channel"');
  await channel.fill('1');
  await code.fill('15');
  await set.getByRole('button').click();
  await expect(set.getByRole('alert')).toContainText('from 1 to 14');
  expect(sent).toBe(0);

  await code.fill('5');
  await set.getByRole('button').click();
  const dialog = page.getByRole('dialog');
  await expect(dialog).toContainText(/Set the threshold of a channel: Channel = 1, Threshold code = 5 — to device 4 · Velmor-T\d/);
  await expect(dialog).toContainText(`on circle ${CIRCLE}`);
  await expect(dialog.locator('button:not(.danger)')).toBeFocused();
  await dialog.locator('button.danger').click();
  await expect(set.getByTestId('cmd-result')).toBeVisible();
  expect(sent).toBe(1);

  const read = action(page, 'ThresholdRequest');
  await read.getByTestId('cmd-arg').fill('1');
  await read.getByRole('button').click();
  await expect(read.getByTestId('cmd-result')).toHaveText('✔ 5');
  // The raw methods wait behind the switch.
  await expect(page.getByTestId('raw-commands')).toHaveCount(0);
  await page.getByTestId('cmd-advanced').check();
  await expect(page.locator('[data-testid=raw-command][data-command=SetThreshold]')).toBeVisible();
});

test('a reader gets the plain reads only: no setter, no raw methods', async ({ page }) => {
  await logIn(page, READER.name, READER.password, 'ru');
  await page.goto(`/main/#/device/${CIRCLE}/4`);
  await expect(action(page, 'ThresholdRequest')).toContainText('Прочитать порог канала');
  await expect(action(page, 'SetThreshold')).toHaveCount(0);
  await expect(page.getByTestId('cmd-advanced')).toHaveCount(0);
});
