// The one place that talks HTTP to the service: token, error bodies, uploads,
// downloads and the WebSocket addresses.

export interface ErrorBody {
  message: string;
  error_type: string;
  payload?: Record<string, unknown>;
}

/** A failed call. `message` is the service's own text when it sent one;
 * otherwise `key` names a page text for the bare status. */
export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly errorType = '',
    readonly key = '',
  ) {
    super(message);
  }
}

const TOKEN_KEY = 'velmor.token';
const EXPIRES_KEY = 'velmor.expires';
const ISSUED_KEY = 'velmor.issued';

export const token = {
  get: (): string | null => sessionStorage.getItem(TOKEN_KEY),
  expires: (): number => Number(new Date(sessionStorage.getItem(EXPIRES_KEY) ?? 0)),
  /** Browser time the token was received; 0 when unknown. */
  issued: (): number => Number(sessionStorage.getItem(ISSUED_KEY) ?? 0),
  set(text: string, expires: string) {
    sessionStorage.setItem(TOKEN_KEY, text);
    sessionStorage.setItem(EXPIRES_KEY, expires);
    sessionStorage.setItem(ISSUED_KEY, String(Date.now()));
  },
  clear() {
    sessionStorage.removeItem(TOKEN_KEY);
    sessionStorage.removeItem(EXPIRES_KEY);
    sessionStorage.removeItem(ISSUED_KEY);
  },
};

/** Called when the service refuses a token that has run out. */
let onExpired: () => void = () => {};
export function setExpiredHandler(fn: () => void) {
  onExpired = fn;
}

const statusKeys: Record<number, string> = {
  0: 'err.network',
  401: 'err.login',
  403: 'err.forbidden',
  404: 'err.notFound',
  405: 'err.notAllowed',
};

/** Turns an answer body into an ApiError: the error body's message, a short
 * plain-text body, or a page text for the status; never raw JSON. */
export function errorFrom(status: number, body: string): ApiError {
  const text = body.trim();
  if (text.startsWith('{')) {
    try {
      const e = JSON.parse(text) as Partial<ErrorBody>;
      if (typeof e.message === 'string' && e.message !== '')
        return new ApiError(status, e.message, e.error_type ?? '');
    } catch {
      // not JSON after all: fall through to the plain text
    }
  } else if (text !== '' && !text.startsWith('<')) {
    return new ApiError(status, text.length > 300 ? text.slice(0, 300) + '…' : text);
  }
  return new ApiError(status, '', '', statusKeys[status] ?? 'err.status');
}

function headers(extra: Record<string, string> = {}): Record<string, string> {
  const t = token.get();
  return t ? { ...extra, Authorization: `Bearer ${t}` } : extra;
}

async function check(res: Response): Promise<Response> {
  if (res.ok) return res;
  if (res.status === 403 && token.get() && token.expires() < Date.now()) onExpired();
  throw errorFrom(res.status, await res.text());
}

async function send(method: string, path: string, body?: unknown): Promise<Response> {
  let res: Response;
  try {
    res = await fetch(`/v1${path}`, {
      method,
      // The service wants exactly "application/json", without a charset.
      headers: headers(body === undefined ? {} : { 'Content-Type': 'application/json' }),
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    throw new ApiError(0, '', '', 'err.network');
  }
  return check(res);
}

/** JSON call; 204 and empty bodies give null. */
export async function call<T>(method: string, path: string, body?: unknown): Promise<T> {
  const res = await send(method, path, body);
  const text = await res.text();
  return (text === '' ? null : JSON.parse(text)) as T;
}

export const get = <T>(path: string) => call<T>('GET', path);

export function query(args: Record<string, string | number | boolean | undefined>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(args)) if (v !== undefined && v !== '') q.set(k, String(v));
  const s = q.toString();
  return s ? `?${s}` : '';
}

/** Fetches a download with the token and hands it to the browser as a file. */
export async function download(path: string, fallbackName: string): Promise<void> {
  const res = await send('GET', path);
  const disp = res.headers.get('Content-Disposition') ?? '';
  const name = /filename="?([^";]+)"?/.exec(disp)?.[1] ?? fallbackName;
  const url = URL.createObjectURL(await res.blob());
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

/** Posts one file as a multipart form, reporting bytes sent. */
export function upload(path: string, file: File, progress: (sent: number, total: number) => void): Promise<void> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', `/v1${path}`);
    for (const [k, v] of Object.entries(headers())) xhr.setRequestHeader(k, v);
    xhr.upload.onprogress = (e) => progress(e.loaded, e.total || file.size);
    xhr.onload = () => (xhr.status < 300 ? resolve() : reject(errorFrom(xhr.status, xhr.responseText)));
    xhr.onerror = () => reject(new ApiError(0, '', '', 'err.network'));
    const form = new FormData();
    form.append('file', file, file.name);
    xhr.send(form);
  });
}

/** Whether the service answers its health check within `ms`. */
export async function beat(ms: number): Promise<boolean> {
  try {
    const res = await fetch('/health', { cache: 'no-store', signal: AbortSignal.timeout(ms) });
    return res.ok;
  } catch {
    return false;
  }
}

/** The address of a stream; the token travels in the path. */
export function wsUrl(stream: 'events' | 'logs'): string | null {
  const t = token.get();
  if (!t) return null;
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  return `${scheme}://${location.host}/v1/ws/${stream}/${encodeURIComponent(t)}`;
}
