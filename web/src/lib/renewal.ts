// When an open console renews its session token: past half its life, so a
// missed attempt (a network hiccup) leaves time for the next ones.

export type Renewal = 'wait' | 'renew' | 'expired';

/** Times in ms of the browser clock; `issued` 0 when unknown (renew at once). */
export function renewal(issued: number, expires: number, now: number): Renewal {
  if (expires <= now) return 'expired';
  if (issued <= 0) return 'renew';
  return now - issued >= (expires - issued) / 2 ? 'renew' : 'wait';
}

/** Whether the operator should be told the session is about to end. */
export const WARN_BEFORE_MS = 5 * 60_000;
export const endsSoon = (expires: number, now: number) => expires - now < WARN_BEFORE_MS;
