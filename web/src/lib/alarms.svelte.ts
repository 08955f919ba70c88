// The alarm list every screen counts from: read from the service on start,
// after every event and alarm message of the stream, and after every action.
import { call, get } from './api';
import { ackAllBody, ackOneBody, type Alarm, type AlarmList } from './alarms';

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

export async function acknowledge(a: Alarm): Promise<void> {
  await call('POST', '/alarms/ack', ackOneBody(a));
  await reloadAlarms();
}

export async function acknowledgeAll(): Promise<void> {
  const body = ackAllBody(alarms.list);
  if (body) await call('POST', '/alarms/ack', body);
  await reloadAlarms();
}
