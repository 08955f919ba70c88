import { describe, expect, it } from 'vitest';
import { actionsFor, argFields, parseArgs, type ArgField } from '../../src/lib/commands';
import { catalogues } from '../../src/lib/i18n';
import type { CommandInfo } from '../../src/lib/types';

const byte = { type: 'uint8', kind: 8 };
const catalogue = (...names: [string, number][]): Record<string, CommandInfo> =>
  Object.fromEntries(names.map(([name, n]) => [name, { name, arguments_in: Array(n).fill(byte) }]));

describe('command arguments', () => {
  const fields: ArgField[] = [
    { type: 'uint8', min: 1, max: 4 },
    { type: 'uint16', min: 0, max: 4000, step: 100 },
  ];

  it('sends whole numbers within range, and refuses an empty field instead of sending 0', () => {
    const cases: [(string | undefined)[], unknown][] = [
      [['2', '300'], { ok: true, values: [2, 300] }],
      [[' 4 ', '0'], { ok: true, values: [4, 0] }],
      [['', '300'], { ok: false, index: 0, key: 'cmd.empty' }],
      [['2'], { ok: false, index: 1, key: 'cmd.empty' }],
      [['2', '  '], { ok: false, index: 1, key: 'cmd.empty' }],
      [['2.5', '300'], { ok: false, index: 0, key: 'cmd.notWhole' }],
      [['1e0', '300'], { ok: false, index: 0, key: 'cmd.notWhole' }],
      [['0x2', '300'], { ok: false, index: 0, key: 'cmd.notWhole' }],
      [['5', '300'], { ok: false, index: 0, key: 'cmd.range' }],
      [['0', '300'], { ok: false, index: 0, key: 'cmd.range' }],
      [['2', '4100'], { ok: false, index: 1, key: 'cmd.range' }],
      [['2', '350'], { ok: false, index: 1, key: 'cmd.step' }],
    ];
    for (const [given, want] of cases) expect(parseArgs(fields, given), JSON.stringify(given)).toEqual(want);
    expect(parseArgs([], [])).toEqual({ ok: true, values: [] });
  });

  it('refuses an empty field of a raw method too', () => {
    const raw = argFields({ name: 'SetThreshold', arguments_in: [byte, byte] })!;
    expect(parseArgs(raw, ['1', ''])).toEqual({ ok: false, index: 1, key: 'cmd.empty' });
    expect(parseArgs(raw, ['1', '256'])).toEqual({ ok: false, index: 1, key: 'cmd.range' });
  });
});

describe('actions offered', () => {
  const t1 = catalogue(['StatusRequest', 0], ['FirmwareVersionRequest', 0], ['RemoteControl', 0], ['ThresholdRequest', 1], ['SetThreshold', 2], ['SetAlarmTime', 2]);

  it('offers a model the actions its catalogue holds, changes only with the write right', () => {
    const names = (model: string, w: boolean, cat = t1) => actionsFor(model, cat, w).map((a) => a.command);
    expect(names('Velmor-T1', true)).toEqual(['StatusRequest', 'FirmwareVersionRequest', 'RemoteControl', 'ThresholdRequest', 'SetThreshold', 'SetAlarmTime']);
    expect(names('Velmor-T1', false)).toEqual(['StatusRequest', 'FirmwareVersionRequest', 'ThresholdRequest']);
    // Another family's actions never show, whatever the catalogue holds.
    expect(names('Velmor-S2', true)).toEqual(['StatusRequest', 'FirmwareVersionRequest']);
    expect(actionsFor('Velmor-T1', undefined, true)).toEqual([]);
  });

  it('names every argument, checks it against the device range, and marks every change', () => {
    for (const model of ['Velmor-KB', 'Velmor-S1', 'Velmor-T2', 'Velmor-Q']) {
      const all = catalogue(...actionsFor(model, new Proxy({}, { get: (_, name) => ({ name }) }), true).map((a): [string, number] => [a.command, a.args.length]));
      for (const a of actionsFor(model, all, true)) {
        expect(a.writes, a.command).toBe(!/Request$/.test(a.command));
        expect(catalogues.en[a.key] && catalogues.ru[a.key], a.key).toBeTruthy();
        for (const f of a.args) {
          expect(catalogues.en[f.name] && catalogues.ru[f.name], f.name).toBeTruthy();
          expect(f.min, a.command).toBeLessThanOrEqual(f.max);
        }
      }
    }
    const setThreshold = actionsFor('Velmor-T1', t1, true).find((a) => a.command === 'SetThreshold')!;
    expect(parseArgs(setThreshold.args, ['1', '15'])).toMatchObject({ ok: false, key: 'cmd.range' });
    expect(parseArgs(setThreshold.args, ['1', '14'])).toEqual({ ok: true, values: [1, 14] });
  });
});
