// Files the page builds from the rows it shows: CSV and HTML with every time
// in the operator's zone, its offset written out so the file says which.
import type { Lang } from './i18n';
import type { VEvent } from './types';

const p2 = (n: number) => String(Math.trunc(n)).padStart(2, '0');

/** "2026-03-01 13:00:00 +03:00" in the browser's zone; '' for a bad time. */
export function zonedTime(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const off = -d.getTimezoneOffset();
  const sign = off < 0 ? '-' : '+';
  const a = Math.abs(off);
  return `${d.getFullYear()}-${p2(d.getMonth() + 1)}-${p2(d.getDate())} ${p2(d.getHours())}:${p2(d.getMinutes())}:${p2(d.getSeconds())} ${sign}${p2(a / 60)}:${p2(a % 60)}`;
}

/** The cells of one event, in the order of the history table. */
export function cells(e: VEvent): string[] {
  const device = e.device_id ? [String(e.device_id), e.device_tag, e.device_type].filter(Boolean).join(' · ') : '';
  return [String(e.id), zonedTime(e.time), e.type, e.circle_id, device, e.device_id && e.port_id ? String(e.port_id) : '', e.message];
}

/** Spreadsheets of each language split on their own list separator. */
const separators: Record<Lang, string> = { ru: ';', en: ',' };

export function csvOf(rows: VEvent[], head: string[], lang: Lang): string {
  const sep = separators[lang];
  const quote = (v: string) => (/[",;\r\n]/.test(v) || /^\s|\s$/.test(v) ? `"${v.replace(/"/g, '""')}"` : v);
  const line = (vs: string[]) => vs.map(quote).join(sep);
  // The byte-order mark makes spreadsheets read UTF-8.
  return '\uFEFF' + [line(head), ...rows.map((e) => line(cells(e)))].join('\r\n') + '\r\n';
}

const esc = (v: string) => v.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

export function htmlOf(rows: VEvent[], head: string[], title: string, lang: Lang): string {
  const row = (tag: string, vs: string[]) => `<tr>${vs.map((v) => `<${tag}>${esc(v)}</${tag}>`).join('')}</tr>`;
  return (
    `<!doctype html>\n<html lang="${lang}"><head><meta charset="utf-8"><title>${esc(title)}</title>` +
    '<style>table{border-collapse:collapse}td,th{border:1px solid #999;padding:2px 6px;text-align:left}</style></head><body>' +
    `<h1>${esc(title)}</h1><table><thead>${row('th', head)}</thead><tbody>\n${rows.map((e) => row('td', cells(e))).join('\n')}\n</tbody></table></body></html>\n`
  );
}

/** Hands a text to the browser as a file. */
export function save(text: string, name: string, type: string) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}
