// The command catalogue as the page offers it: the few actions operators
// need, in plain words with named and checked arguments; the raw methods
// with fields by kind; and which of them a caller may run.
import type { CommandInfo } from './types';

export interface ArgField {
  type: string;
  min: number;
  max: number;
  /** Only multiples of it are accepted. */
  step?: number;
}

/** Whole-number kinds the service's dispatcher accepts, with their ranges. */
const ranges: Record<number, [number, number]> = {
  2: [-(2 ** 31), 2 ** 31 - 1],
  3: [-128, 127],
  4: [-32768, 32767],
  5: [-(2 ** 31), 2 ** 31 - 1],
  6: [Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER],
  8: [0, 255],
  9: [0, 65535],
  10: [0, 2 ** 32 - 1],
  11: [0, Number.MAX_SAFE_INTEGER],
};

/** Argument fields of a command, or null when the dispatcher cannot run it
 * (a parameter that is not a whole number). */
export function argFields(c: CommandInfo): ArgField[] | null {
  const out: ArgField[] = [];
  for (const a of c.arguments_in ?? []) {
    const r = ranges[a.kind];
    if (!r) return null;
    out.push({ type: a.type, min: r[0], max: r[1] });
  }
  return out;
}

/** The commands the service runs with the read right alone (every other one demands write). */
export const isQuery = (name: string) =>
  name.endsWith('Request') ||
  ['GetFlankDisabled', 'GetOptions', 'Signals', 'AmplitudeMeasurementStart', 'AmplitudeMeasurementStop'].includes(name) ||
  name.startsWith('SignalIs');

/** The commands the page lists: runnable ones; changes only for callers with
 * the write right. Sorted by name. */
export function runnable(cat: Record<string, CommandInfo> | undefined, canWrite: boolean): CommandInfo[] {
  return Object.values(cat ?? {})
    .filter((c) => argFields(c) !== null && (canWrite || isQuery(c.name)))
    .sort((a, b) => a.name.localeCompare(b.name));
}

/** Why an argument is refused (a page text key), or the values to send.
 * An empty field is refused: the service would take a missing number as 0. */
export function parseArgs(fields: ArgField[], given: readonly (string | undefined)[]): { ok: true; values: number[] } | { ok: false; index: number; key: string } {
  const values: number[] = [];
  for (const [index, f] of fields.entries()) {
    const text = (given[index] ?? '').trim();
    if (text === '') return { ok: false, index, key: 'cmd.empty' };
    const v = Number(text);
    if (!/^[+-]?\d+$/.test(text) || !Number.isSafeInteger(v)) return { ok: false, index, key: 'cmd.notWhole' };
    if (v < f.min || v > f.max) return { ok: false, index, key: 'cmd.range' };
    if (f.step && v % f.step !== 0) return { ok: false, index, key: 'cmd.step' };
    values.push(v);
  }
  return { ok: true, values };
}

/** An action as the operator reads it: a page text, the method it runs, its
 * named arguments, and whether it changes the device (then it asks first). */
export interface Action {
  key: string;
  command: string;
  args: (ArgField & { name: string })[];
  writes: boolean;
}

const channel = (max = 4) => ({ name: 'arg.channel', type: 'uint8', min: 1, max });
const value = (name: string, min: number, max: number, step?: number) => ({ name, type: 'uint8', min, max, ...(step ? { step } : {}) });
const read = (key: string, command: string, args: Action['args'] = []): Action => ({ key, command, args, writes: false });
const write = (key: string, command: string, args: Action['args'] = []): Action => ({ key, command, args, writes: true });

