// Logging in through the page, as the browser tests begin.
import { expect, type Page } from '@playwright/test';
import { readFileSync } from 'node:fs';
import { STATE } from './global-setup';

export const adminPassword = () => (JSON.parse(readFileSync(STATE, 'utf8')) as { password: string }).password;

export async function logIn(page: Page, user: string, password: string, lang = 'en') {
  // The first visit's language; a later choice on the page is kept over reloads.
  await page.addInitScript((l) => localStorage.getItem('velmor.lang') ?? localStorage.setItem('velmor.lang', l), lang);
  await page.goto('/main/');
  await page.locator('#login-user').fill(user);
  await page.locator('#login-password').fill(password);
  await page.locator('button[type=submit]').click();
  await expect(page.getByTestId('whoami')).toContainText(user);
}
