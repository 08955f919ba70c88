// The devices this browser has seen on each circle. The service knows a
// device only once its discovery has found it again, so after a restart, or
// while a converter is away, a scheme read leaves them out; the page shows
// them as not yet polled instead of an empty circle.
import { discovering, linkDown } from './states';
import type { Circle, Device, Scheme } from './types';

export interface KnownDevice {
  type: string;
  tag?: string;
  description: string;
  enabled: boolean;
}

/** circle id → address → device. */
export type Known = Record<string, Record<string, KnownDevice>>;

/** The service has the circle's devices in hand: linked, not searching, some found. */
const settled = (c: Circle) => !linkDown(c) && c.active && !discovering(c) && Object.keys(c.devices ?? {}).length > 0;

const brief = (d: Device): KnownDevice => ({ type: d.type, tag: d.tag, description: d.description, enabled: d.enabled });

/** What to know after a scheme read: a settled circle's devices are those it
 * has (a removed device is forgotten); an unsettled one adds what it has to
 * what was known. Circles the service no longer has are forgotten. */
export function remember(known: Known, scheme: Scheme): Known {
  const next: Known = {};
  for (const c of Object.values(scheme.circles ?? {})) {
    const has = Object.fromEntries(Object.entries(c.devices ?? {}).filter(([, d]) => !d.unpolled).map(([a, d]) => [a, brief(d)]));
    next[c.id] = settled(c) ? has : { ...(known[c.id] ?? {}), ...has };
  }
  return next;
}

/** The scheme with every known device the service has not found again, as
 * not yet polled. */
export function withUnpolled(scheme: Scheme, known: Known): Scheme {
  const circles: Record<string, Circle> = {};
  for (const [id, c] of Object.entries(scheme.circles ?? {})) {
    const devices: Record<string, Device> = { ...(c.devices ?? {}) };
    for (const [addr, k] of Object.entries(known[id] ?? {})) {
      devices[addr] ??= {
        ...k,
        ports: {},
        unpolled: true,
        active: false,
        missing: false,
        founded_at: '',
        missing_at: '',
        updated_at: '',
        status_updated_at: '',
        block_opening: false,
      };
    }
    circles[id] = { ...c, devices };
  }
  return { ...scheme, circles: scheme.circles ? circles : null };
}
