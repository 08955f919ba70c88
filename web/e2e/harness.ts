// Starts velmorsim and the real service on loopback on a fresh database of
// the test cluster, and stops both by process id.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, openSync, readFileSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { randomBytes } from 'node:crypto';

// Ports are picked free by scripts/e2e.sh and handed over in the environment.
function port(name: string): number {
  const v = Number(process.env[name]);
  if (!Number.isInteger(v) || v <= 0) throw new Error(`${name} must name a free port (run scripts/e2e.sh)`);
  return v;
}

export const ADDR = `127.0.0.1:${port('VELMOR_E2E_PORT')}`;
export const BASE = `http://${ADDR}`;
/** The converter's own loopback address: the service asks for the converter's
 * web page on port 80 of it before it takes the circle (binding port 80 needs root). */
export const SIM_HOST = '127.0.0.73';
export const SIM_PORTS = [port('VELMOR_E2E_SIM_PORT_1'), port('VELMOR_E2E_SIM_PORT_2')];
export const SIM_CONTROL = port('VELMOR_E2E_SIM_CONTROL');
export const CIRCLE = 'e2e';
export const STATUS_PERIOD_MS = 2000;
const DATABASE = 'velmor_e2e';
/** The ring of the demo: one device of each family. */
export const DEVICES = [
  { addr: 1, model: 'KB' },
  { addr: 2, model: 'S1', params: { sensitivity_threshold: 7, letter: 3 } },
  { addr: 4, model: 'T1' },
  { addr: 6, model: 'Q', fw: '5.5' },
];

function need(name: string): string {
  const v = process.env[name];
  if (!v) throw new Error(`${name} must be set (see web/README.md)`);
  return v;
}

function waitForLine(p: ChildProcess, word: string, ms: number): Promise<void> {
  return new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`no "${word}" within ${ms} ms`)), ms);
    p.stdout?.on('data', (b: Buffer) => {
      if (b.toString().includes(word)) {
        clearTimeout(timer);
        ok();
      }
    });
    p.on('exit', (code) => fail(new Error(`exited with ${code} before "${word}"`)));
  });
}

async function waitHealthy(svc: ChildProcess, ms: number) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (svc.exitCode !== null) throw new Error(`velmorapi exited with ${svc.exitCode}`);
    try {
      if ((await fetch(`${BASE}/health`)).status === 204) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error('service did not become healthy');
}

/** A database of its own, new for every run, so earlier runs leave nothing behind. */
function freshDatabase(dsn: string): string {
  const admin = `${dsn} dbname=postgres`;
  execFileSync('psql', [admin, '-qc', `DROP DATABASE IF EXISTS ${DATABASE} WITH (FORCE)`]);
  execFileSync('psql', [admin, '-qc', `CREATE DATABASE ${DATABASE}`]);
  return `${dsn} dbname=${DATABASE}`;
}

export interface Running {
  pids: number[];
  password: string;
  dir: string;
}

