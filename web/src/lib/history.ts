// The history screen's filters, applied on the page (the service filters by time only).
import { canonicalType } from './states';
import type { VEvent } from './types';

export interface HistoryFilter {
  /** English type word; '' for every type. */
  type: string;
  /** Circle id; '' for every circle. */
  circle: string;
  /** Device address as typed; '' for every device. */
  addr: string;
}

/** The address the filter names: null for none, undefined when it is no address. */
export function filterAddr(text: string): number | null | undefined {
  const v = text.trim();
  if (!v) return null;
  const n = Number(v);
  return /^\d+$/.test(v) && n <= 255 ? n : undefined;
}

/** The rows a filter keeps; a wrong address keeps none rather than all. */
export function filterEvents(rows: VEvent[], f: HistoryFilter): VEvent[] {
  const addr = filterAddr(f.addr);
  if (addr === undefined) return [];
  return rows.filter((e) => (!f.type || canonicalType(e.type) === f.type) && (!f.circle || e.circle_id === f.circle) && (addr === null || e.device_id === addr));
}
