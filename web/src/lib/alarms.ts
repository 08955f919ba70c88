// The service's alarm list as the page shows it: the pieces that need no
// browser, so that they can be tested alone.
import { eventSeverity, type Severity } from './states';

export interface AlarmPoint {
  circle_id: string;
  device_id: number;
  port_id: number;
  kind: string;
}

export interface Alarm extends AlarmPoint {
  active: boolean;
  acknowledged: boolean;
  shelved: boolean;
  activated_at: string | null;
  cleared_at: string | null;
  acknowledged_at: string | null;
  acknowledged_by: string;
  comment: string;
  shelved_until: string | null;
  shelve_reason: string;
  shelved_by: string;
  message: string;
  device_type: string;
  device_description: string;
  device_tag: string;
}

export interface AlarmList {
  time: string;
  unacknowledged: number;
  alarms: Alarm[];
}

/** A message of the event stream about alarms (not an event). */
export const isAlarmNotice = (msg: unknown): boolean =>
  typeof msg === 'object' && msg !== null && (msg as { kind?: unknown }).kind === 'alarm';

const portKinds = new Set(['alarm', 'fault', 'cable break', 'cable short circuit']);

/** The port as operators count it (from 1); null for device and circle alarms. */
export const alarmPort = (a: AlarmPoint): number | null => (portKinds.has(a.kind) ? a.port_id + 1 : null);

export const alarmSeverity = (a: AlarmPoint): Severity => eventSeverity({ type: a.kind });

/** Nanoseconds past the second of an RFC 3339 time, as nine digits. */
function fraction(iso: string): string {
  const m = /\.(\d+)/.exec(iso);
  return (m ? m[1] : '').padEnd(9, '0').slice(0, 9);
}

/** Orders two RFC 3339 times to the nanosecond (Date alone keeps milliseconds). */
export function compareTimes(a: string, b: string): number {
  const secs = (iso: string) => Math.floor(new Date(iso).getTime() / 1000);
  return secs(a) - secs(b) || (fraction(a) < fraction(b) ? -1 : fraction(a) > fraction(b) ? 1 : 0);
}

/** The newest activation among the alarms shown, as the service wrote it:
 * acknowledging up to it leaves alone what arrives after the page drew. */
export function newestShown(list: Alarm[]): string | null {
  let best: string | null = null;
  for (const a of list) if (a.activated_at && (!best || compareTimes(a.activated_at, best) > 0)) best = a.activated_at;
  return best;
}

/** One key per point, for lists and selections. */
export const pointKey = (p: AlarmPoint) => `${p.circle_id}/${p.device_id}/${p.port_id}/${p.kind}`;

export const pointOf = (a: AlarmPoint): AlarmPoint => ({
  circle_id: a.circle_id,
  device_id: a.device_id,
  port_id: a.port_id,
  kind: a.kind,
});

/** Alarms that still wait for an operator (shelved ones are held back). */
export const waiting = (list: Alarm[]) => list.filter((a) => !a.acknowledged && !a.shelved);

export interface AckBody {
  points?: AlarmPoint[];
  all?: true;
  up_to: string;
  comment?: string;
}

/** The comment as sent: none when blank. */
const withComment = (body: AckBody, comment: string): AckBody => (comment.trim() ? { ...body, comment: comment.trim() } : body);

/** The body that acknowledges the chosen alarms as shown; null when none of
 * them waits. The bound is the newest of them, so that an alarm of the same
 * point that arrives meanwhile stays unacknowledged. */
export function ackBody(chosen: Alarm[], comment = ''): AckBody | null {
  const open = chosen.filter((a) => !a.acknowledged);
  const upTo = newestShown(open);
  return upTo ? withComment({ points: open.map(pointOf), up_to: upTo }, comment) : null;
}

/** The body of "acknowledge all": every alarm up to the newest shown. */
export function ackAllBody(list: Alarm[], comment = ''): AckBody | null {
  const upTo = newestShown(waiting(list));
  return upTo ? withComment({ all: true, up_to: upTo }, comment) : null;
}
