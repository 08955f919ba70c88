// Who is logged in, what the caller's group may do, and keeping the session
// alive while the console is open.
import { ApiError, call, get, setExpiredHandler, token } from './api';
import { endsSoon, renewal } from './renewal';
import type { Group, User } from './types';

export const session = $state({
  loggedIn: token.get() !== null,
  user: null as User | null,
  group: null as Group | null,
  /** The token ran out or was refused: the live picture stays, under a banner. */
  expired: false,
  /** Renewal has failed and the token ends within minutes. */
  endsSoon: false,
});

export const can = {
  get read() {
    return session.group?.can_read ?? false;
  },
  get write() {
    return session.group?.can_write ?? false;
  },
  get configure() {
    return session.group?.can_configure ?? false;
  },
};

/** Reads the caller's user and group; the group decides what the page shows. */
export async function loadRights(): Promise<void> {
  const [user, group] = await Promise.all([get<User>('/users/token'), get<Group>('/groups/token')]);
  session.user = user;
  session.group = group;
}

type TokenAnswer = { token: string; expires: string };

export async function login(username: string, password: string): Promise<void> {
  const ans = await call<TokenAnswer>('POST', '/login', { username, password });
  token.set(ans.token, ans.expires);
  try {
    await loadRights();
  } catch (e) {
    token.clear();
    throw e;
  }
  session.expired = false;
  session.endsSoon = false;
  session.loggedIn = true;
}

export function logout() {
  token.clear();
  session.loggedIn = false;
  session.expired = false;
  session.endsSoon = false;
  session.user = null;
  session.group = null;
}

/** A console already showing the live picture keeps it; before that there
 * is nothing to keep and the login form comes back. */
function expire() {
  if (!session.group) return logout();
  session.expired = true;
  session.endsSoon = false;
}

setExpiredHandler(expire);

const CHECK_MS = 30_000;

async function renewIfDue(): Promise<void> {
  if (!token.get() || session.expired) return;
  switch (renewal(token.issued(), token.expires(), Date.now())) {
    case 'expired':
      return expire();
    case 'renew':
      try {
        const ans = await call<TokenAnswer>('POST', '/login/renew');
        token.set(ans.token, ans.expires);
      } catch (e) {
        // Refused: the user was disabled or removed. Otherwise the next check tries again.
        if (e instanceof ApiError && (e.status === 401 || e.status === 403)) return expire();
      }
  }
  session.endsSoon = endsSoon(token.expires(), Date.now());
}

/** Renews the token while the console is open; returns the stop. */
export function keepSession(): () => void {
  renewIfDue();
  const timer = setInterval(renewIfDue, CHECK_MS);
  const onVisible = () => document.visibilityState === 'visible' && renewIfDue();
  document.addEventListener('visibilitychange', onVisible);
  return () => {
    clearInterval(timer);
    document.removeEventListener('visibilitychange', onVisible);
  };
}
