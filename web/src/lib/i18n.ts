// Text lookup for the page's two languages. Pure functions; the reactive
// choice lives in i18n.svelte.ts.
import { en, ru } from './messages';
import { canonicalType, eventLook, eventTypes, messagesRu } from './states';

export type Lang = 'en' | 'ru';
export type Catalogue = Record<string, string>;
export const catalogues: Record<Lang, Catalogue> = { en, ru };
export const langs: Lang[] = ['ru', 'en'];

/** The text for `key` in `lang` with {name} placeholders filled; English
 * when the language lacks it, the key itself when both do. */
export function translate(lang: Lang, key: string, params: Record<string, string | number> = {}): string {
  const text = catalogues[lang][key] ?? catalogues.en[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (m, name: string) => (name in params ? String(params[name]) : m));
}

/** The stored choice if valid, else the first browser language we have,
 * else Russian (the service's home language). */
export function pickLang(stored: string | null, browser: readonly string[]): Lang {
  if (stored === 'en' || stored === 'ru') return stored;
  for (const tag of browser) {
    const primary = tag.toLowerCase().split('-')[0];
    if (primary === 'en' || primary === 'ru') return primary;
  }
  return 'ru';
}

export const locales: Record<Lang, string> = { en: 'en-GB', ru: 'ru-RU' };

/** An event type or alarm kind, in either language, in `lang`; unknown words as given. */
export function typeWordIn(lang: Lang, type: string): string {
  const known = eventTypes.find((e) => e.type === canonicalType(type));
  if (!known) return type;
  return lang === 'ru' ? known.ru : known.type;
}

/** The state column of an event or alarm in `lang`: the page's one name of
 * the state and its icon where it has one of its own, else the type word. */
export function eventStateIn(lang: Lang, ev: { type: string; device_id: number }): { word: string; icon?: string } {
  const l = eventLook(ev);
  return l ? { word: translate(lang, l.key), icon: l.icon } : { word: typeWordIn(lang, ev.type) };
}

/** Messages about a circle's link and ring, in English or as the service
 * translates them, read with the page's names of those states: the service's
 * Russian calls a cut ring "connection problems", which is what a dead
 * converter is. */
const linkMessages: Record<string, string> = {
  'Unable to update circle': 'msg.linkLost',
  'Не удалось обновить подключение': 'msg.linkLost',
  'Circle reconnect successful': 'msg.linkBack',
  'Успешное переподключение': 'msg.linkBack',
  'Circle is broken': 'msg.ringBroken',
  'Проблемы с подключением': 'msg.ringBroken',
  'Broken circle restored': 'msg.ringBack',
  'Подключение восстановлено': 'msg.ringBack',
};

/** An event message of the service in `lang`; unknown texts as given. */
export function messageIn(lang: Lang, msg: string): string {
  const key = linkMessages[msg];
  if (key) return translate(lang, key);
  return lang === 'ru' ? (messagesRu[msg] ?? msg) : msg;
}

/** A catalogue text when there is one, else `fallback`. */
const known = (lang: Lang, key: string, fallback: string) => (key in catalogues.en ? translate(lang, key) : fallback);

/** A device parameter's name; one the page does not know reads as its key. */
export const paramLabelIn = (lang: Lang, name: string) => known(lang, `param.${name}`, name.replace(/_/g, ' '));

/** A port's signal names ("alarm, block opening") in `lang`. */
export const signalWordsIn = (lang: Lang, text: string) =>
  text
    .split(', ')
    .map((w) => (w ? known(lang, `signal.${w}`, w) : w))
    .join(', ');
