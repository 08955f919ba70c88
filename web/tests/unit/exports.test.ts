import { afterEach, describe, expect, it } from 'vitest';
import { csvOf, htmlOf, zonedTime } from '../../src/lib/exports';
import type { VEvent } from '../../src/lib/types';

const ev = (p: Partial<VEvent>): VEvent => ({
  id: 12,
  time: '2026-03-01T10:00:00.123456Z',
  type: 'Тревога',
  message: 'Тревога',
  device_type: 'Velmor-T1',
  device_description: '',
  device_tag: '',
  circle_id: 'north',
  device_id: 4,
  port_id: 2,
  ...p,
});

describe('exports built by the page', () => {
  const zone = process.env.TZ;
  afterEach(() => {
    process.env.TZ = zone;
  });

  it('write every time in the operator zone with its offset', () => {
    const cases: [string, string][] = [
      ['Europe/Moscow', '2026-03-01 13:00:00 +03:00'],
      ['Asia/Kolkata', '2026-03-01 15:30:00 +05:30'],
      ['America/New_York', '2026-03-01 05:00:00 -05:00'],
      ['UTC', '2026-03-01 10:00:00 +00:00'],
    ];
    for (const [tz, want] of cases) {
      process.env.TZ = tz;
      expect(zonedTime('2026-03-01T10:00:00.123456Z'), tz).toBe(want);
      expect(csvOf([ev({})], ['Time'], 'en'), tz).toContain(want);
    }
  });

  it('quote what would split a cell, and escape markup', () => {
    process.env.TZ = 'Europe/Moscow';
    const tricky = ev({ device_tag: 'gate "3"; east', message: 'line one\nline two', circle_id: '<b>x</b>' });
    const ru = csvOf([tricky], ['№', 'Время'], 'ru').split('\r\n');
    expect(ru[0]).toBe('\uFEFF№;Время');
    expect(ru[1]).toBe('12;2026-03-01 13:00:00 +03:00;Тревога;<b>x</b>;"4 · gate ""3""; east · Velmor-T1";2;"line one\nline two"');
    expect(csvOf([ev({ device_id: 0, port_id: 0, circle_id: 'a,b' })], [], 'en')).toContain('12,2026-03-01 13:00:00 +03:00,Тревога,"a,b",,,Тревога');
    const html = htmlOf([tricky], ['No.'], 'Events <all>', 'ru');
    expect(html).toContain('&#60;b&#62;x&#60;/b&#62;');
    expect(html).not.toContain('<b>x');
    expect(html).toContain('<title>Events &#60;all&#62;</title>');
    expect(html).toContain('<td>2026-03-01 13:00:00 +03:00</td>');
  });
});
