// Builds typed form fields from a device's parameter set (its JSON form) and
// turns edited fields back into the object the service writes.

export type Field =
  | { kind: 'number'; name: string; value: string }
  | { kind: 'boolean'; name: string; value: boolean }
  | { kind: 'text'; name: string; value: string }
  | { kind: 'numbers'; name: string; value: string[] }
  /** Anything else is shown, not edited, and written back unchanged. */
  | { kind: 'fixed'; name: string; value: unknown };

export interface OptionsForm {
  /** Entries the service adds to every set it hands out; read-only. */
  info: { name: string; value: string }[];
  params: Field[];
  ports: Field[][];
}

export const SYSTEM_KEYS = ['timestamp', 'circle_id', 'api_version', 'device_type', 'device_id'];

const isNumberList = (v: unknown): v is number[] =>
  Array.isArray(v) && v.length > 0 && v.every((x) => typeof x === 'number');

function field(name: string, v: unknown): Field {
  if (typeof v === 'number') return { kind: 'number', name, value: String(v) };
  if (typeof v === 'boolean') return { kind: 'boolean', name, value: v };
  if (typeof v === 'string') return { kind: 'text', name, value: v };
  if (isNumberList(v)) return { kind: 'numbers', name, value: v.map(String) };
  return { kind: 'fixed', name, value: v };
}

function fields(obj: Record<string, unknown>, skip: string[]): Field[] {
  return Object.keys(obj)
    .filter((k) => !skip.includes(k))
    .sort()
    .map((k) => field(k, obj[k]));
}

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

export function buildForm(set: Record<string, unknown>): OptionsForm {
  const info = SYSTEM_KEYS.filter((k) => k in set).map((k) => ({ name: k, value: String(set[k]) }));
  const ports = Array.isArray(set.ports) ? set.ports.filter(isObject).map((p) => fields(p, [])) : [];
  return { info, params: fields(set, [...SYSTEM_KEYS, 'ports']), ports };
}

/** Device values are whole numbers; the drivers cut them to their width. */
export function parseNumber(text: string): number | null {
  const t = text.trim();
  if (!/^-?\d+$/.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : null;
}

/** Names of fields whose text is not a whole number, "ports.N.name" inside ports. */
export function invalidFields(form: OptionsForm): string[] {
  const bad: string[] = [];
  const walk = (list: Field[], prefix: string) => {
    for (const f of list) {
      if (f.kind === 'number' && parseNumber(f.value) === null) bad.push(prefix + f.name);
      if (f.kind === 'numbers' && f.value.some((x) => parseNumber(x) === null)) bad.push(prefix + f.name);
    }
  };
  walk(form.params, '');
  form.ports.forEach((p, i) => walk(p, `ports.${i}.`));
  return bad;
}

function values(list: Field[]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const f of list) {
    if (f.kind === 'number') out[f.name] = parseNumber(f.value);
    else if (f.kind === 'numbers') out[f.name] = f.value.map(parseNumber);
    else out[f.name] = f.value;
  }
  return out;
}

/** The object to write. The service's own entries are left out: the
 * drivers ignore them and they describe a read, not a write. */
export function formToJson(form: OptionsForm): Record<string, unknown> {
  const out = values(form.params);
  if (form.ports.length) out.ports = form.ports.map(values);
  return out;
}
