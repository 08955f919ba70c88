import { describe, expect, it } from 'vitest';
import { fromLocalInput, toLocalInput } from '../../src/lib/timeInput';

describe('date and time fields', () => {
  const d = new Date(2026, 11, 7, 9, 5, 0);

  it('show day first in either language', () => {
    expect(toLocalInput(d, 'ru')).toBe('07.12.2026 09:05');
    expect(toLocalInput(d, 'en')).toBe('07/12/2026 09:05');
  });

  it('read back what they show, day first, and refuse what is no date', () => {
    const ok: [string, Date | null][] = [
      ['07.12.2026 09:05', d],
      ['07/12/2026 09:05', d],
      ['7.12.2026 9:05', d],
      ['07.12.2026, 09:05:00', d],
      ['2026-12-07 09:05', d],
      ['07.12.2026', new Date(2026, 11, 7)],
      ['  ', null],
    ];
    for (const [text, want] of ok) expect(fromLocalInput(text), text).toEqual(want);
    for (const text of ['31.02.2026 10:00', '12/31/2026 10:00', '07.12.2026 24:00', '07.12.2026 09:60', '07.12.26', 'yesterday', '07.12.2026 09:05:61'])
      expect(fromLocalInput(text), text).toBeUndefined();
  });
});
