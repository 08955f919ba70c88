import { describe, expect, it } from 'vitest';
import { buildForm, formToJson, invalidFields, type Field } from '../../src/lib/optionsForm';

// A set as the service answers a read: parameters, per-port sets and the
// service's own entries.
const read = {
  api_version: '1.2.3',
  circle_id: 'ring1',
  current_mode: 2,
  device_id: 2,
  device_type: 'Velmor-S1',
  letter: 3,
  lower_bound: [500, 500, 800, 500],
  ports: [{ channel_configuration: 1 }, { channel_configuration: 0 }],
  relay: true,
  sensitivity_threshold: 7,
  timestamp: '2025-04-10T08:25:11+03:00',
};

const byName = (list: Field[], name: string) => list.find((f) => f.name === name)!;

describe('options form', () => {
  it('gives each value a typed field and keeps the service entries apart', () => {
    const f = buildForm(read);
    expect(f.info.map((i) => i.name)).toEqual(['timestamp', 'circle_id', 'api_version', 'device_type', 'device_id']);
    expect(f.params.map((p) => [p.name, p.kind])).toEqual([
      ['current_mode', 'number'],
      ['letter', 'number'],
      ['lower_bound', 'numbers'],
      ['relay', 'boolean'],
      ['sensitivity_threshold', 'number'],
    ]);
    expect(f.ports).toHaveLength(2);
  });

  it('writes back numbers as numbers, lists as lists, ports in order, without the service entries', () => {
    const f = buildForm(read);
    (byName(f.params, 'sensitivity_threshold') as { value: string }).value = ' 9 ';
    (byName(f.params, 'lower_bound') as { value: string[] }).value[2] = '900';
    (byName(f.ports[1], 'channel_configuration') as { value: string }).value = '1';
    expect(formToJson(f)).toEqual({
      current_mode: 2,
      letter: 3,
      lower_bound: [500, 500, 900, 500],
      ports: [{ channel_configuration: 1 }, { channel_configuration: 1 }],
      relay: true,
      sensitivity_threshold: 9,
    });
  });

  it('flags text that is not a whole number, inside ports and lists too', () => {
    const f = buildForm(read);
    for (const bad of ['', '7.5', 'abc', '1e3', '99999999999999999999']) {
      (byName(f.params, 'letter') as { value: string }).value = bad;
      expect(invalidFields(f)).toEqual(['letter']);
    }
    (byName(f.params, 'letter') as { value: string }).value = '-1';
    (byName(f.params, 'lower_bound') as { value: string[] }).value[0] = 'x';
    (byName(f.ports[0], 'channel_configuration') as { value: string }).value = '';
    expect(invalidFields(f)).toEqual(['lower_bound', 'ports.0.channel_configuration']);
  });

  it('keeps values it cannot edit unchanged and skips port entries that are not objects', () => {
    const f = buildForm({ odd: { a: [1, 'x'] }, empty: [], ports: [{ a: 1 }, null, { b: 2 }] });
    expect(f.params.map((p) => p.kind)).toEqual(['fixed', 'fixed']);
    expect(formToJson(f)).toEqual({ odd: { a: [1, 'x'] }, empty: [], ports: [{ a: 1 }, { b: 2 }] });
  });

  it('a set without ports writes no ports member', () => {
    expect(formToJson(buildForm({ a: 1, b: 2, c: 3 }))).toEqual({ a: 1, b: 2, c: 3 });
  });
});
