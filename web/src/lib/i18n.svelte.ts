import { eventStateIn, messageIn, paramLabelIn, pickLang, signalWordsIn, translate, typeWordIn, locales, type Lang } from './i18n';

const KEY = 'velmor.lang';

export const i18n = $state({ lang: pickLang(localStorage.getItem(KEY), navigator.languages ?? []) as Lang });

export function setLang(lang: Lang) {
  i18n.lang = lang;
  localStorage.setItem(KEY, lang);
  document.documentElement.lang = lang;
}

export function t(key: string, params?: Record<string, string | number>): string {
  return translate(i18n.lang, key, params);
}

/** Date and time with seconds in the operator's zone and language. */
export function fmtTime(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime()) || d.getFullYear() < 1970) return '—';
  return d.toLocaleString(locales[i18n.lang], {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
}

export function fmtNumber(n: number): string {
  return n.toLocaleString(locales[i18n.lang]);
}

const circleStatuses = ['no devices', 'device problem', 'device lost', 'broken', 'normal', 'devices finding', 'not connected', 'unable to connect'];

/** A circle's status text in the chosen language; progress and error
 * details after ": " stay as the service wrote them. */
export function circleStatus(s: string): string {
  const at = s.indexOf(': ');
  const head = at < 0 ? s : s.slice(0, at);
  if (!circleStatuses.includes(head)) return s;
  return t(`cstatus.${head}`) + (at < 0 ? '' : s.slice(at));
}

export const typeWord = (type: string) => typeWordIn(i18n.lang, type);
export const eventState = (ev: { type: string; device_id: number }) => eventStateIn(i18n.lang, ev);
export const messageWord = (msg: string) => messageIn(i18n.lang, msg);
export const paramLabel = (name: string) => paramLabelIn(i18n.lang, name);
export const signalWords = (text: string) => signalWordsIn(i18n.lang, text);
