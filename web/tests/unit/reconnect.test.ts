import { describe, expect, it } from 'vitest';
import { backoff, ReconnectingSocket, type SocketLike, type StreamState } from '../../src/lib/reconnect';

class FakeSocket implements SocketLike {
  onopen: ((ev: never) => void) | null = null;
  onmessage: ((ev: never) => void) | null = null;
  onclose: ((ev: never) => void) | null = null;
  onerror: ((ev: never) => void) | null = null;
  closed = false;
  constructor(readonly url: string) {}
  close() {
    this.closed = true;
  }
  open() {
    (this.onopen as ((ev: unknown) => void) | null)?.({});
  }
  message(data: string) {
    (this.onmessage as ((ev: { data: unknown }) => void) | null)?.({ data });
  }
  drop() {
    (this.onclose as ((ev: unknown) => void) | null)?.({});
  }
}

function rig(url: () => string | null = () => 'ws://x/v1/ws/events/t') {
  const sockets: FakeSocket[] = [];
  const timers: { fn: () => void; ms: number }[] = [];
  const states: { state: StreamState; reconnected: boolean; retryIn: number }[] = [];
  const lines: string[] = [];
  const s = new ReconnectingSocket({
    url,
    open: (u) => {
      const f = new FakeSocket(u);
      sockets.push(f);
      return f;
    },
    onLine: (l) => lines.push(l),
    onState: (state, info) => states.push({ state, ...info }),
    minDelay: 100,
    maxDelay: 1000,
    random: () => 0,
    setTimer: (fn, ms) => timers.push({ fn, ms }),
    clearTimer: () => {},
  });
  const fire = () => timers.shift()!.fn();
  return { s, sockets, timers, states, lines, fire };
}

describe('ReconnectingSocket', () => {
  it('reports a loss at once, retries with growing delays and resets them after a success', () => {
    const r = rig();
    r.s.start();
    r.sockets[0].open();
    r.sockets[0].drop();
    expect(r.states.at(-1)).toMatchObject({ state: 'lost', retryIn: 100 });
    for (const delay of [200, 400, 800, 1000, 1000]) {
      r.fire();
      r.sockets.at(-1)!.drop();
      expect(r.states.at(-1)).toMatchObject({ state: 'lost', retryIn: delay });
    }
    r.fire();
    r.sockets.at(-1)!.open();
    expect(r.states.at(-1)).toMatchObject({ state: 'open', reconnected: true });
    r.sockets.at(-1)!.drop();
    expect(r.states.at(-1)!.retryIn).toBe(100);
  });

  it('tells the first open from later ones, so the page re-reads after a gap', () => {
    const r = rig();
    r.s.start();
    r.sockets[0].open();
    expect(r.states.filter((s) => s.state === 'open').map((s) => s.reconnected)).toEqual([false]);
    r.sockets[0].drop();
    r.fire();
    r.sockets[1].open();
    expect(r.states.filter((s) => s.state === 'open').map((s) => s.reconnected)).toEqual([false, true]);
  });

  it('splits messages into lines and skips blank ones', () => {
    const r = rig();
    r.s.start();
    r.sockets[0].open();
    r.sockets[0].message('{"a":1}\n');
    r.sockets[0].message('{"b":2}\n\n{"c":3}\n');
    expect(r.lines).toEqual(['{"a":1}', '{"b":2}', '{"c":3}']);
  });

  it('stop closes the socket and a late close of it schedules nothing', () => {
    const r = rig();
    r.s.start();
    r.sockets[0].open();
    const old = r.sockets[0];
    const onclose = old.onclose;
    r.s.stop();
    expect(old.closed).toBe(true);
    expect(r.states.at(-1)!.state).toBe('stopped');
    (onclose as ((ev: unknown) => void) | null)?.({});
    expect(r.timers).toHaveLength(0);
    expect(r.sockets).toHaveLength(1);
  });

  it('without a session it stops instead of connecting', () => {
    const r = rig(() => null);
    r.s.start();
    expect(r.sockets).toHaveLength(0);
    expect(r.states.at(-1)!.state).toBe('stopped');
  });
});

describe('backoff', () => {
  it('stays within max plus jitter for very many attempts', () => {
    expect(backoff(2000, 500, 30_000, () => 1)).toBe(36_000);
    expect(backoff(0, 500, 30_000, () => 0.5)).toBe(550);
  });
});
