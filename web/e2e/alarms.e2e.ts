// Alarm handling in the browser: acknowledging with a comment, shelving, and
// two operators at two consoles seeing each other's acknowledgement.
// Every test leaves device 4 quiet with its alarms acknowledged, as the
// other files expect it.
import { expect, test, type Browser, type Page } from '@playwright/test';
import { api, simControl, STATUS_PERIOD_MS } from './harness';
import { adminPassword, logIn } from './login';

const ADDR = 4;
const OPERATOR = { name: 'e2e-operator', password: 'operator-pass-123' };
const RAISE_MS = STATUS_PERIOD_MS + 5000;

type AlarmList = { unacknowledged: number; alarms: { device_id: number; active: boolean; acknowledged: boolean; shelved: boolean }[] };

const adminToken = async () => (await api<{ token: string }>(null, 'POST', '/login', { username: 'admin', password: adminPassword() })).token;

const feedRow = (page: Page, port: number) => page.locator(`[data-testid=feed-row][data-severity=alarm][data-addr="${ADDR}"][data-port="${port}"]`).first();
const row = (page: Page, port: number) => page.locator(`[data-testid=alarm-row][data-kind=alarm][data-addr="${ADDR}"][data-port="${port}"]`);
const unackedCount = async (page: Page) => Number((await page.getByTestId('unacked-count').innerText()).match(/(\d+)\s*$/)?.[1]);

/** Device 4 quiet again, and what it raised acknowledged and unshelved. */
async function quiet() {
  await simControl({ cmd: 'status', addr: ADDR, values: [0, 0] });
  const token = await adminToken();
  await expect
    .poll(async () => (await api<AlarmList>(token, 'GET', '/alarms')).alarms.filter((a) => a.device_id === ADDR && a.active).length, { timeout: RAISE_MS })
    .toBe(0);
  for (const port_id of [0, 1]) {
    const point = { circle_id: 'e2e', device_id: ADDR, port_id, kind: 'alarm' };
    await api(token, 'POST', '/alarms/unshelve', { point }).catch(() => {});
    await api(token, 'POST', '/alarms/ack', { point, up_to: new Date().toISOString() });
  }
}

test.beforeAll(async () => {
  const token = await adminToken();
  const group = await api<{ id: number }>(token, 'POST', '/groups', { name: 'e2e-operators', can_read: true, can_write: true, can_configure: false });
  await api(token, 'POST', '/users', { name: OPERATOR.name, password: OPERATOR.password, group_id: group.id, enabled: true, hidden: false });
});

test.afterEach(quiet);

test('chosen alarms are acknowledged with a comment, which the list shows with who and when; "all" names how many', async ({ page }) => {
  await logIn(page, 'admin', adminPassword());
  await simControl({ cmd: 'status', addr: ADDR, values: [1, 1] });
  for (const port of [1, 2]) await expect(row(page, port)).toHaveAttribute('data-acknowledged', 'false', { timeout: RAISE_MS });

  const waiting = await unackedCount(page);
  expect(waiting).toBeGreaterThanOrEqual(2);
  await page.getByTestId('ack-all').click();
  const dialog = page.getByRole('dialog');
  await expect(dialog).toContainText(`all ${waiting} alarm`);
  await expect(dialog.locator('button:not(.danger)')).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(dialog).toHaveCount(0);
  await expect(row(page, 1)).toHaveAttribute('data-acknowledged', 'false');

  await page.getByTestId('ack-comment').fill('checked on site: a fox');
  for (const port of [1, 2]) await row(page, port).getByTestId('alarm-pick').check();
  await page.getByTestId('ack-picked').click();
  for (const port of [1, 2]) {
    await expect(row(page, port)).toHaveAttribute('data-acknowledged', 'true');
    await expect(row(page, port)).not.toHaveClass(/blink/);
    await expect(row(page, port).getByTestId('alarm-ack')).toContainText(/acknowledged by admin at \d\d\/\d\d\/\d{4}/);
    await expect(row(page, port).getByTestId('alarm-comment')).toHaveText('checked on site: a fox');
  }
  await expect.poll(() => unackedCount(page)).toBe(waiting - 2);
});