/** The ranges are the devices' own: the drivers refuse or fold anything else. */
const actionsByFamily: [RegExp, Action[]][] = [
  [
    /^Velmor-KB$/,
    [
      read('act.readBounds', 'BoundsValueRequest', [channel()]),
      write('act.setLowerBound', 'SetLowerBound', [channel(), value('arg.bound', 0, 4000, 100)]),
      write('act.setUpperBound', 'SetUpperBound', [channel(), value('arg.bound', 0, 4000, 100)]),
      write('act.relayOn', 'RelayOn', [channel(), value('arg.relayTime', 0, 65535), value('arg.relayInterval', 0, 65535)]),
    ],
  ],
  [
    /^Velmor-S\d$/,
    [
      read('act.readSensitivity', 'SensitivityThresholdRequest'),
      write('act.setSensitivity', 'SetSensitivityThreshold', [value('arg.sensitivity', 0, 15)]),
      read('act.readLetter', 'LetterRequest'),
      write('act.setLetter', 'SetLetter', [value('arg.letter', 0, 7)]),
    ],
  ],
  [
    /^Velmor-T\d?$/,
    [
      write('act.remoteControl', 'RemoteControl'),
      read('act.readThreshold', 'ThresholdRequest', [channel()]),
      write('act.setThreshold', 'SetThreshold', [channel(), value('arg.thresholdCode', 1, 14)]),
      write('act.setAlarmTime', 'SetAlarmTime', [channel(), value('arg.seconds', 1, 10)]),
      write('act.setStrength', 'SetStrength', [channel(), value('arg.strength', 1, 9)]),
    ],
  ],
  [
    /^Velmor-Q$/,
    [
      write('act.remoteControl', 'RemoteControl'),
      read('act.readThreshold', 'ThresholdNumRequest', [channel()]),
      write('act.setThreshold', 'SetThreshold', [channel(), value('arg.threshold', 0, 29)]),
      write('act.setAlarmTime', 'SetAlarmTime', [channel(), value('arg.seconds', 1, 5)]),
      write('act.setStrength', 'SetStrength', [channel(), value('arg.strength', 1, 8)]),
      write('act.clearProtocol', 'ClearProtocol'),
    ],
  ],
];

const common: Action[] = [read('act.status', 'StatusRequest'), read('act.firmware', 'FirmwareVersionRequest')];

/** The actions offered for a model: those its catalogue holds, and changes
 * only for callers with the write right. */
export function actionsFor(model: string, cat: Record<string, CommandInfo> | undefined, canWrite: boolean): Action[] {
  const own = actionsByFamily.find(([re]) => re.test(model))?.[1] ?? [];
  return [...common, ...own].filter((a) => cat?.[a.command] && (canWrite || !a.writes));
}

/** Model-specific measurement routes of the service, by model name. */
export interface Measurement {
  key: string;
  path: (circle: string, addr: number, port: number) => string;
  perPort: boolean;
}

const enc = encodeURIComponent;

export function measurements(model: string): Measurement[] {
  if (model === 'Velmor-Q')
    return [
      { key: 'measure.amplitudeLF', perPort: true, path: (c, d, p) => `/commands/static/q/${enc(c)}/${d}/amplitude_lf/${p}` },
      { key: 'measure.amplitudeHF', perPort: true, path: (c, d, p) => `/commands/static/q/${enc(c)}/${d}/amplitude_hf/${p}` },
    ];
  if (/^Velmor-S\d$/.test(model))
    return [
      { key: 'measure.signalStrength', perPort: false, path: (c, d) => `/commands/static/s/${enc(c)}/${d}/signal_strength` },
      { key: 'measure.signalToThreshold', perPort: false, path: (c, d) => `/commands/static/s/${enc(c)}/${d}/signal_to_threshold` },
    ];
  if (/^Velmor-T\d$/.test(model))
    // The route numbers ports from 1.
    return [{ key: 'measure.amplitude', perPort: true, path: (c, d, p) => `/commands/static/t/${enc(c)}/${d}/amplitude/${p + 1}` }];
  return [];
}

/** Numbers in a command answer, in order (a number, a list, or nested lists). */
export function numbersOf(v: unknown): number[] {
  if (typeof v === 'number') return [v];
  if (Array.isArray(v)) return v.flatMap(numbersOf);
  return [];
}
