// A circle's configuration as form values (milliseconds and seconds) and back
// (the service keeps durations in nanoseconds).
import type { CircleConfig, CirclePort, CircleType } from './types';

const MS = 1_000_000;
const S = 1_000_000_000;

export interface PortForm {
  addr: string;
  timeoutMs: number;
  role: number;
  baud: number;
  dataBits: number;
  stopBits: number;
  parity: string;
  rs485: boolean;
}

export interface CircleForm {
  id: string;
  type: CircleType;
  description: string;
  tag: string;
  ports: [PortForm, PortForm];
  maxDevices: number;
  updateS: number;
  statusS: number;
  restoreS: number;
}

const port = (p: CirclePort | null): PortForm => ({
  addr: p?.addr ?? '',
  timeoutMs: p ? p.timeout / MS : 500,
  role: p?.type ?? 0,
  baud: p?.BaudRate || 19200,
  dataBits: p?.DataBits || 8,
  stopBits: p?.StopBits || 1,
  parity: p?.Parity || 'E',
  rs485: p?.RS485?.Enabled ?? false,
});

export function toForm(c: CircleConfig | null): CircleForm {
  return {
    id: c?.id ?? '',
    type: c?.type ?? 'tcp-server',
    description: c?.description ?? '',
    tag: c?.tag ?? '',
    ports: [port(c?.ports?.[0] ?? null), port(c?.ports?.[1] ?? null)],
    maxDevices: c?.max_devices_count ?? 254,
    updateS: c ? c.update_period / S : 60,
    statusS: c ? c.status_update_period / S : 2,
    restoreS: c ? c.restore_broken_period / S : 60,
  };
}

function portJson(p: PortForm, type: CircleType): CirclePort {
  const out: CirclePort = { addr: p.addr.trim(), timeout: Math.round(p.timeoutMs * MS), type: p.role };
  if (type === 'com-port')
    Object.assign(out, {
      BaudRate: p.baud,
      DataBits: p.dataBits,
      StopBits: p.stopBits,
      Parity: p.parity,
      RS485: { Enabled: p.rs485, DelayRtsBeforeSend: 0, DelayRtsAfterSend: 0, RtsHighDuringSend: true, RtsHighAfterSend: false, RxDuringTx: false },
    });
  return out;
}

export function fromForm(f: CircleForm): CircleConfig {
  return {
    id: f.id.trim(),
    type: f.type,
    description: f.description,
    tag: f.tag,
    ports: [portJson(f.ports[0], f.type), portJson(f.ports[1], f.type)],
    max_devices_count: f.maxDevices,
    update_period: Math.round(f.updateS * S),
    status_update_period: Math.round(f.statusS * S),
    restore_broken_period: Math.round(f.restoreS * S),
  };
}

/** Page-text keys of what is wrong with the form, before the service sees it. */
export function formProblems(f: CircleForm): string[] {
  const p: string[] = [];
  if (!f.id.trim()) p.push('circle.needId');
  if (!Number.isInteger(f.maxDevices) || f.maxDevices < 0 || f.maxDevices > 254) p.push('circle.badMax');
  f.ports.forEach((port) => {
    if (port.role !== 0 && !port.addr.trim()) p.push('circle.needAddr');
    if (port.role !== 0 && f.type !== 'com-port' && !/^[^\s:]+:\d{1,5}$/.test(port.addr.trim())) p.push('circle.badHostPort');
  });
  if (f.statusS <= 0) p.push('circle.badPeriod');
  return [...new Set(p)];
}
