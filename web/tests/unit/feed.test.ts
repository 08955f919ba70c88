import { describe, expect, it } from 'vitest';
import { addLive, FEED_LIMIT, FEED_PAGE, mayHaveOlder, mergeHistory, oldestPending, olderEnd, portNumber } from '../../src/lib/feed';
import { deviceSeverity, deviceWordKey, eventSeverity, type Severity } from '../../src/lib/states';
import type { Device, Port, VEvent } from '../../src/lib/types';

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
    // The database keeps microseconds; the stored row is translated and numbers ports from 1.
    const stored = ev({ id: 41, time: '2025-04-10T05:25:11.123456Z', type: 'Тревога', message: 'Тревога', port_id: 2 });
    list = mergeHistory(list, [stored, ev({ id: 40, time: '2025-04-10T05:20:00Z', type: 'Неисправность' })]);
    expect(list.map((i) => [i.ev.id, i.pending, i.severity])).toEqual([
      [41, false, 'alarm'],
      [40, false, 'fault'],
    ]);
    expect(oldestPending(list)).toBeNull();
    // Read again: nothing doubles.
    expect(mergeHistory(list, [stored])).toHaveLength(2);
  });

  it('numbers ports from 1 for live copies and stored rows alike, and pairs them by that number', () => {
    // Live events carry the port's index; history numbers ports from 1.
    const live = addLive([], ev({ port_id: 1 }), false);
    expect(live[0].port).toBe(2);
    const t = '2025-04-10T05:25:11.123456Z';
    const other = mergeHistory(live, [ev({ id: 7, port_id: 1, time: t })]);
    expect(other.map((i) => [i.ev.id, i.pending, i.port])).toEqual([
      [0, true, 2],
      [7, false, 1],
    ]);
    const same = mergeHistory(live, [ev({ id: 8, port_id: 2, time: t })]);
    expect(same.map((i) => [i.ev.id, i.pending, i.port])).toEqual([[8, false, 2]]);
  });

  it('names no port for events without one', () => {
    const cases: [Partial<VEvent>, boolean, number | null][] = [
      [{ type: 'alarm', port_id: 0 }, false, 1],
      [{ type: 'block opening', port_id: 0 }, false, null],
      [{ type: 'normal state', message: 'Normal state after block opening', port_id: 0 }, false, null],
      [{ type: 'device missing', port_id: 0 }, false, null],
      [{ type: 'alarm', device_id: 0, port_id: 0 }, false, null],
      [{ type: 'Тревога', port_id: 0 }, true, null],
      [{ type: 'Тревога', port_id: 3 }, true, 3],
    ];
    for (const [p, stored, want] of cases) expect(portNumber(ev(p), stored), JSON.stringify(p)).toBe(want);
  });

  it('shows a device off only when it is disabled or every port is off', () => {
    const port = (id: number, p: Partial<Port> = {}): Port => ({
      id, description: '', active: true, signals: '', alarm: false, fault: false, off: false, rc_active: false,
      cable_short_circuit: false, cable_break: false, ...p,
    });
    const device = (ports: Port[], d: Partial<Device> = {}) =>
      ({ enabled: true, active: true, block_opening: false, ports: Object.fromEntries(ports.map((p) => [String(p.id), p])), ...d }) as Device;
    const cases: [Device, Severity, string][] = [
      [device([port(0), port(1, { off: true })]), 'normal', 'state.normal'],
      [device([port(0, { off: true }), port(1, { off: true })]), 'off', 'state.off'],
      [device([port(0, { alarm: true }), port(1, { off: true })]), 'alarm', 'state.alarm'],
      [device([port(0)], { enabled: false }), 'off', 'state.disabled'],
      [device([port(0)], { active: false }), 'lost', 'state.missing'],
    ];
    for (const [d, sev, word] of cases) expect([deviceSeverity(d), deviceWordKey(d)]).toEqual([sev, word]);
  });

  it('reads older pages before the oldest stored row, keeping them past the live limit', () => {
    const at = (n: number) => new Date(Date.UTC(2026, 11, 17, 10, 0, 0) - n * 1000).toISOString();
    const page = (from: number, n: number) => Array.from({ length: n }, (_, i) => ev({ id: 100_000 - from - i, time: at(from + i) }));
    let list = mergeHistory([], page(0, FEED_PAGE));
    // A live copy not yet stored is newer than every stored row and never the bound.
    list = addLive(list, ev({ id: 0, time: at(-5) }), false);
    expect(olderEnd(list)).toBe(at(FEED_PAGE - 1));
    expect([mayHaveOlder(FEED_PAGE), mayHaveOlder(FEED_PAGE - 1)]).toEqual([true, false]);
    // Three more pages (each repeats its bound row) grow the feed beyond its live limit.
    const limit = FEED_LIMIT + 3 * FEED_PAGE;
    for (let p = 1; p <= 3; p++) list = mergeHistory(list, page(p * FEED_PAGE - 1, FEED_PAGE + 1), false, limit);
    expect(list.length).toBe(1 + 4 * FEED_PAGE);
    expect(new Set(list.map((i) => i.key)).size).toBe(list.length);
    expect(olderEnd(list)).toBe(at(4 * FEED_PAGE - 1));
    expect(olderEnd(mergeHistory([], []))).toBeNull();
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
