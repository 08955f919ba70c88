// The service's alarm list as the page shows it: the pieces that need no
// browser, so that they can be tested alone.
import type { FeedItem } from './feed';
import { canonicalType, eventSeverity, type Severity } from './states';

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
  /** Every point shelved now, listed or not (a reload finds them all). */
  shelved?: Alarm[];
}

/** The event stream's message of an action on alarms. */
export interface AlarmNotice {
  kind: 'alarm';
  action: string;
  time?: string;
  user?: string;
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

/** Shelf lengths offered, in minutes; the service takes at most 24 h. */
export const SHELVE_CHOICES = [15, 60, 4 * 60, 8 * 60, 24 * 60];
const MAX_SHELVE_MINUTES = 24 * 60;

export type ShelveBody = { point: AlarmPoint; duration: number; reason: string };

/** The shelve request, or the page text that says why it is refused. */
export function shelveBody(a: AlarmPoint, minutes: number, reason: string): { ok: true; body: ShelveBody } | { ok: false; key: string } {
  if (!Number.isInteger(minutes) || minutes < 1 || minutes > MAX_SHELVE_MINUTES) return { ok: false, key: 'shelve.badDuration' };
  if (!reason.trim()) return { ok: false, key: 'shelve.needReason' };
  // Nanoseconds: 24 h is 8.64e13, well inside a safe integer.
  return { ok: true, body: { point: pointOf(a), duration: minutes * 60_000_000_000, reason: reason.trim() } };
}

/** Time left on a shelf by the service's clock (`skewMs` ahead of the browser's). */
export const remainingMs = (until: string, nowMs: number, skewMs: number) => Math.max(0, Date.parse(until) - (nowMs + skewMs));

export function fmtRemaining(ms: number): string {
  const s = Math.ceil(ms / 1000);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${Math.floor(s / 3600)}:${p(Math.floor(s / 60) % 60)}:${p(s % 60)}`;
}

/** Shelves told by the stream: the list leaves out a shelved point once its
 * alarm is cleared and acknowledged, yet the shelf still holds it back. */
export function applyNotice(known: Alarm[], notice: Pick<AlarmNotice, 'action' | 'alarms'> & { kind: string }): Alarm[] {
  const touched = new Set((notice.alarms ?? []).map(pointKey));
  switch (notice.action) {
    case 'shelved':
      return [...known.filter((a) => !touched.has(pointKey(a))), ...notice.alarms];
    case 'unshelved':
    case 'shelve expired':
      return known.filter((a) => !touched.has(pointKey(a)));
    default:
      return known;
  }
}

/** The shelves in force at the service's time `nowMs`: the list's own, then
 * those told by the stream of points the list does not hold. */
/** The service's shelves with those the stream told of since, which are newer. */
export function mergeShelves(served: Alarm[], known: Alarm[]): Alarm[] {
  const told = new Set(known.map(pointKey));
  return [...served.filter((a) => !told.has(pointKey(a))), ...known];
}

export function shelvesOf(list: Alarm[], known: Alarm[], nowMs: number): Alarm[] {
  const running = (a: Alarm) => a.shelved_until !== null && Date.parse(a.shelved_until) > nowMs;
  const listed = new Set(list.map(pointKey));
  return [...list.filter((a) => a.shelved && running(a)), ...known.filter((a) => !listed.has(pointKey(a)) && running(a))];
}

/** Whether a feed row is an event of the point. */
function ofPoint(a: AlarmPoint, item: FeedItem): boolean {
  const e = item.ev;
  return a.circle_id === e.circle_id && a.device_id === e.device_id && a.kind === canonicalType(e.type) && alarmPort(a) === item.port;
}

/** Whether a feed row belongs to a shelved point: it neither blinks nor sounds. */
export const holdsBack = (shelves: AlarmPoint[], item: FeedItem): boolean => shelves.some((a) => ofPoint(a, item));

/** Whether an operator has acknowledged the alarm a feed row raised: its
 * point acknowledged at or after the event, or gone from a list read after
 * it (cleared and acknowledged). `listTime` is the service's time of the
 * list, null before the first read. */
export function acknowledgedOnServer(list: Alarm[], listTime: string | null, item: FeedItem): boolean {
  const a = list.find((x) => ofPoint(x, item));
  if (a) return a.acknowledged && a.acknowledged_at !== null && compareTimes(a.acknowledged_at, item.ev.time) >= 0;
  return listTime !== null && compareTimes(item.ev.time, listTime) <= 0;
}
