import { writeFileSync } from 'node:fs';
import { api, CIRCLE, DEVICES, SIM_PORTS, start, STATUS_PERIOD_MS } from './harness';

export const STATE = '/tmp/velmor-e2e-state.json';
export const READER = { name: 'e2e-reader', password: 'reader-pass-123' };

export default async function setup() {
  const run = await start();
  writeFileSync(STATE, JSON.stringify({ pids: run.pids, password: run.password }));
  const { token } = await api<{ token: string }>(null, 'POST', '/login', { username: 'admin', password: run.password });
  await api(token, 'POST', '/scheme/circle', {
    id: CIRCLE,
    type: 'tcp-server',
    description: 'velmorsim ring',
    ports: [
      { addr: `127.0.0.1:${SIM_PORTS[0]}`, timeout: 500_000_000, type: 3 },
      { addr: `127.0.0.1:${SIM_PORTS[1]}`, timeout: 500_000_000, type: 2 },
    ],
    max_devices_count: 0,
    update_period: 60_000_000_000,
    status_update_period: STATUS_PERIOD_MS * 1_000_000,
    restore_broken_period: 60_000_000_000,
  });
  const group = await api<{ id: number }>(token, 'POST', '/groups', { name: 'e2e-readers', can_read: true, can_write: false, can_configure: false });
  await api(token, 'POST', '/users', { name: READER.name, password: READER.password, group_id: group.id, enabled: true, hidden: false });
  // Discovery runs in the background; wait until every simulated device is in.
  const until = Date.now() + 30_000;
  for (;;) {
    const c = await api<{ devices: Record<string, unknown> | null }>(token, 'GET', `/scheme/circle/${CIRCLE}`);
    if (DEVICES.every((d) => c.devices?.[String(d.addr)])) break;
    if (Date.now() > until) throw new Error('discovery did not find the ring');
    await new Promise((r) => setTimeout(r, 500));
  }
}
