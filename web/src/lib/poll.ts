// Following a device's polls on its page: the scheme is re-read on events
// only, and a quiet device changes nothing, so its page reads its circle at
// the circle's own poll rate and says how old the last poll is.
import type { Device } from './types';

const time = (d: Device | null) => (d ? Date.parse(d.status_updated_at) : NaN);

/** The copy with the later poll; either may be missing. */
export function fresher(a: Device | null, b: Device | null): Device | null {
  if (!a || !b) return a ?? b;
  return time(b) > time(a) ? b : a;
}

/** Whole seconds since the poll at `at` by the service's clock (`skewMs`
 * ahead of the browser's); null when there was none. */
export function pollAge(at: string, nowMs: number, skewMs: number): number | null {
  const t = Date.parse(at);
  if (Number.isNaN(t) || new Date(t).getUTCFullYear() < 1970) return null;
  return Math.max(0, Math.floor((nowMs + skewMs - t) / 1000));
}

/** How often the page re-reads the circle: its status period (nanoseconds),
 * kept between 1 s and 10 s; 2 s when it has none. */
export function followPeriodMs(statusPeriodNs: number | undefined): number {
  if (!statusPeriodNs || statusPeriodNs <= 0) return 2000;
  return Math.min(10_000, Math.max(1000, Math.round(statusPeriodNs / 1e6)));
}
