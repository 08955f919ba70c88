// One meaning per colour: every abnormal state the page shows maps to one of
// these severities, each with its own word and icon so colour is never alone.
import type { Circle, Device, Port, VEvent } from './types';

export type Severity = 'alarm' | 'fault' | 'tamper' | 'lost' | 'off' | 'normal' | 'info';

export const icons: Record<Severity, string> = {
  alarm: '▲',
  fault: '◆',
  tamper: '⬚',
  lost: '✖',
  off: '○',
  normal: '●',
  info: 'ℹ',
};

/** The event types of the service with the Russian words its translation
 * gives them, so that translated history rows classify like live ones. */
export const eventTypes: { type: string; ru: string; severity: Severity }[] = [
  { type: 'alarm', ru: 'Тревога', severity: 'alarm' },
  { type: 'fault', ru: 'Неисправность', severity: 'fault' },
  { type: 'cable short circuit', ru: 'Короткое замыкание', severity: 'fault' },
  { type: 'cable break', ru: 'Обрыв кабеля', severity: 'fault' },
  { type: 'block opening', ru: 'Корпус вскрыт', severity: 'tamper' },
  { type: 'device missing', ru: 'Устройство отсутствует', severity: 'lost' },
  { type: 'circle broken', ru: 'Проблемы с подключением', severity: 'lost' },
  { type: 'normal state', ru: 'Нормальное состояние', severity: 'normal' },
  { type: 'device found', ru: 'Найдено устройство', severity: 'normal' },
  { type: 'broken circle restored', ru: 'Подключение восстановлено', severity: 'normal' },
  { type: 'remote control', ru: 'Дистанционный контроль', severity: 'info' },
  { type: 'activate/deactivate', ru: 'Активация/Деактивация', severity: 'info' },
];

/** Event messages with the Russian texts the service gives them, for the
 * texts the page shows before (or without) a translated copy: live events
 * and the alarm list come in English. */
export const messagesRu: Record<string, string> = {
  'Alarm state': 'Тревога',
  'Normal state after alarm': 'Нормальное состояние после тревоги',
  'Fault state': 'Неисправность',
  'Normal state after fault': 'Нормальное состояние после неисправности',
  'Off state': 'Выключен',
  'Normal state after off': 'Нормальное состояние после выключения',
  'Block opening state': 'Корпус вскрыт',
  'Normal state after block opening': 'Корпус закрыт',
  'Cable short circuit state': 'Короткое замыкание',
  'Normal state after cable short circuit': 'Нормальное состояние после короткого замыкания',
  'Cable break state': 'Обрыв кабеля',
  'Normal state after cable break': 'Нормальное состояние после обрыва кабеля',
  'Device missing': 'Устройство отсутствует',
  'Device found': 'Устройство найдено',
  'Found new device': 'Найдено новое устройство',
  'Device changed': 'Устройство изменено',
  'Circle is broken': 'Проблемы с подключением',
  'Broken circle restored': 'Подключение восстановлено',
  'Circle now active again': 'Подключение снова активно',
  'Circle reconnect successful': 'Успешное переподключение',
  'remote control starts': 'Запуск дистанционного контроля',
};

/** Russian history rows carry model names in capital Cyrillic letters; a
 * model name is a name, and the page shows it as the device reports it. */
const cyrillicModels: Record<string, string> = {
  'ВЕЛМОР-КБ': 'Velmor-KB',
  'ВЕЛМОР-С1': 'Velmor-S1',
  'ВЕЛМОР-С2': 'Velmor-S2',
  'ВЕЛМОР-С3': 'Velmor-S3',
  'ВЕЛМОР-С4': 'Velmor-S4',
  'ВЕЛМОР-КЬЮ': 'Velmor-Q',
  'ВЕЛМОР-Т': 'Velmor-T',
  'ВЕЛМОР-Т1': 'Velmor-T1',
  'ВЕЛМОР-Т2': 'Velmor-T2',
};

export const modelName = (s: string): string => cyrillicModels[s.trim().toUpperCase()] ?? s;

const byWord = new Map<string, (typeof eventTypes)[number]>();
for (const e of eventTypes) {
  byWord.set(e.type, e);
  byWord.set(e.ru.toLowerCase(), e);
}

/** The English type word of an event type in either language ('' if unknown). */
export function canonicalType(type: string): string {
  return byWord.get(type.trim().toLowerCase())?.type ?? '';
}

/** An unknown type reads as a fault: better a false amber than a missed alarm. */
export function eventSeverity(ev: Pick<VEvent, 'type'>): Severity {
  return byWord.get(ev.type.trim().toLowerCase())?.severity ?? 'fault';
}

