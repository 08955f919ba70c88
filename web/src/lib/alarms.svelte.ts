// The alarm list every screen counts from: read from the service on start,
// after every event and alarm message of the stream, and after every action.
import { call, get } from './api';
import { ackAllBody, ackBody, type Alarm, type AlarmList } from './alarms';

export const alarms = $state({
  list: [] as Alarm[],
  unacknowledged: 0,
  error: null as unknown,
});

let busy = false;
let again = false;
let timer: ReturnType<typeof setTimeout> | undefined;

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
      alarms.list = ans.alarms ?? [];
      alarms.unacknowledged = ans.unacknowledged ?? 0;
      alarms.error = null;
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

export function clearAlarms() {
  clearTimeout(timer);
  alarms.list = [];
  alarms.unacknowledged = 0;
  alarms.error = null;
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
