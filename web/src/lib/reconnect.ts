// A WebSocket that comes back by itself. The page must never sit on a dead
// stream without saying so: every state change is reported at once.

export interface SocketLike {
  onopen: ((ev: never) => void) | null;
  onmessage: ((ev: never) => void) | null;
  onclose: ((ev: never) => void) | null;
  onerror: ((ev: never) => void) | null;
  close(): void;
}

export type StreamState = 'connecting' | 'open' | 'lost' | 'stopped';

export interface ReconnectOptions {
  /** Address to open; null ends the attempts (no session). */
  url: () => string | null;
  open: (url: string) => SocketLike;
  onLine: (line: string) => void;
  /** `reconnected` is true on every open after the first one. */
  onState: (state: StreamState, info: { reconnected: boolean; retryIn: number }) => void;
  minDelay?: number;
  maxDelay?: number;
  random?: () => number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (id: unknown) => void;
}

/** Delay before attempt `n` (0-based): doubling from min to max, plus up to
 * 20 % jitter so that many pages do not return in step after a restart. */
export function backoff(n: number, min: number, max: number, random: () => number): number {
  const base = Math.min(max, min * 2 ** Math.min(n, 30));
  return Math.round(base * (1 + 0.2 * random()));
}

export class ReconnectingSocket {
  private socket: SocketLike | null = null;
  private timer: unknown = null;
  private failures = 0;
  private opened = false;
  private running = false;
  private readonly o: Required<ReconnectOptions>;

  constructor(opts: ReconnectOptions) {
    this.o = {
      minDelay: 500,
      maxDelay: 30_000,
      random: Math.random,
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
      ...opts,
    };
  }

  start() {
    if (this.running) return;
    this.running = true;
    this.connect();
  }

  stop() {
    this.running = false;
    if (this.timer !== null) this.o.clearTimer(this.timer);
    this.timer = null;
    this.drop();
    this.o.onState('stopped', { reconnected: false, retryIn: 0 });
  }

  private drop() {
    const s = this.socket;
    this.socket = null;
    if (!s) return;
    s.onopen = s.onmessage = s.onclose = s.onerror = null;
    s.close();
  }

  private connect() {
    this.timer = null;
    const url = this.o.url();
    if (url === null) {
      this.stop();
      return;
    }
    this.o.onState('connecting', { reconnected: this.opened, retryIn: 0 });
    const s = this.o.open(url);
    this.socket = s;
    s.onopen = () => {
      const reconnected = this.opened;
      this.opened = true;
      this.failures = 0;
      this.o.onState('open', { reconnected, retryIn: 0 });
    };
    s.onmessage = (ev: { data: unknown }) => {
      for (const line of String(ev.data).split('\n')) if (line.trim() !== '') this.o.onLine(line);
    };
    // error is always followed by close; one retry path is enough.
    s.onerror = null;
    s.onclose = () => this.lost();
  }

  private lost() {
    this.drop();
    if (!this.running) return;
    const wait = backoff(this.failures++, this.o.minDelay, this.o.maxDelay, this.o.random);
    this.o.onState('lost', { reconnected: false, retryIn: wait });
    this.timer = this.o.setTimer(() => this.connect(), wait);
  }
}
