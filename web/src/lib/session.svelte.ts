// Who is logged in and what the caller's group may do.
import { call, get, setExpiredHandler, token } from './api';
import type { Group, User } from './types';

export const session = $state({
  loggedIn: token.get() !== null,
  user: null as User | null,
  group: null as Group | null,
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

export async function login(username: string, password: string): Promise<void> {
  const ans = await call<{ token: string; expires: string }>('POST', '/login', { username, password });
  token.set(ans.token, ans.expires);
  try {
    await loadRights();
  } catch (e) {
    token.clear();
    throw e;
  }
  session.loggedIn = true;
}

export function logout() {
  token.clear();
  session.loggedIn = false;
  session.user = null;
  session.group = null;
}

setExpiredHandler(logout);