async function console_(browser: Browser, user: { name: string; password: string }) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await logIn(page, user.name, user.password);
  return { context, page };
}

test('two consoles: one acknowledges with a comment, the other shows it within a second', async ({ browser }) => {
  const a = await console_(browser, { name: 'admin', password: adminPassword() });
  const b = await console_(browser, OPERATOR);
  try {
    await simControl({ cmd: 'status', addr: ADDR, values: [1, 0] });
    for (const c of [a, b]) {
      await expect(row(c.page, 1)).toHaveAttribute('data-acknowledged', 'false', { timeout: RAISE_MS });
      await expect(row(c.page, 1)).toHaveClass(/blink/);
      await expect(feedRow(c.page, 1)).toHaveClass(/blink/);
    }
    await a.page.getByTestId('ack-comment').fill('patrol sent');
    const answered = a.page.waitForResponse((r) => r.url().endsWith('/v1/alarms/ack') && r.ok());
    await row(a.page, 1).getByRole('button', { name: 'Acknowledge' }).click();
    await answered;
    await expect(row(b.page, 1)).toHaveAttribute('data-acknowledged', 'true', { timeout: 1000 });
    await expect(row(b.page, 1).getByTestId('alarm-comment')).toHaveText('patrol sent', { timeout: 1000 });
    await expect(row(b.page, 1).getByTestId('alarm-ack')).toContainText('admin');
    await expect(row(b.page, 1)).not.toHaveClass(/blink/);
    // The acknowledgement also ends the other console's blinking feed row (and its sound).
    await expect(feedRow(b.page, 1)).not.toHaveClass(/blink/);
  } finally {
    await a.context.close();
    await b.context.close();
  }
});

test('a shelved point is listed apart with its time counting down, counts for nothing, and comes back when unshelved', async ({ page }) => {
  await logIn(page, 'admin', adminPassword());
  await expect(page.getByTestId('unacked-count')).toBeVisible();
  await simControl({ cmd: 'status', addr: ADDR, values: [0, 1] });
  await expect(row(page, 2)).toHaveAttribute('data-acknowledged', 'false', { timeout: RAISE_MS });
  const before = await unackedCount(page);
  await expect(feedRow(page, 2)).toHaveClass(/blink/);

  await row(page, 2).getByTestId('shelve-open').click();
  const dialog = page.getByTestId('shelve-dialog');
  await expect(page.getByTestId('shelve-reason')).toBeFocused();
  await page.getByTestId('shelve-for').selectOption({ label: '1 h' });
  // No reason: refused beside the button, nothing sent.
  let sent = 0;
  page.on('request', (r) => r.url().endsWith('/v1/alarms/shelve') && sent++);
  await page.getByTestId('shelve-submit').click();
  await expect(dialog.getByRole('alert')).toHaveText('Give the reason for the shelf.');
  expect(sent).toBe(0);
  await page.getByTestId('shelve-reason').fill('fence repair at gate 3');
  await page.getByTestId('shelve-submit').click();
  await expect(dialog).toHaveCount(0);

  const shelved = page.locator(`[data-testid=shelved-row][data-addr="${ADDR}"][data-port="2"]`);
  await expect(shelved).toContainText('fence repair at gate 3');
  await expect(row(page, 2)).toHaveCount(0);
  const left = shelved.getByTestId('shelf-left');
  await expect(left).toHaveText(/0:59:[0-5]\d|1:00:00/);
  const first = await left.innerText();
  await expect(left).not.toHaveText(first, { timeout: 3000 });
  await expect.poll(() => unackedCount(page)).toBe(before - 1);
  // Its feed row no longer blinks (and so no longer sounds).
  await expect(feedRow(page, 2)).not.toHaveClass(/blink/);

  await shelved.getByTestId('unshelve').click();
  await expect(shelved).toHaveCount(0);
  await expect(row(page, 2)).toHaveAttribute('data-acknowledged', 'false');
  await expect.poll(() => unackedCount(page)).toBe(before);
});
