// Prints the time from an alarm set in velmorsim to its row in the feed, by
// the browser's clock, over 100 alarms. A figure, not a pass/fail bound.
// Each alarm is set at a random moment of the poll cycle: set right after
// the poll that reported the last clear, every alarm would wait a whole cycle.
import { expect, test } from '@playwright/test';
import { simControl, STATUS_PERIOD_MS } from './harness';
import { adminPassword, logIn } from './login';

test('alarm to feed latency', async ({ page }) => {
  test.setTimeout(15 * 60_000);
  await logIn(page, 'admin', adminPassword());
  await expect(page.locator('[data-testid=device][data-addr="4"]')).toBeVisible();

  // The newest row of the feed (the pinned rows stand above it) and its severity.
  const newest = () =>
    page.evaluate(() => {
      const r = document.querySelector<HTMLElement>('[data-testid=feed] [data-testid=feed-row]');
      return `${r?.dataset.key}/${r?.dataset.severity}`;
    });
  const next = (before: string, severity: string) =>
    page.waitForFunction(
      ([b, s]) => {
        const r = document.querySelector<HTMLElement>('[data-testid=feed] [data-testid=feed-row]');
        return !!r && `${r.dataset.key}/${r.dataset.severity}` !== b && r.dataset.severity === s && r.dataset.addr === '4';
      },
      [before, severity],
      { timeout: 10_000, polling: 'raf' },
    );
  const took: number[] = [];
  const fromEvent: number[] = [];
  for (let i = 0; i < 100; i++) {
    await page.waitForTimeout(Math.random() * (STATUS_PERIOD_MS + 500));
    let before = await newest();
    const t0 = await page.evaluate(() => Date.now());
    await simControl({ cmd: 'status', addr: 4, values: [1, 0] });
    await next(before, 'alarm');
    const [now, made] = await page.evaluate(() => [
      Date.now(),
      Date.parse(document.querySelector<HTMLElement>('[data-testid=feed] [data-testid=feed-row]')!.dataset.time!),
    ]);
    took.push(now - t0);
    // The service stamps the event when the poll brings the change.
    fromEvent.push(now - made);
    // The next alarm only after the service has seen this one end.
    before = await newest();
    await simControl({ cmd: 'status', addr: 4, values: [0, 0] });
    await next(before, 'normal');
  }
  const q = (list: number[], p: number) => {
    const s = [...list].sort((a, b) => a - b);
    return s[Math.min(s.length - 1, Math.floor(p * s.length))];
  };
  console.log(`alarm to feed row: p50 ${q(took, 0.5)} ms, p99 ${q(took, 0.99)} ms, max ${q(took, 1)} ms over ${took.length}`);
  console.log(`of which event to feed row: p50 ${q(fromEvent, 0.5)} ms, p99 ${q(fromEvent, 0.99)} ms, max ${q(fromEvent, 1)} ms`);
});
