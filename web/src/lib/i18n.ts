// Text lookup for the page's two languages. Pure functions; the reactive
// choice lives in i18n.svelte.ts.
import { en, ru } from './messages';
import { canonicalType, eventTypes, messagesRu } from './states';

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

/** An event message of the service in `lang`; unknown texts as given. */
export const messageIn = (lang: Lang, msg: string): string => (lang === 'ru' ? (messagesRu[msg] ?? msg) : msg);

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
