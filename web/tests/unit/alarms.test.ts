import { describe, expect, it } from 'vitest';
import { ackAllBody, ackBody, alarmPort, compareTimes, isAlarmNotice, newestShown, type Alarm } from '../../src/lib/alarms';

const alarm = (p: Partial<Alarm>): Alarm => ({
  circle_id: 'ring',
  device_id: 4,
  port_id: 0,
  kind: 'alarm',
  active: true,
  acknowledged: false,
  shelved: false,
  activated_at: '2026-03-01T13:00:01.000001+03:00',
  cleared_at: null,
  acknowledged_at: null,
  acknowledged_by: '',
  comment: '',
  shelved_until: null,
  shelve_reason: '',
  shelved_by: '',
  message: 'Alarm state',
  device_type: 'Velmor-S1',
  device_description: '',
  device_tag: '',
  ...p,
});

describe('alarms', () => {
  it('orders times below the millisecond and across zones', () => {
    const cases: [string, string, number][] = [
      ['2026-03-01T10:00:01.000001Z', '2026-03-01T10:00:01.000002Z', -1],
      ['2026-03-01T10:00:01.0000021Z', '2026-03-01T10:00:01.000002Z', 1],
      ['2026-03-01T13:00:01.5+03:00', '2026-03-01T10:00:01.5Z', 0],
      ['2026-03-01T10:00:02Z', '2026-03-01T10:00:01.999999999Z', 1],
    ];
    for (const [a, b, want] of cases) expect(Math.sign(compareTimes(a, b)), `${a} ${b}`).toBe(want);
  });

  it('acknowledges all up to the newest alarm the page shows, as the service wrote its time', () => {
    const list = [
      alarm({ activated_at: '2026-03-01T13:00:01.000001+03:00' }),
      alarm({ device_id: 5, activated_at: '2026-03-01T13:00:01.000003+03:00' }),
      // Held back or already done: they do not move the bound.
      alarm({ device_id: 6, activated_at: '2026-03-01T13:00:09+03:00', shelved: true }),
      alarm({ device_id: 7, activated_at: '2026-03-01T13:00:08+03:00', acknowledged: true }),
    ];
    expect(ackAllBody(list)).toEqual({ all: true, up_to: '2026-03-01T13:00:01.000003+03:00' });
    expect(newestShown([])).toBeNull();
    expect(ackAllBody([alarm({ acknowledged: true })])).toBeNull();
    expect(ackAllBody(list, '  night shift checked  ')).toEqual({ all: true, up_to: '2026-03-01T13:00:01.000003+03:00', comment: 'night shift checked' });
  });

  it('acknowledges the chosen alarms by point, up to the newest of them, with the comment when one is given', () => {
    const a = alarm({ device_id: 4, port_id: 1, activated_at: '2026-03-01T10:00:01.000007Z' });
    const b = alarm({ device_id: 9, kind: 'block opening', activated_at: '2026-03-01T10:00:01.000009Z' });
    const done = alarm({ device_id: 5, acknowledged: true, activated_at: '2026-03-01T10:00:05Z' });
    const cases: [Alarm[], string, unknown][] = [
      [[a], '', { points: [{ circle_id: 'ring', device_id: 4, port_id: 1, kind: 'alarm' }], up_to: a.activated_at }],
      [[a, b], 'ladder at gate 3', { points: [{ circle_id: 'ring', device_id: 4, port_id: 1, kind: 'alarm' }, { circle_id: 'ring', device_id: 9, port_id: 0, kind: 'block opening' }], up_to: b.activated_at, comment: 'ladder at gate 3' }],
      // An alarm already acknowledged is not acknowledged again, nor does it move the bound.
      [[a, done], ' \n ', { points: [{ circle_id: 'ring', device_id: 4, port_id: 1, kind: 'alarm' }], up_to: a.activated_at }],
      [[done], 'x', null],
      [[], '', null],
    ];
    for (const [chosen, comment, want] of cases) expect(ackBody(chosen, comment), JSON.stringify(comment)).toEqual(want);
  });

  it('numbers ports from 1 for port alarms only, and tells alarm messages from events', () => {
    expect([alarmPort(alarm({ port_id: 0 })), alarmPort(alarm({ kind: 'cable break', port_id: 2 })), alarmPort(alarm({ kind: 'block opening' })), alarmPort(alarm({ kind: 'circle broken', device_id: 0 }))]).toEqual([1, 3, null, null]);
    expect([isAlarmNotice({ kind: 'alarm', action: 'acknowledged' }), isAlarmNotice({ type: 'alarm', id: 0 }), isAlarmNotice(null)]).toEqual([true, false, false]);
  });
});
