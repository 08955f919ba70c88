// Loss of supervision as the operator sees it: a converter that goes away,
// and a service restart. Runs after the other files: it switches the
// converter off and restarts the service, and leaves both running again with
// what it raised acknowledged.
import { expect, test, type Page } from '@playwright/test';
import { api, CIRCLE, DEVICES, restartService, simControl, STATUS_PERIOD_MS } from './harness';
import { adminPassword, logIn } from './login';

const adminToken = async () => (await api<{ token: string }>(null, 'POST', '/login', { username: 'admin', password: adminPassword() })).token;

/** Everything raised so far acknowledged, so later runs start quiet. */
async function ackAll() {
  await api(await adminToken(), 'POST', '/alarms/ack', { all: true, up_to: new Date().toISOString() });
}

const circleOnScheme = (page: Page) => page.locator(`[data-testid=circle][data-circle="${CIRCLE}"]`);
const linkRow = (page: Page) => page.locator(`[data-testid=alarm-row][data-kind="device missing"][data-circle="${CIRCLE}"][data-addr="0"]`);
// Generous: the service notices the closed connections at its next poll.
const NOTICE_MS = STATUS_PERIOD_MS * 3 + 5000;

/** Every device of the ring in the service's scheme again. A discovery pass
 * asks each address once, so on a busy machine one may be missed: it is
 * asked again, as an operator would. */
async function ensureRing() {
  const token = await adminToken();
  for (const until = Date.now() + 90_000; ; ) {
    const c = await api<{ devices: Record<string, unknown> | null }>(token, 'GET', `/scheme/circle/${CIRCLE}`);
    if (DEVICES.every((d) => c.devices?.[String(d.addr)])) return;
    if (Date.now() > until) throw new Error('the ring was not found again');
    const last = Math.max(...DEVICES.map((d) => d.addr));
    await api(token, 'GET', `/scheme/circle/${CIRCLE}/update?begin=1&end=${last}`).catch(() => {});
    await new Promise((r) => setTimeout(r, 3000));
  }
}

// Later files (page.e2e.ts sorts after this one) find the ring as they expect it.
test.afterAll(async () => {
  await simControl({ cmd: 'power', on: true });
  await ensureRing();
  await ackAll();
});

test('a converter that goes away is "No link" on the scheme, the circles screen, the alarm list and the header, in both languages, until it is back', async ({ page }) => {
  await logIn(page, 'admin', adminPassword());
  await expect(circleOnScheme(page).locator('[data-testid=device]')).toHaveCount(DEVICES.length);
  await simControl({ cmd: 'power', on: false });
  try {
    const names = [
      { lang: 'en', noLink: 'No link', broken: 'Ring broken', back: 'Link to the converter restored' },
      { lang: 'ru', noLink: 'Нет связи', broken: 'Кольцо разорвано', back: 'Связь с преобразователем восстановлена' },
    ];
    for (const n of names) {
      await page.getByRole('combobox', { name: /language|язык/i }).selectOption(n.lang);
      await expect(circleOnScheme(page)).toHaveAttribute('data-state', 'state.lost', { timeout: NOTICE_MS });
      await expect(circleOnScheme(page).getByTestId('circle-state')).toHaveText(`✖${n.noLink}`);
      await expect(linkRow(page)).toHaveAttribute('data-active', 'true');
      await expect(linkRow(page)).toContainText(n.noLink);
      await expect(page.getByTestId('header-nolink')).toContainText(`${n.noLink}: ${CIRCLE}`);
      await expect(page.locator('body')).not.toContainText(n.broken);
    }
    // A dead converter neither reconnects nor cuts the ring while it is
    // away: several ring checks and reconnect rounds pass meanwhile.
    await page.waitForTimeout(STATUS_PERIOD_MS * 4);
    await expect(circleOnScheme(page)).toHaveAttribute('data-state', 'state.lost');
    await expect(page.locator('body')).not.toContainText(names[1].broken);
    await expect(page.locator('body')).not.toContainText(names[1].back);

    // Listed until it is back and acknowledged, also after a reload.
    await page.reload();
    await expect(linkRow(page)).toHaveAttribute('data-active', 'true');
    await page.locator('header nav a[href$="/circles"]').click();
    const row = page.locator(`[data-testid=circle-row][data-circle="${CIRCLE}"]`);
    await expect(row).toHaveAttribute('data-state', 'state.lost');
    await expect(row.getByTestId('circle-state')).toHaveText(`✖${names[1].noLink}`);
    await expect(row.getByTestId('circle-status')).toHaveText(/^нет связи/);
    await page.locator('header nav a').first().click();

    await simControl({ cmd: 'power', on: true });
    await expect(linkRow(page)).toHaveAttribute('data-active', 'false', { timeout: NOTICE_MS });
    await expect(page.getByTestId('header-nolink')).toHaveCount(0);
    await expect(page.locator('[data-testid=feed-row]', { hasText: names[1].back }).first()).toBeVisible();
  } finally {
    await simControl({ cmd: 'power', on: true });
  }
});

test('after a service restart the scheme shows the stored circle and its devices as not yet polled, and the alarm list keeps what waits', async ({ page }) => {
  await ackAll();
  await logIn(page, 'admin', adminPassword());
  // Something that waits for an operator across the restart.
  await simControl({ cmd: 'status', addr: 4, values: [1, 0] });
  const alarmRow = page.locator('[data-testid=alarm-row][data-kind=alarm][data-addr="4"]');
  await expect(alarmRow).toHaveAttribute('data-acknowledged', 'false', { timeout: STATUS_PERIOD_MS + 5000 });
  await simControl({ cmd: 'status', addr: 4, values: [0, 0] });
  await expect(alarmRow).toHaveAttribute('data-active', 'false', { timeout: STATUS_PERIOD_MS + 5000 });
  const tiles = circleOnScheme(page).locator('[data-testid=device]');
  await expect(tiles).toHaveCount(DEVICES.length);

  // The converter stays away over the restart: the service finds no device
  // until it is back, and the page shows those it knows as not yet polled.
  await simControl({ cmd: 'power', on: false });
  try {
    await restartService();
    await page.reload();
    await expect(circleOnScheme(page)).toBeVisible();
    await expect(alarmRow).toHaveCount(1);
    await expect(tiles).toHaveCount(DEVICES.length);
    for (const d of DEVICES) {
      const tile = circleOnScheme(page).locator(`[data-testid=device][data-addr="${d.addr}"]`);
      await expect(tile).toHaveAttribute('data-state', 'unpolled');
      await expect(tile).toContainText('Not yet polled');
    }
  } finally {
    await simControl({ cmd: 'power', on: true });
  }
  // Back: each found device shows its own state again.
  await ensureRing();
  for (const d of DEVICES) {
    await expect(circleOnScheme(page).locator(`[data-testid=device][data-addr="${d.addr}"]`)).not.toHaveAttribute('data-state', 'unpolled', {
      timeout: STATUS_PERIOD_MS * 5 + 20_000,
    });
  }
});
