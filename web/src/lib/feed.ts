// The live alarm feed: newest first, bounded, with the service's translated
// rows replacing the untranslated live copies once they are stored.
import type { VEvent } from './types';
import { canonicalType, eventSeverity, modelName, type Severity } from './states';

export interface FeedItem {
  key: string;
  ev: VEvent;
  severity: Severity;
  /** The port as operators count it (from 1); null when the event names none. */
  port: number | null;
  /** Still the live copy (English texts) awaiting its stored row. */
  pending: boolean;
  /** Arrived while the page was open (may blink until seen). */
  fresh: boolean;
}

export const FEED_LIMIT = 500;
/** Rows of one history read: the feed opens on one page and reads older
 * pages when asked, never a whole busy day at once. */
export const FEED_PAGE = 200;

let seq = 0;

export const timeMs = (iso: string) => new Date(iso).getTime();

/** Live events carry the port's index with 0 also for "no port"; only port
 * state changes name one (block opening and its end do not). */
const portTypes = new Set(['alarm', 'fault', 'cable short circuit', 'cable break', 'normal state']);
const portlessMessages = new Set(['Normal state after block opening']);

/** History numbers ports from 1 and keeps 0 for "no port"; live events count
 * from 0. Both become the number operators read, from 1. */
export function portNumber(ev: VEvent, stored: boolean): number | null {
  if (!ev.device_id) return null;
  if (stored) return ev.port_id > 0 ? ev.port_id : null;
  if (!portTypes.has(canonicalType(ev.type)) || portlessMessages.has(ev.message)) return null;
  return ev.port_id + 1;
}

function item(raw: VEvent, pending: boolean, fresh: boolean): FeedItem {
  // The event itself when nothing changes: live events are found again by it.
  const model = modelName(raw.device_type ?? '');
  const ev = model === raw.device_type ? raw : { ...raw, device_type: model };
  return { key: ev.id ? `e${ev.id}` : `l${++seq}`, ev, severity: eventSeverity(ev), port: portNumber(ev, ev.id !== 0), pending, fresh };
}

function sorted(list: FeedItem[], limit: number): FeedItem[] {
  return list.sort((a, b) => timeMs(b.ev.time) - timeMs(a.ev.time)).slice(0, limit);
}

/** Adds one live event; the feed keeps `limit` rows (more once older pages were read). */
export function addLive(list: FeedItem[], ev: VEvent, translated: boolean, limit = FEED_LIMIT): FeedItem[] {
  return sorted([item(ev, !translated, true), ...list], limit);
}

/** Rows of a history read: stored rows not yet in the feed are added, and a
 * pending live copy is replaced by its stored row (same place, same time
 * within a millisecond, the database keeps microseconds). The severity and
 * port of a live copy are kept: they were read from the untranslated type. */
export function mergeHistory(list: FeedItem[], rows: VEvent[], fresh = false, limit = FEED_LIMIT): FeedItem[] {
  const known = new Set(list.filter((i) => i.ev.id).map((i) => i.ev.id));
  const out = [...list];
  for (const ev of rows) {
    if (known.has(ev.id)) continue;
    const at = out.findIndex(
      (i) =>
        i.pending &&
        i.ev.circle_id === ev.circle_id &&
        i.ev.device_id === ev.device_id &&
        i.port === portNumber(ev, true) &&
        Math.abs(timeMs(i.ev.time) - timeMs(ev.time)) <= 1,
    );
    if (at >= 0) out[at] = { ...out[at], ev: { ...ev, device_type: modelName(ev.device_type) }, pending: false, key: `e${ev.id}` };
    else out.push(item(ev, false, fresh));
  }
  return sorted(out, limit);
}

/** The stored rows the feed holds, oldest last. */
const storedTimes = (list: FeedItem[]) => list.filter((i) => i.ev.id).map((i) => i.ev.time);

/** Where the next older page ends: the oldest stored row's own time (the
 * service's end is inclusive, and rows read twice merge by id); null before
 * anything stored is shown. */
export function olderEnd(list: FeedItem[]): string | null {
  const times = storedTimes(list);
  let oldest: string | null = null;
  for (const t of times) if (!oldest || timeMs(t) < timeMs(oldest)) oldest = t;
  return oldest;
}

/** Whether a read may have left older rows behind: it came back full. */
export const mayHaveOlder = (rowsRead: number, limit = FEED_PAGE) => rowsRead >= limit;

/** Oldest time among pending rows, for the history read that translates them. */
export function oldestPending(list: FeedItem[]): string | null {
  let best: FeedItem | null = null;
  for (const i of list) if (i.pending && (!best || timeMs(i.ev.time) < timeMs(best.ev.time))) best = i;
  return best ? best.ev.time : null;
}

/** Identity of an event that survives its translation, for "seen" marks. */
export const seenKey = (i: FeedItem) => `${timeMs(i.ev.time)}/${i.ev.circle_id}/${i.ev.device_id}/${i.port}`;
