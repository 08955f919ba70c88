import { describe, expect, it } from 'vitest';
import { endsSoon, renewal, WARN_BEFORE_MS } from '../../src/lib/renewal';

describe('renewal of the session token', () => {
  const hour = 3_600_000;
  it.each([
    { what: 'fresh token', issued: 1 * hour, now: 2 * hour, expires: 24 * hour, want: 'wait' },
    { what: 'past half its life', issued: 1 * hour, now: 13 * hour, expires: 25 * hour, want: 'renew' },
    { what: 'issue time unknown', issued: 0, now: 2 * hour, expires: 100 * hour, want: 'renew' },
    { what: 'run out', issued: 1, now: 24 * hour, expires: 24 * hour, want: 'expired' },
    { what: 'short validity', issued: 1000, now: 31_000, expires: 61_000, want: 'renew' },
  ])('$what: $want', ({ issued, now, expires, want }) => {
    expect(renewal(issued, expires, now)).toBe(want);
  });

  it('warns only in the last minutes', () => {
    expect(endsSoon(10 * WARN_BEFORE_MS, 0)).toBe(false);
    expect(endsSoon(WARN_BEFORE_MS - 1, 0)).toBe(true);
  });
});
