import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { catalogues, messageIn, paramLabelIn, pickLang, signalWordsIn, translate, typeWordIn } from '../../src/lib/i18n';
import { mergeHistory } from '../../src/lib/feed';
import { modelName } from '../../src/lib/states';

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

describe('Russian page', () => {
  it('leaves no English word in a Russian text but names of formats and protocols', () => {
    const allowed = new Set(['CSV', 'HTML', 'TCP', 'UDP', 'RS', 'English']);
    const english = Object.entries(catalogues.ru).flatMap(([k, v]) =>
      (v.replace(/\{\w+\}/g, '').match(/[A-Za-z]{2,}/g) ?? []).filter((w) => !allowed.has(w)).map((w) => `${k}: ${w}`),
    );
    expect(english).toEqual([]);
  });

  it('translates what the service sends in English: types, messages, parameter and signal names', () => {
    expect([typeWordIn('ru', 'alarm'), typeWordIn('en', 'Тревога'), typeWordIn('ru', 'Voltage')]).toEqual(['Тревога', 'alarm', 'Voltage']);
    expect([messageIn('ru', 'Alarm state'), messageIn('ru', 'Normal state after block opening'), messageIn('en', 'Alarm state'), messageIn('ru', 'Voltage')]).toEqual(['Тревога', 'Корпус закрыт', 'Alarm state', 'Voltage']);
    expect([paramLabelIn('ru', 'sensitivity_threshold'), paramLabelIn('en', 'alarm_time'), paramLabelIn('ru', 'brand_new_key')]).toEqual(['Порог чувствительности', 'Alarm time, s', 'brand new key']);
    expect([signalWordsIn('ru', 'alarm, block opening'), signalWordsIn('ru', 'normal'), signalWordsIn('ru', 'hum'), signalWordsIn('en', 'channel is disabled')]).toEqual(['тревога, корпус вскрыт', 'норма', 'hum', 'channel is disabled']);
  });

  it('never translates a model name', () => {
    expect(['ВЕЛМОР-Т1', 'ВЕЛМОР-КЬЮ', 'велмор-кб', 'Velmor-S2', 'Unknown'].map(modelName)).toEqual(['Velmor-T1', 'Velmor-Q', 'Velmor-KB', 'Velmor-S2', 'Unknown']);
    for (const v of Object.values(catalogues.ru)) expect(v).not.toMatch(/ВЕЛМОР|Велмор/i);
    // A stored Russian row shows the model as the device reports it.
    const row = { id: 5, time: '2026-03-01T10:00:00Z', type: 'Тревога', message: 'Тревога', device_type: 'ВЕЛМОР-Т1', device_description: '', device_tag: '', circle_id: 'ring', device_id: 4, port_id: 1 };
    expect(mergeHistory([], [row])[0].ev.device_type).toBe('Velmor-T1');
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
