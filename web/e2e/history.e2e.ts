// The history screen in Russian, in a zone far from the service's: day-first
// date fields, the device filter, and the page's export in the operator's zone.
import { expect, test } from '@playwright/test';
import { readFileSync } from 'node:fs';
import { CIRCLE } from './harness';
import { READER } from './global-setup';
import { logIn } from './login';

test.use({ timezoneId: 'Asia/Kolkata', locale: 'en-US' });

test('dates are written day first, one device is kept, and the shown rows export in the operator zone', async ({ page }) => {
  await logIn(page, READER.name, READER.password, 'ru');
  await page.goto('/main/#/history');
  const begin = page.getByTestId('history-begin');
  const start = await begin.inputValue();
  expect(start).toMatch(/^\d\d\.\d\d\.\d{4} \d\d:\d\d$/);

  // A US-style date is no date here: said at once, nothing asked.
  await begin.fill('12/31/2026 10:00');
  await expect(page.getByRole('alert')).toContainText('ДД.ММ.ГГГГ чч:мм');
  await expect(page.getByTestId('history-show')).toBeDisabled();
  await begin.fill(start);
  await page.getByTestId('history-show').click();

  await page.getByTestId('history-circle').selectOption(CIRCLE);
  await page.getByTestId('history-addr').fill('4');
  const devices = page.locator('main table tbody tr td:nth-child(5)');
  await expect(devices.first()).toBeVisible();
  for (const text of await devices.allInnerTexts()) expect(text).toMatch(/^4( · |$)/);
  // The model is named as the device reports it, also on the Russian page.
  await expect(devices.first()).toContainText(/Velmor-T\d/);

  const [file] = await Promise.all([page.waitForEvent('download'), page.getByTestId('export-shown-csv').click()]);
  const text = readFileSync(await file.path(), 'utf8');
  // The byte-order mark lets spreadsheets read the Cyrillic.
  expect(text.startsWith('\uFEFF')).toBe(true);
  const lines = text.slice(1).trim().split('\r\n');
  expect(lines[0]).toBe('№;Время;Тип;Кольцо;Устройство;Канал;Сообщение');
  expect(lines.length).toBe((await devices.count()) + 1);
  for (const line of lines.slice(1)) {
    const cells = line.split(';');
    expect(cells[1]).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+05:30$/);
    expect(cells[3]).toBe(CIRCLE);
    expect(cells[4]).toMatch(/^4 · .*Velmor-T\d$/);
  }
});
