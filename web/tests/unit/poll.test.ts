import { describe, expect, it } from 'vitest';
import { followPeriodMs, fresher, pollAge } from '../../src/lib/poll';
import type { Device } from '../../src/lib/types';

const polled = (at: string) => ({ status_updated_at: at }) as Device;

describe('following the polls', () => {
  it('takes the copy of the device with the later poll', () => {
    const old = polled('2026-12-17T10:00:00.5+03:00');
    const now = polled('2026-12-17T07:00:02Z');
    expect([fresher(old, now), fresher(now, old), fresher(null, old), fresher(old, null), fresher(null, null)]).toEqual([now, now, old, old, null]);
  });

  it('says how old the last poll is by the service’s clock', () => {
    const at = '2026-12-17T10:00:00Z';
    const ms = Date.parse(at);
    const cases: [number, number, number | null][] = [
      [ms + 2500, 0, 2],
      [ms + 2500, 30_000, 32], // the service's clock runs ahead
      [ms - 500, 0, 0], // never negative
    ];
    for (const [now, skew, want] of cases) expect(pollAge(at, now, skew)).toBe(want);
    expect([pollAge('0001-01-01T00:00:00Z', ms, 0), pollAge('', ms, 0)]).toEqual([null, null]);
  });

  it('reads the circle at its status period, within bounds', () => {
    expect([2e9, 0, 100e6, 60e9, undefined].map((ns) => followPeriodMs(ns))).toEqual([2000, 2000, 1000, 10_000, 2000]);
  });
});
