import { describe, expect, it } from 'vitest';
import { remember, withUnpolled, type Known } from '../../src/lib/known';
import { deviceLook } from '../../src/lib/states';
import type { Circle, Device, Scheme } from '../../src/lib/types';

const device = (type: string, d: Partial<Device> = {}) =>
  ({ type, tag: '', description: '', enabled: true, active: true, ports: {}, status_updated_at: '2026-12-17T10:00:00Z', block_opening: false, ...d }) as Device;
const circle = (c: Partial<Circle>): Circle => ({ id: 'ring', enabled: true, active: true, broken: false, status: 'normal', devices: {}, ...c }) as Circle;
const scheme = (...cs: Circle[]): Scheme => ({ circles: Object.fromEntries(cs.map((c) => [c.id, c])) });

const before: Known = {
  ring: {
    '1': { type: 'Velmor-KB', tag: 'gate', description: '', enabled: true },
    '4': { type: 'Velmor-T1', description: '', enabled: true },
    '6': { type: 'Velmor-Q', description: '', enabled: false },
  },
};

/** Address → what the tile shows, of the circle `ring` as the page draws it. */
function shown(fresh: Scheme, known: Known) {
  const s = withUnpolled(fresh, remember(known, fresh));
  return Object.fromEntries(Object.entries(s.circles?.ring?.devices ?? {}).map(([a, d]) => [a, deviceLook(d).key]));
}

describe('devices the page knows', () => {
  it('shows known devices as not yet polled until the service has found them again', () => {
    const cases: [string, Circle, Record<string, string>][] = [
      ['restart, start pass under way', circle({ status: 'devices finding: 1 of 3' }), { '1': 'state.unpolled', '4': 'state.unpolled', '6': 'state.disabled' }],
      ['converter away over the restart', circle({ status: 'unable to connect: converter not connected', active: false }), { '1': 'state.unpolled', '4': 'state.unpolled', '6': 'state.disabled' }],
      ['converter away, pass done', circle({ status: 'no devices' }), { '1': 'state.unpolled', '4': 'state.unpolled', '6': 'state.disabled' }],
      ['one found so far', circle({ status: 'devices finding: 2 of 3', devices: { '4': device('Velmor-T1', { ports: { '0': { alarm: true } as never } }) } }), { '1': 'state.unpolled', '4': 'state.alarm', '6': 'state.disabled' }],
      // Settled: what the service has is the circle; a device removed meanwhile is gone.
      ['settled without 6', circle({ status: 'normal', devices: { '1': device('Velmor-KB'), '4': device('Velmor-T1') } }), { '1': 'state.normal', '4': 'state.normal' }],
      ['found but never polled', circle({ status: 'normal', devices: { '1': device('Velmor-KB', { status_updated_at: '0001-01-01T00:00:00Z' }) } }), { '1': 'state.unpolled' }],
    ];
    for (const [name, c, want] of cases) expect(shown(scheme(c), before), name).toEqual(want);
  });

  it('keeps a placeholder’s type, tag and switch, and forgets circles the service no longer has', () => {
    const fresh = scheme(circle({ status: 'not connected', active: false }), circle({ id: 'new', status: 'normal', devices: { '2': device('Velmor-S1') } }));
    const known = remember({ ...before, gone: { '9': before.ring['1'] } }, fresh);
    expect(Object.keys(known).sort()).toEqual(['new', 'ring']);
    const ring = withUnpolled(fresh, known).circles!.ring;
    expect(ring.devices['1']).toMatchObject({ type: 'Velmor-KB', tag: 'gate', enabled: true, unpolled: true });
    // Placeholders are never remembered as found: a later read still shows them unpolled.
    expect(remember(known, withUnpolled(fresh, known)).ring).toEqual(before.ring);
  });
});
