import { describe, expect, it } from 'vitest';
import { ackAllBody, ackBody, acknowledgedOnServer, alarmPort, applyNotice, mergeShelves, compareTimes, fmtRemaining, holdsBack, isAlarmNotice, newestShown, remainingMs, shelveBody, SHELVE_CHOICES, shelvesOf, type Alarm } from '../../src/lib/alarms';
import { addLive, mergeHistory } from '../../src/lib/feed';
import type { VEvent } from '../../src/lib/types';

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

describe('shelves', () => {
  const HOUR_NS = 3_600_000_000_000;

  it('shelves only with a reason and for a choice up to 24 h', () => {
    expect(Math.max(...SHELVE_CHOICES)).toBe(24 * 60);
    const a = alarm({ device_id: 4, port_id: 1 });
    expect(shelveBody(a, 60, '  ladder work at gate 3 ')).toEqual({
      ok: true,
      body: { point: { circle_id: 'ring', device_id: 4, port_id: 1, kind: 'alarm' }, duration: HOUR_NS, reason: 'ladder work at gate 3' },
    });
    const refused: [number, string, string][] = [
      [60, '', 'shelve.needReason'],
      [60, ' \t ', 'shelve.needReason'],
      [0, 'works', 'shelve.badDuration'],
      [24 * 60 + 1, 'works', 'shelve.badDuration'],
      [Number.NaN, 'works', 'shelve.badDuration'],
    ];
    for (const [minutes, reason, key] of refused) expect(shelveBody(a, minutes, reason), `${minutes} ${JSON.stringify(reason)}`).toEqual({ ok: false, key });
  });

  it('counts down by the service clock and shows hours, minutes and seconds', () => {
    const until = '2026-03-01T12:00:00Z';
    const browser = Date.parse('2026-03-01T10:00:00Z');
    // The browser runs 30 min behind the service: 1 h 30 min are left, not 2 h.
    expect(remainingMs(until, browser, 30 * 60_000)).toBe(90 * 60_000);
    expect(remainingMs(until, browser + 3 * 3_600_000, 0)).toBe(0);
    expect([fmtRemaining(90 * 60_000), fmtRemaining(59_001), fmtRemaining(0), fmtRemaining(24 * 3_600_000)]).toEqual(['1:30:00', '0:01:00', '0:00:00', '24:00:00']);
  });

  it('keeps the shelves it was told of, also of points the list no longer holds, until they end or come off', () => {
    const now = Date.parse('2026-03-01T10:00:00Z');
    const gate = alarm({ device_id: 4, port_id: 1, shelved: true, shelved_until: '2026-03-01T11:00:00Z', shelve_reason: 'works' });
    const fence = alarm({ device_id: 9, kind: 'block opening', shelved: true, shelved_until: '2026-03-01T10:30:00Z' });
    let known = applyNotice([], { kind: 'alarm', action: 'shelved', alarms: [gate] });
    known = applyNotice(known, { kind: 'alarm', action: 'shelved', alarms: [fence] });
    // The list holds the fence, no longer shelved (unshelved elsewhere), and not the gate (cleared and acknowledged).
    expect(shelvesOf([alarm({ device_id: 9, kind: 'block opening' })], known, now).map((a) => a.device_id)).toEqual([4]);
    // A shelf that ran out by the service clock is gone even before its notice.
    expect(shelvesOf([], known, Date.parse('2026-03-01T11:00:00Z')).map((a) => a.device_id)).toEqual([]);
    expect(shelvesOf([], known, Date.parse('2026-03-01T10:45:00Z')).map((a) => a.device_id)).toEqual([4]);
    for (const action of ['unshelved', 'shelve expired']) expect(applyNotice(known, { kind: 'alarm', action, alarms: [{ ...gate, shelved: false }] }).map((a) => a.device_id)).toEqual([9]);
    // Acknowledgements change no shelf; the list's own shelves come first.
    expect(applyNotice(known, { kind: 'alarm', action: 'acknowledged', alarms: [gate] })).toEqual(known);
    const listed = { ...gate, shelved_until: '2026-03-01T11:30:00Z' };
    expect(shelvesOf([listed], known, now).map((a) => a.shelved_until)).toEqual(['2026-03-01T11:30:00Z', fence.shelved_until]);
    // After a reload the service names its shelves, listed or not; what the stream told since wins.
    const served = [{ ...fence, shelved_until: '2026-03-01T10:50:00Z' }, { ...gate, device_id: 12 }];
    expect(shelvesOf([], mergeShelves(served, known), now).map((a) => [a.device_id, a.shelved_until])).toEqual([
      [12, gate.shelved_until],
      [4, gate.shelved_until],
      [9, fence.shelved_until],
    ]);
  });

  it('holds back the feed rows of a shelved point, live and stored, and no other', () => {
    const ev = (p: Partial<VEvent>): VEvent => ({ id: 0, time: '2026-03-01T10:00:00Z', type: 'alarm', message: 'Alarm state', device_type: 'Velmor-T1', device_description: '', device_tag: '', circle_id: 'ring', device_id: 4, port_id: 1, ...p });
    const shelves = [alarm({ device_id: 4, port_id: 1, shelved: true }), alarm({ device_id: 9, port_id: 0, kind: 'block opening', shelved: true })];
    const cases: [VEvent, boolean, boolean][] = [
      [ev({}), true, true],
      [ev({ port_id: 0 }), true, false],
      [ev({ device_id: 5 }), true, false],
      [ev({ circle_id: 'other' }), true, false],
      [ev({ type: 'fault' }), true, false],
      // Stored rows count ports from 1 and carry the translated type.
      [ev({ id: 7, port_id: 2, type: 'Тревога' }), false, true],
      [ev({ id: 8, port_id: 1, type: 'Тревога' }), false, false],
      [ev({ device_id: 9, port_id: 0, type: 'block opening' }), true, true],
    ];
    for (const [e, live, want] of cases) {
      const [item] = live ? addLive([], e, true) : mergeHistory([], [e]);
      expect(holdsBack(shelves, item), JSON.stringify(e)).toBe(want);
    }
  });
});

