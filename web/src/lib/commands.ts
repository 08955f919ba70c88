// The command catalogue as the page offers it: argument fields by kind, and
// which commands a caller may run from the page.
import type { CommandInfo } from './types';

export interface ArgField {
  type: string;
  min: number;
  max: number;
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

/** Commands that change what a device is or where it answers. */
export const needsConfirm = (name: string) => ['SetAddr', 'SetBitRate', 'SetType', 'SoftwareRestart'].includes(name);

/** The commands the page lists: runnable ones; changes only for callers with
 * the write right. Sorted by name. */
export function runnable(cat: Record<string, CommandInfo> | undefined, canWrite: boolean): CommandInfo[] {
  return Object.values(cat ?? {})
    .filter((c) => argFields(c) !== null && (canWrite || isQuery(c.name)))
    .sort((a, b) => a.name.localeCompare(b.name));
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
