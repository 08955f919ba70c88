import { writeFileSync } from 'node:fs';
import { api, CIRCLE, DEVICES, SIM_HOST, SIM_PORTS, start, stop, STATUS_PERIOD_MS } from './harness';

export const STATE = '/tmp/velmor-e2e-state.json';
export const READER = { name: 'e2e-reader', password: 'reader-pass-123' };

const ms = (n: number) => n * 1_000_000;

/** The ring as an operator commissions it: the circle, a full discovery,
 * then the devices found are put into service. */
async function commission(password: string) {
  const { token } = await api<{ token: string }>(null, 'POST', '/login', { username: 'admin', password });
  await api(token, 'POST', '/scheme/circle', {
    id: CIRCLE,
    type: 'tcp-client',
    description: 'velmorsim ring',
    enabled: true,
    ports: SIM_PORTS.map((p, i) => ({ addr: `${SIM_HOST}:${p}`, timeout: ms(20), type: i === 0 ? 3 : 2 })),
    max_devices_count: 0,
    update_period: ms(3_600_000),
    status_update_period: ms(STATUS_PERIOD_MS),
    restore_broken_period: ms(60_000),
  });
  const group = await api<{ id: number }>(token, 'POST', '/groups', { name: 'e2e-readers', can_read: true, can_write: false, can_configure: false });
  await api(token, 'POST', '/users', { name: READER.name, password: READER.password, group_id: group.id, enabled: true, hidden: false });
  // Discovery scans every address in the background.
  const until = Date.now() + 90_000;
  for (;;) {
    const c = await api<{ devices: Record<string, unknown> | null }>(token, 'GET', `/scheme/circle/${CIRCLE}`);
    if (DEVICES.every((d) => c.devices?.[String(d.addr)])) break;
    if (Date.now() > until) throw new Error('discovery did not find the ring');
    await new Promise((r) => setTimeout(r, 500));
  }
  for (const d of DEVICES) await api(token, 'GET', `/service/mode/enable/device/${CIRCLE}.${d.addr}`);
}

export default async function setup() {
  const run = await start();
  writeFileSync(STATE, JSON.stringify({ pids: run.pids, password: run.password, dir: run.dir }));
  try {
    await commission(run.password);
  } catch (e) {
    stop(run);
    throw new Error(`${(e as Error).message}; see ${run.dir}/velmorapi.log`);
  }
}
