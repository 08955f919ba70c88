import { describe, expect, it } from 'vitest';
import { filterAddr, filterEvents } from '../../src/lib/history';
import type { VEvent } from '../../src/lib/types';

const ev = (id: number, circle_id: string, device_id: number, type = 'alarm'): VEvent => ({
  id, time: '2026-03-01T10:00:00Z', type, message: '', device_type: '', device_description: '', device_tag: '', circle_id, device_id, port_id: 1,
});

describe('history filter', () => {
  const rows = [ev(1, 'north', 4), ev(2, 'north', 14), ev(3, 'south', 4), ev(4, 'north', 0, 'circle broken'), ev(5, 'north', 4, 'Неисправность')];
  const ids = (type: string, circle: string, addr: string) => filterEvents(rows, { type, circle, addr }).map((e) => e.id);

  it('keeps one device by circle and address, and types in either language', () => {
    expect(ids('', '', '')).toEqual([1, 2, 3, 4, 5]);
    expect(ids('', 'north', '4')).toEqual([1, 5]);
    expect(ids('', '', '4')).toEqual([1, 3, 5]);
    expect(ids('', 'north', '0')).toEqual([4]);
    expect(ids('fault', 'north', '4')).toEqual([5]);
    expect(ids('', 'west', '')).toEqual([]);
  });

  it('reads an address as 0 to 255 and keeps nothing for a wrong one', () => {
    expect(['', ' 7 ', '255', '256', '-1', '4.5', 'x'].map(filterAddr)).toEqual([null, 7, 255, undefined, undefined, undefined, undefined]);
    expect(ids('', 'north', '4x')).toEqual([]);
  });
});
