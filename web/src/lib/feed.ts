// The live alarm feed: newest first, bounded, with the service's translated
// rows replacing the untranslated live copies once they are stored.
import type { VEvent } from './types';
import { eventSeverity, type Severity } from './states';

export interface FeedItem {
  key: string;
  ev: VEvent;
  severity: Severity;
  /** Still the live copy (English texts) awaiting its stored row. */
  pending: boolean;
  /** Arrived while the page was open (may blink until seen). */
  fresh: boolean;
}

export const FEED_LIMIT = 500;

let seq = 0;

export const timeMs = (iso: string) => new Date(iso).getTime();

function item(ev: VEvent, pending: boolean, fresh: boolean, severity = eventSeverity(ev)): FeedItem {
  return { key: ev.id ? `e${ev.id}` : `l${++seq}`, ev, severity, pending, fresh };
}

function sorted(list: FeedItem[]): FeedItem[] {
  return list.sort((a, b) => timeMs(b.ev.time) - timeMs(a.ev.time)).slice(0, FEED_LIMIT);
}

/** Adds one live event. */
export function addLive(list: FeedItem[], ev: VEvent, translated: boolean): FeedItem[] {
  return sorted([item(ev, !translated, true), ...list]);
}

/** Rows of a history read: stored rows not yet in the feed are added, and a
 * pending live copy is replaced by its stored row (same place, same time
 * within a millisecond, the database keeps microseconds). The severity of a
 * live copy is kept: it was classified from the untranslated type. */
export function mergeHistory(list: FeedItem[], rows: VEvent[], fresh = false): FeedItem[] {
  const known = new Set(list.filter((i) => i.ev.id).map((i) => i.ev.id));
  const out = [...list];
  for (const ev of rows) {
    if (known.has(ev.id)) continue;
    const at = out.findIndex(
      (i) =>
        i.pending &&
        i.ev.circle_id === ev.circle_id &&
        i.ev.device_id === ev.device_id &&
        i.ev.port_id === ev.port_id &&
        Math.abs(timeMs(i.ev.time) - timeMs(ev.time)) <= 1,
    );
    if (at >= 0) out[at] = { ...out[at], ev, pending: false, key: `e${ev.id}` };
    else out.push(item(ev, false, fresh));
  }
  return sorted(out);
}

/** Oldest time among pending rows, for the history read that translates them. */
export function oldestPending(list: FeedItem[]): string | null {
  let best: FeedItem | null = null;
  for (const i of list) if (i.pending && (!best || timeMs(i.ev.time) < timeMs(best.ev.time))) best = i;
  return best ? best.ev.time : null;
}

/** A row stays pinned while the scheme still reports its state. */
export type ActiveCheck = (ev: VEvent, severity: Severity) => boolean;

export function split(list: FeedItem[], active: ActiveCheck) {
  const pinned: FeedItem[] = [];
  const seenPlace = new Set<string>();
  for (const i of list) {
    if (i.severity !== 'alarm' && i.severity !== 'fault' && i.severity !== 'tamper') continue;
    const place = `${i.ev.circle_id}/${i.ev.device_id}/${i.ev.port_id}/${i.severity}`;
    if (seenPlace.has(place) || !active(i.ev, i.severity)) continue;
    seenPlace.add(place);
    pinned.push(i);
  }
  return { pinned, rest: list };
}

/** Identity of an event that survives its translation, for "seen" marks. */
export const seenKey = (ev: VEvent) => `${timeMs(ev.time)}/${ev.circle_id}/${ev.device_id}/${ev.port_id}`;
