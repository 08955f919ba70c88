// Date and time fields as the operator writes them in the chosen language,
// day first ("17.12.2026 14:05", "17/12/2026 14:05"), in the browser's zone;
// the browser's own date fields follow its settings, often US-style.
import type { Lang } from './i18n';

const separators: Record<Lang, string> = { ru: '.', en: '/' };

const p2 = (n: number) => String(n).padStart(2, '0');

export function toLocalInput(d: Date, lang: Lang): string {
  const s = separators[lang];
  return `${p2(d.getDate())}${s}${p2(d.getMonth() + 1)}${s}${d.getFullYear()} ${p2(d.getHours())}:${p2(d.getMinutes())}`;
}

const dayFirst = /^(\d{1,2})[./](\d{1,2})[./](\d{4})(?:[ ,T]+(\d{1,2}):(\d{2})(?::(\d{2}))?)?$/;
const isoLike = /^(\d{4})-(\d{1,2})-(\d{1,2})(?:[ T]+(\d{1,2}):(\d{2})(?::(\d{2}))?)?$/;

/** The time a field holds: null for an empty field, undefined when it is
 * not a date (31.02 is none, nor is a US-style 12/31). */
export function fromLocalInput(text: string): Date | null | undefined {
  const v = text.trim();
  if (!v) return null;
  let m = dayFirst.exec(v);
  let parts: number[];
  if (m) parts = [m[3], m[2], m[1], m[4], m[5], m[6]].map((x) => Number(x ?? 0));
  else if ((m = isoLike.exec(v))) parts = [m[1], m[2], m[3], m[4], m[5], m[6]].map((x) => Number(x ?? 0));
  else return undefined;
  const [y, mo, d, h, mi, s] = parts;
  const date = new Date(y, mo - 1, d, h, mi, s);
  const same = date.getFullYear() === y && date.getMonth() === mo - 1 && date.getDate() === d && date.getHours() === h && date.getMinutes() === mi;
  return same && s < 60 ? date : undefined;
}

/** RFC 3339 for the service; undefined for an empty or wrong field. */
export function isoOf(text: string): string | undefined {
  return fromLocalInput(text)?.toISOString();
}