export async function start(): Promise<Running> {
  const bin = need('VELMOR_BIN');
  const sim = need('VELMORSIM_BIN');
  const dsn = freshDatabase(need('VELMOR_TEST_DSN'));
  const dir = mkdtempSync(join(tmpdir(), 'velmor-e2e-'));
  const password = randomBytes(12).toString('hex');

  // The service listens on the circle's ports ("tcp-client" circle) and
  // velmorsim connects to them, retrying until the circle is there.
  writeFileSync(
    join(dir, 'ring.json'),
    JSON.stringify({
      ports: SIM_PORTS.map((p) => ({ kind: 'tcp-client', addr: `${SIM_HOST}:${p}` })),
      control: `127.0.0.1:${SIM_CONTROL}`,
      web: `${SIM_HOST}:80`,
      latency: '2ms',
      devices: DEVICES,
    }),
  );
  const simProc = spawn(sim, ['--ring', join(dir, 'ring.json')], {
    stdio: ['ignore', 'pipe', openSync(join(dir, 'velmorsim.log'), 'w')],
  });
  await waitForLine(simProc, 'ready', 10_000);

  const web = resolve(process.env.VELMOR_WEB_STATIC ?? '../build/web/static');
  const docs = resolve(process.env.VELMOR_WEB_DOCS ?? '../build/web/swagger');
  writeFileSync(
    join(dir, 'velmorapi.toml'),
    `[log]\nlevel = "info"\n\n[api]\naddr = "${ADDR}"\nstatic_destination = "${web}"\nswagger_destination = "${docs}/"\n\n` +
      `[auth]\nsecret = "${randomBytes(32).toString('hex')}"\nadmin_password = "${password}"\n\n[db]\ndsn = "${dsn}"\ntimeout = "10s"\n`,
  );
  // Its log goes to a file: an unread pipe would fill and stall the service.
  const log = openSync(join(dir, 'velmorapi.log'), 'w');
  const svc = spawn(bin, ['-config', 'velmorapi'], { cwd: dir, stdio: ['ignore', log, log] });
  const running = { pids: [svc.pid!, simProc.pid!], password, dir };
  try {
    await waitHealthy(svc, 30_000);
  } catch (e) {
    stop(running);
    throw new Error(`${(e as Error).message}; see ${dir}/velmorapi.log`);
  }
  return running;
}

export function stop(r: { pids: number[] }) {
  for (const pid of r.pids) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      // already gone
    }
  }
}

/** One JSON line to velmorsim's control socket; resolves with its answer. */
export function simControl(cmd: object): Promise<{ ok: boolean; error?: string; device?: Record<string, unknown> }> {
  return new Promise((ok, fail) => {
    let got = '';
    const s = connect(SIM_CONTROL, '127.0.0.1', () => s.write(JSON.stringify(cmd) + '\n'));
    s.on('data', (b) => {
      got += b.toString();
      const nl = got.indexOf('\n');
      if (nl < 0) return;
      s.end();
      const ans = JSON.parse(got.slice(0, nl));
      if (ans.ok) ok(ans);
      else fail(new Error(`velmorsim: ${ans.error}`));
    });
    s.on('error', fail);
  });
}

export async function api<T>(token: string | null, method: string, path: string, body?: unknown): Promise<T> {
  const res = await fetch(`${BASE}/v1${path}`, {
    method,
    headers: { ...(token ? { Authorization: `Bearer ${token}` } : {}), ...(body ? { 'Content-Type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${await res.text()}`);
  const text = await res.text();
  return (text ? JSON.parse(text) : null) as T;
}

/** Stops the service of the run and starts it again on the same
 * configuration and database; the run's state names the new process, so the
 * teardown stops it. Resolves once it answers its health check. */
export async function restartService(): Promise<void> {
  const statePath = '/tmp/velmor-e2e-state.json';
  const state = JSON.parse(readFileSync(statePath, 'utf8')) as { pids: number[]; password: string; dir: string };
  const [old, ...others] = state.pids;
  process.kill(old, 'SIGTERM');
  for (const until = Date.now() + 30_000; ; ) {
    try {
      process.kill(old, 0);
    } catch {
      break; // gone
    }
    if (Date.now() > until) throw new Error(`velmorapi ${old} did not stop`);
    await new Promise((r) => setTimeout(r, 100));
  }
  const log = openSync(join(state.dir, 'velmorapi.log'), 'a');
  const svc = spawn(need('VELMOR_BIN'), ['-config', 'velmorapi'], { cwd: state.dir, stdio: ['ignore', log, log], detached: true });
  svc.unref();
  writeFileSync(statePath, JSON.stringify({ ...state, pids: [svc.pid!, ...others] }));
  await waitHealthy(svc, 30_000);
}

/** Runs SQL on the run's database (the service's own tables). */
export function sql(statement: string) {
  execFileSync('psql', [`${need('VELMOR_TEST_DSN')} dbname=${DATABASE}`, '-qc', statement]);
}
