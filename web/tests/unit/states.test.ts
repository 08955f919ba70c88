import { describe, expect, it } from 'vitest';
import { eventStateIn, messageIn, translate } from '../../src/lib/i18n';
import { circleLook, eventLook, type Look } from '../../src/lib/states';
import type { Circle, Device } from '../../src/lib/types';

const circle = (c: Partial<Circle>): Circle =>
  ({ id: 'ring', enabled: true, active: true, broken: false, status: 'normal', devices: {}, ...c }) as Circle;
const alarmed = { '4': { enabled: true, active: true, block_opening: false, ports: { '0': { id: 0, active: true, alarm: true } } } as unknown as Device };

describe('one name, colour and icon per state', () => {
  const noLink = circleLook(circle({ status: 'not connected', active: false }));
  const broken = circleLook(circle({ status: 'broken', broken: true, active: true }));

  it('names a circle by its worst state: off, no link, ring broken, then its devices', () => {
    const cases: [Partial<Circle>, string][] = [
      [{ status: 'not connected', active: false }, 'state.lost'],
      [{ status: 'unable to connect: connection refused', active: false }, 'state.lost'],
      // A converter gone while its ring was cut is a dead converter first.
      [{ status: 'unable to connect: connection refused', broken: true, active: false }, 'state.lost'],
      [{ status: 'broken', broken: true }, 'state.broken'],
      [{ status: 'normal', active: false }, 'state.lost'],
      [{ status: 'not connected', enabled: false, active: false }, 'state.disabled'],
      [{ status: 'device problem', devices: alarmed }, 'state.alarm'],
      // Linked again, its devices not found yet: they are missing, the link is back.
      [{ status: 'device lost', devices: { '1': { enabled: true, active: false, ports: {} } as unknown as Device } }, 'state.missing'],
      [{ status: 'normal' }, 'state.normal'],
    ];
    for (const [c, key] of cases) expect(circleLook(circle(c)).key, JSON.stringify(c)).toBe(key);
  });

  it('gives a lost converter link the same look on the scheme, in the feed and in the alarm list', () => {
    // The circle's own "device missing" (no device) is its link.
    const feedRow = eventLook({ type: 'device missing', device_id: 0 });
    const russianRow = eventLook({ type: 'Устройство отсутствует', device_id: 0 });
    expect([feedRow, russianRow]).toEqual([noLink, noLink]);
    expect(eventLook({ type: 'circle broken', device_id: 0 })).toEqual(broken);
    expect(eventLook({ type: 'Проблемы с подключением', device_id: 0 })).toEqual(broken);
    expect(eventLook({ type: 'device missing', device_id: 4 })?.key).toBe('state.missing');
    expect(eventLook({ type: 'alarm', device_id: 4 })).toBeNull();
  });

  it('never lets a dead converter look like a cut ring: same colour, another name and icon', () => {
    const differ = (a: Look, b: Look) => [a.sev === b.sev, a.key !== b.key, a.icon !== b.icon];
    expect(differ(noLink, broken)).toEqual([true, true, true]);
    for (const lang of ['en', 'ru'] as const) expect(translate(lang, noLink.key)).not.toBe(translate(lang, broken.key));
  });

  it('reads the link and ring messages with the same names in both languages, from English or the service’s Russian', () => {
    const cases: [string, string, string][] = [
      ['en', 'Unable to update circle', 'No link to the converter'],
      ['ru', 'Не удалось обновить подключение', 'Нет связи с преобразователем'],
      ['en', 'Circle reconnect successful', 'Link to the converter restored'],
      ['ru', 'Circle reconnect successful', 'Связь с преобразователем восстановлена'],
      // The service's Russian calls a cut ring "connection problems".
      ['ru', 'Проблемы с подключением', 'Кольцо разорвано: опрос с обоих концов'],
      ['en', 'Проблемы с подключением', 'Ring broken: polled from both ends'],
      ['ru', 'Подключение восстановлено', 'Кольцо снова целое'],
      ['ru', 'Alarm state', 'Тревога'],
    ];
    for (const [lang, msg, want] of cases) expect(messageIn(lang as 'en' | 'ru', msg), msg).toBe(want);
    expect(eventStateIn('ru', { type: 'Проблемы с подключением', device_id: 0 })).toEqual({ word: 'Кольцо разорвано', icon: broken.icon });
    expect(eventStateIn('en', { type: 'device missing', device_id: 0 })).toEqual({ word: 'No link', icon: noLink.icon });
    expect(eventStateIn('ru', { type: 'alarm', device_id: 4 })).toEqual({ word: 'Тревога' });
  });
});
