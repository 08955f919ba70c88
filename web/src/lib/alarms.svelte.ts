// The alarm list every screen counts from: read from the service on start,
// after every event and alarm message of the stream, and after every action.
import { call, get } from './api';
import { ackAllBody, ackBody, applyNotice, mergeShelves, shelvesOf, type Alarm, type AlarmList, type AlarmNotice, type ShelveBody } from './alarms';

export const alarms = $state({
  list: [] as Alarm[],
  unacknowledged: 0,
  /** The service's time of the last read; null before the first. */
  time: null as string | null,
  error: null as unknown,
  /** Shelves in force, the list's and those the stream told of. */
  shelves: [] as Alarm[],
  /** How far the service's clock runs ahead of the browser's, for countdowns. */
  skewMs: 0,
});

/** Shelves told by the stream (see applyNotice). */
let known: Alarm[] = [];
/** Shelves of the last read of the list. */
let served: Alarm[] = [];
let busy = false;
let again = false;
let timer: ReturnType<typeof setTimeout> | undefined;
const listeners: (() => void)[] = [];

/** `fn` runs whenever the list or the shelves change. */
export function onAlarmsChange(fn: () => void) {
  listeners.push(fn);
}

function changed() {
  alarms.shelves = shelvesOf(alarms.list, mergeShelves(served, known), Date.now() + alarms.skewMs);
  for (const fn of listeners) fn();
}

export async function reloadAlarms(): Promise<void> {
  if (busy) {
    again = true;
    return;
  }
  busy = true;
  try {
    do {
      again = false;
      const ans = await get<AlarmList>('/alarms');
      const t = Date.parse(ans.time);
      if (!Number.isNaN(t)) alarms.skewMs = t - Date.now();
      alarms.list = ans.alarms ?? [];
      served = ans.shelved ?? [];
      alarms.time = ans.time ?? null;
      alarms.unacknowledged = ans.unacknowledged ?? 0;
      alarms.error = null;
      changed();
    } while (again);
  } catch (e) {
    alarms.error = e;
  } finally {
    busy = false;
  }
}

/** Bursts of events cost one read. */
export function alarmsSoon() {
  clearTimeout(timer);
  timer = setTimeout(reloadAlarms, 150);
}

/** A message of the stream about alarms: shelves count at once, the list follows. */
export function alarmNotice(n: AlarmNotice) {
  known = applyNotice(known, n);
  changed();
  alarmsSoon();
}

export function clearAlarms() {
  clearTimeout(timer);
  known = [];
  served = [];
  alarms.list = [];
  alarms.time = null;
  alarms.unacknowledged = 0;
  alarms.error = null;
  alarms.shelves = [];
}

/** Acknowledges the chosen alarms as shown, with the operator's comment. */
export async function acknowledge(chosen: Alarm[], comment = ''): Promise<void> {
  const body = ackBody(chosen, comment);
  if (body) await call('POST', '/alarms/ack', body);
  await reloadAlarms();
}

export async function acknowledgeAll(comment = ''): Promise<void> {
  const body = ackAllBody(alarms.list, comment);
  if (body) await call('POST', '/alarms/ack', body);
  await reloadAlarms();
}

export async function shelve(body: ShelveBody): Promise<void> {
  const a = await call<Alarm>('POST', '/alarms/shelve', body);
  known = applyNotice(known, { kind: 'alarm', action: 'shelved', alarms: [a] });
  await reloadAlarms();
}

export async function unshelve(a: Alarm): Promise<void> {
  const point = { circle_id: a.circle_id, device_id: a.device_id, port_id: a.port_id, kind: a.kind };
  try {
    await call('POST', '/alarms/unshelve', { point });
  } finally {
    // Off or never on (404): either way the page holds it no longer.
    known = applyNotice(known, { kind: 'alarm', action: 'unshelved', alarms: [a] });
    await reloadAlarms();
  }
}