describe('feed rows and the alarm list', () => {
  const ev = (time: string, port_id = 1): VEvent => ({ id: 0, time, type: 'alarm', message: 'Alarm state', device_type: 'Velmor-T1', device_description: '', device_tag: '', circle_id: 'ring', device_id: 4, port_id });
  const row = (time: string, port_id = 1) => addLive([], ev(time, port_id), true)[0];
  const acked = alarm({ device_id: 4, port_id: 1, acknowledged: true, acknowledged_at: '2026-03-01T10:00:05.000002Z', activated_at: '2026-03-01T10:00:01Z' });
  const read = '2026-03-01T10:00:10Z';

  it('stop blinking once an operator acknowledged their alarm anywhere, and not before', () => {
    const cases: [string, Alarm[], string | null, string, boolean][] = [
      ['acknowledged after the event', [acked], read, '2026-03-01T10:00:05.000001Z', true],
      ['a later activation of the same point', [{ ...acked, acknowledged: false, activated_at: '2026-03-01T10:00:07Z' }], read, '2026-03-01T10:00:07Z', false],
      ['acknowledged before this event', [acked], read, '2026-03-01T10:00:06Z', false],
      ['waiting', [alarm({ device_id: 4, port_id: 1 })], read, '2026-03-01T10:00:01Z', false],
      ['gone from a list read after it', [], read, '2026-03-01T10:00:01Z', true],
      ['newer than the list', [], read, '2026-03-01T10:00:11Z', false],
      ['no list yet', [], null, '2026-03-01T10:00:01Z', false],
      ['another port is acknowledged', [{ ...acked, port_id: 0 }], '2026-03-01T10:00:00Z', '2026-03-01T10:00:01Z', false],
    ];
    for (const [name, list, listTime, time, want] of cases) expect(acknowledgedOnServer(list, listTime, row(time)), name).toBe(want);
  });
});
