import { describe, expect, it } from 'vitest';
import { addLive, FEED_LIMIT, mergeHistory, oldestPending, split } from '../../src/lib/feed';
import { eventSeverity } from '../../src/lib/states';
import type { VEvent } from '../../src/lib/types';

const ev = (p: Partial<VEvent>): VEvent => ({
  id: 0,
  time: '2025-04-10T08:25:11.123456789+03:00',
  type: 'alarm',
  message: 'Alarm state',
  device_type: 'Velmor-S1',
  device_description: '',
  device_tag: '',
  circle_id: 'ring',
  device_id: 4,
  port_id: 1,
  ...p,
});

describe('feed', () => {
  it('keeps newest first whatever the arrival order, within its limit', () => {
    let list = addLive([], ev({ time: '2025-04-10T08:00:02Z' }), true);
    list = addLive(list, ev({ time: '2025-04-10T08:00:01Z' }), true);
    list = addLive(list, ev({ time: '2025-04-10T08:00:03Z' }), true);
    expect(list.map((i) => i.ev.time)).toEqual(['2025-04-10T08:00:03Z', '2025-04-10T08:00:02Z', '2025-04-10T08:00:01Z']);
    for (let n = 0; n < FEED_LIMIT + 10; n++) list = addLive(list, ev({ time: new Date(Date.UTC(2025, 4, 1, 0, 0, n)).toISOString() }), true);
    expect(list).toHaveLength(FEED_LIMIT);
  });

  it('replaces a live copy by its stored translated row, keeping the severity from the English type', () => {
    let list = addLive([], ev({}), false);
    expect(oldestPending(list)).toBe(ev({}).time);
    // The database keeps microseconds; the stored row is translated.
    const stored = ev({ id: 41, time: '2025-04-10T05:25:11.123456Z', type: 'Тревога', message: 'Тревога' });
    list = mergeHistory(list, [stored, ev({ id: 40, time: '2025-04-10T05:20:00Z', type: 'Неисправность' })]);
    expect(list.map((i) => [i.ev.id, i.pending, i.severity])).toEqual([
      [41, false, 'alarm'],
      [40, false, 'fault'],
    ]);
    expect(oldestPending(list)).toBeNull();
    // Read again: nothing doubles.
    expect(mergeHistory(list, [stored])).toHaveLength(2);
  });

  it('does not pair a live copy with a row of another port', () => {
    const list = mergeHistory(addLive([], ev({}), false), [ev({ id: 7, port_id: 2, time: '2025-04-10T05:25:11.123456Z' })]);
    expect(list.map((i) => [i.ev.id, i.pending])).toEqual([
      [0, true],
      [7, false],
    ]);
  });

  it('pins the latest row of each still-active abnormal place once', () => {
    let list = addLive([], ev({ time: '2025-04-10T08:00:01Z' }), true);
    list = addLive(list, ev({ time: '2025-04-10T08:00:05Z' }), true);
    list = addLive(list, ev({ time: '2025-04-10T08:00:06Z', type: 'normal state', device_id: 9 }), true);
    list = addLive(list, ev({ time: '2025-04-10T08:00:07Z', device_id: 5 }), true);
    const { pinned } = split(list, (e) => e.device_id === 4);
    expect(pinned.map((i) => i.ev.time)).toEqual(['2025-04-10T08:00:05Z']);
  });

  it('classifies types in either language and reads unknown ones as faults', () => {
    expect(['alarm', 'Тревога', 'Корпус вскрыт', 'circle broken', 'normal state', 'something new'].map((type) => eventSeverity({ type }))).toEqual([
      'alarm',
      'alarm',
      'tamper',
      'lost',
      'normal',
      'fault',
    ]);
  });
});
