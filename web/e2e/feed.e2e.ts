// A busy day: the feed opens on its newest page and reads older pages when
// asked, never the whole day at login.
import { expect, test } from '@playwright/test';
import { CIRCLE, sql } from './harness';
import { adminPassword, logIn } from './login';

const STORED = 30_000;

test.beforeAll(() => {
  // A day's worth of stored events, spread over the last 20 hours (an old
  // fault of a device that is no longer there, so that nothing else counts them).
  sql(
    `INSERT INTO events (timestamp, type, circle_id, device_id, port_id, message, device_type) ` +
      `SELECT now() - interval '2 minutes' - (i * interval '2.4 seconds'), 'fault', '${CIRCLE}', 200, 1, 'Fault state', 'Velmor-S1' ` +
      `FROM generate_series(1, ${STORED}) i`,
  );
});

test.afterAll(() => sql(`DELETE FROM events WHERE device_id = 200`));

test('the feed reads one page of the day at login and older pages on demand', async ({ page }) => {
  const reads: URL[] = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname === '/v1/events') reads.push(url);
  });
  await logIn(page, 'admin', adminPassword());
  const rows = page.locator('[data-testid=feed-row][data-addr="200"]');
  await expect(rows.first()).toBeVisible();
  await page.waitForLoadState('networkidle');
  expect(reads.length).toBeGreaterThan(0);
  for (const r of reads) expect(Number(r.searchParams.get('limit')), r.search).toBeGreaterThan(0);
  expect(Math.max(...reads.map((r) => Number(r.searchParams.get('limit'))))).toBeLessThanOrEqual(500);

  // Shown rows first, then a page of older ones, each older than all before.
  const oldest = async () => Math.min(...(await rows.evaluateAll((els) => els.map((e) => Date.parse(e.getAttribute('data-time') ?? '')))));
  let more = page.getByRole('button', { name: 'Show more' });
  while (await more.isVisible()) await more.click();
  const before = { count: await rows.count(), oldest: await oldest() };
  expect(before.count).toBeLessThan(STORED);
  await page.getByTestId('feed-older').click();
  await expect.poll(() => rows.count()).toBeGreaterThan(before.count);
  expect(await oldest()).toBeLessThan(before.oldest);
  const last = reads[reads.length - 1];
  expect(last.searchParams.get('end')).not.toBeNull();
  expect(Number(last.searchParams.get('limit'))).toBeLessThanOrEqual(500);
});
