import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { catalogues, pickLang, translate } from '../../src/lib/i18n';

const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? sources(p) : /\.(svelte|ts)$/.test(n) ? [p] : [];
  });
}

describe('catalogues', () => {
  it('both languages hold the same keys with the same placeholders', () => {
    const { en, ru } = catalogues;
    expect(Object.keys(ru).sort()).toEqual(Object.keys(en).sort());
    for (const k of Object.keys(en)) expect(placeholders(ru[k]), k).toEqual(placeholders(en[k]));
  });

  it('every literal key the page looks up exists', () => {
    const used = new Set<string>();
    for (const f of sources(join(__dirname, '../../src'))) {
      for (const m of readFileSync(f, 'utf8').matchAll(/\bt\('([a-zA-Z][\w.-]*)'/g)) used.add(m[1]);
      for (const m of readFileSync(f, 'utf8').matchAll(/key: '([a-z]+\.[\w.-]+)'/g)) used.add(m[1]);
    }
    expect(used.size).toBeGreaterThan(100);
    expect([...used].filter((k) => !(k in catalogues.en))).toEqual([]);
  });
});

describe('translate', () => {
  it('fills placeholders, falls back to English, then to the key', () => {
    expect(translate('ru', 'history.count', { n: 5 })).toBe('Событий: 5');
    expect(translate('en', 'conn.retry', { s: 3 })).toBe('Next attempt in 3 s.');
    expect(translate('en', 'conn.retry')).toBe('Next attempt in {s} s.');
    expect(translate('ru', 'no.such.key')).toBe('no.such.key');
  });
});

describe('pickLang', () => {
  it.each([
    ['en', ['ru-RU'], 'en'],
    ['ru', ['en-US'], 'ru'],
    [null, ['de-DE', 'en-GB', 'ru'], 'en'],
    [null, ['RU-ru'], 'ru'],
    ['fr', ['de'], 'ru'],
    [null, [], 'ru'],
  ] as const)('stored %s, browser %j gives %s', (stored, browser, want) => {
    expect(pickLang(stored, browser)).toBe(want);
  });
});