/** Worst first: the order in which a tile shows its states. */
const rank: Severity[] = ['alarm', 'tamper', 'fault', 'lost', 'off', 'info', 'normal'];
export const worst = (list: Severity[]): Severity =>
  list.reduce<Severity>((a, b) => (rank.indexOf(b) < rank.indexOf(a) ? b : a), 'normal');

export function portStates(p: Port): Severity[] {
  const s: Severity[] = [];
  if (p.alarm) s.push('alarm');
  if (p.fault || p.cable_break || p.cable_short_circuit) s.push('fault');
  if (!p.active) s.push('lost');
  if (p.off) s.push('off');
  return s.length ? s : ['normal'];
}

/** Port flags as page-text keys, in a fixed order. */
export function portFlags(p: Port): string[] {
  const f: string[] = [];
  if (p.alarm) f.push('state.alarm');
  if (p.fault) f.push('state.fault');
  if (p.cable_break) f.push('state.cableBreak');
  if (p.cable_short_circuit) f.push('state.cableShort');
  if (p.off) f.push('state.off');
  if (p.rc_active) f.push('state.rc');
  return f;
}

/** A switched-off port (an empty slot, a channel turned off) shows on its
 * own indicator; the device is off only when all its ports are. */
export function deviceSeverity(d: Device): Severity {
  if (!d.enabled || unpolled(d)) return 'off';
  if (!d.active) return 'lost';
  const ports = Object.values(d.ports ?? {}).map((p) => worst(portStates(p)));
  const s = ports.filter((x) => x !== 'off');
  if (d.block_opening) s.push('tamper');
  return s.length === 0 && ports.length > 0 ? 'off' : worst(s);
}

/** Known but not polled since the service (re)started: no state to show yet. */
export const unpolled = (d: Pick<Device, 'unpolled' | 'status_updated_at'>): boolean =>
  d.unpolled === true || (d.status_updated_at ?? '').startsWith('0001-');

export function deviceWordKey(d: Device): string {
  if (!d.enabled) return 'state.disabled';
  if (unpolled(d)) return 'state.unpolled';
  const s = deviceSeverity(d);
  return s === 'lost' ? 'state.missing' : `state.${s}`;
}

/** A device's state as its tile and page show it. */
export function deviceLook(d: Device): Look {
  if (d.enabled && unpolled(d)) return look('off', 'state.unpolled');
  return look(deviceSeverity(d), deviceWordKey(d));
}

/** How the page shows a state: its colour (the severity), its one name (a
 * catalogue key) and its one icon, the same on every screen. A dead converter
 * (no link) and a cut ring share the colour of lost supervision but never a
 * name or an icon: the one needs someone at the converter, the other on the
 * line. */
export interface Look {
  sev: Severity;
  key: string;
  icon: string;
}

/** States that share a colour with another but have an icon of their own. */
const ownIcons: Record<string, string> = { 'state.broken': '◌', 'state.unpolled': '…' };

export const look = (sev: Severity, key = `state.${sev}`): Look => ({ sev, key, icon: ownIcons[key] ?? icons[sev] });

/** The service has no link to the circle's converter (it reconnects). */
export const linkDown = (c: Pick<Circle, 'status'>) => c.status === 'not connected' || c.status.startsWith('unable to connect');

/** A circle's state, worst first: off, no link, ring broken, then its devices. */
export function circleLook(c: Circle): Look {
  if (!c.enabled) return look('off', 'state.disabled');
  if (linkDown(c)) return look('lost');
  if (c.broken) return look('lost', 'state.broken');
  if (!c.active) return look('lost');
  // A missing device is that device's loss, not the circle's link.
  const sev = worst(Object.values(c.devices ?? {}).map(deviceSeverity).filter((s) => s !== 'off'));
  return sev === 'lost' ? look('lost', 'state.missing') : look(sev);
}

export const circleSeverity = (c: Circle): Severity => circleLook(c).sev;

/** An event's or alarm's state; null when its type word names it well enough
 * (the normal states, alarms and faults). A circle's "device missing" names
 * no device: the whole circle is unreachable, which is its link. */
export function eventLook(ev: { type: string; device_id: number }): Look | null {
  switch (canonicalType(ev.type)) {
    case 'device missing':
      return ev.device_id ? look('lost', 'state.missing') : look('lost');
    case 'circle broken':
      return look('lost', 'state.broken');
    default:
      return null;
  }
}

export const discovering = (c: Pick<Circle, 'status'>) => c.status.startsWith('devices finding');
