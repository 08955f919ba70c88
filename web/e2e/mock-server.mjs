// A stand-in for the service, only for screenshots of the page while the
// real endpoints are being built: serves the built page under /main and a
// fixed demo ring, and pushes one alarm on the event stream.
//   node e2e/mock-server.mjs [port]
import { createHash } from 'node:crypto';
import { readFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, resolve } from 'node:path';

const port = Number(process.argv[2] ?? 18999);
const root = resolve(process.env.VELMOR_WEB_STATIC ?? '../build/web/static');
const now = () => new Date().toISOString();
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

const p = (id, extra = {}) => ({ id, description: '', active: true, signals: '', alarm: false, fault: false, off: false, rc_active: false, cable_short_circuit: false, cable_break: false, ...extra });
const dev = (type, ports, extra = {}) => ({
  ports: Object.fromEntries(ports.map((x) => [String(x.id), x])), description: '', type,
  active: true, founded_at: now(), missing_at: '0001-01-01T00:00:00Z', updated_at: now(), enabled: true, missing: false,
  status_updated_at: now(), block_opening: false, ...extra,
});
const circle = (id, devices, extra = {}) => ({
  id, type: 'tcp-server', description: '', ports: [{ addr: '192.0.2.10:4001', timeout: 5e8, type: 3 }, { addr: '192.0.2.10:4002', timeout: 5e8, type: 2 }],
  max_devices_count: 254, devices, active: true, founded_at: now(), missing_at: '0001-01-01T00:00:00Z', updated_at: now(), enabled: true, missing: false,
  status: 'normal', broken: false, update_period: 6e10, status_update_period: 2e9, restore_broken_period: 6e10, ...extra,
});

let alarm = false;
const scheme = () => ({
  circles: {
    'north-fence': circle('north-fence', {
      1: dev('Velmor-KB', [p(0), p(1), p(2), p(3)], { tag: 'Gate block' }),
      2: dev('Velmor-S1', [p(0, { alarm, signals: alarm ? 'alarm' : '' }), p(1)], { tag: 'Fence N-2' }),
      3: dev('Velmor-S4', [p(0), p(1, { fault: true, cable_break: true })], { tag: 'Fence N-3' }),
      4: dev('Velmor-T1', [p(0), p(1)], { tag: 'Roof' }),
      5: dev('Velmor-T2', [p(0, { active: false }), p(1, { active: false })], { tag: 'Store', active: false, missing: true }),
      6: dev('Velmor-Q', [p(0), p(1)], { tag: 'Yard' }),
      7: dev('Unknown', [p(0)], { enabled: false }),
    }, { status: 'device problem', description: 'Perimeter, north side' }),
    'south-gate': circle('south-gate', { 1: dev('Velmor-S2', [p(0), p(1)], { tag: 'Gate S' }) }, { status: 'broken', broken: true, description: 'South gate' }),
  },
});
const ev = (id, minsAgo, type, message, addr, portId, extra = {}) => ({
  id, time: new Date(Date.now() - minsAgo * 60000).toISOString(), type, message, device_type: 'Velmor-S1', device_description: '', device_tag: '', circle_id: 'north-fence', device_id: addr, port_id: portId, ...extra,
});
const events = [
  ev(5, 3, 'cable break', 'Cable break state', 3, 1, { device_type: 'Velmor-S4', device_tag: 'Fence N-3' }),
  ev(4, 9, 'circle broken', 'Circle is broken', 0, 0, { circle_id: 'south-gate', device_type: '' }),
  ev(3, 14, 'device missing', 'Device missing', 5, 0, { device_type: 'Velmor-T2', device_tag: 'Store' }),
  ev(2, 40, 'normal state', 'Normal state after alarm', 4, 0, { device_type: 'Velmor-T1', device_tag: 'Roof' }),
  ev(1, 42, 'alarm', 'Alarm state', 4, 0, { device_type: 'Velmor-T1', device_tag: 'Roof' }),
];

const json = (res, v, status = 200) => {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(v));
};

const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  const path = url.pathname;
  if (path === '/v1/login') return json(res, { token: 'mock', expires: new Date(Date.now() + 864e5).toISOString() });
  if (path === '/v1/users/token') return json(res, { id: 0, name: 'admin', group_id: 0, enabled: true, hidden: false });
  if (path === '/v1/groups/token') return json(res, { id: 0, name: 'admin', can_read: true, can_write: true, can_configure: true });
  if (path === '/v1/scheme') return json(res, scheme());
  if (path === '/v1/events') return json(res, { events });
  if (path.startsWith('/main')) {
    const rel = path.slice('/main'.length).replace(/^\/+/, '') || 'index.html';
    const file = join(root, rel);
    const f = file.startsWith(root) && existsSync(file) ? file : join(root, 'index.html');
    res.writeHead(200, { 'Content-Type': types[extname(f)] ?? 'application/octet-stream' });
    return res.end(readFileSync(f));
  }
  res.writeHead(404);
  res.end();
});

// The smallest WebSocket server side: handshake, then server text frames.
server.on('upgrade', (req, socket) => {
  const key = createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${key}\r\n\r\n`);
  socket.on('error', () => {});
  setTimeout(() => {
    alarm = true;
    const body = Buffer.from(JSON.stringify({ ...ev(0, 0, 'alarm', 'Alarm state', 2, 0, { device_tag: 'Fence N-2' }), id: 0 }) + '\n');
    const head = body.length < 126 ? Buffer.from([0x81, body.length]) : Buffer.from([0x81, 126, body.length >> 8, body.length & 255]);
    socket.write(Buffer.concat([head, body]));
  }, 1000);
});

server.listen(port, '127.0.0.1', () => console.log(`mock on http://127.0.0.1:${port}/main/`));
