// The live picture: the event stream, the alarm feed and the scheme, which is
// re-read on events and after every reconnect, and every few seconds only
// while a device waits for its first poll (one that finds it quiet publishes
// no event).
import { alarmNotice, alarms, alarmsSoon, clearAlarms, onAlarmsChange, reloadAlarms } from './alarms.svelte';
import { acknowledgedOnServer, holdsBack, isAlarmNotice, type AlarmNotice } from './alarms';
import { beat, get, query, wsUrl } from './api';
import { addLive, FEED_LIMIT, FEED_PAGE, mayHaveOlder, mergeHistory, oldestPending, olderEnd, seenKey, type FeedItem } from './feed';
import { remember, withUnpolled, type Known } from './known';
import { unpolled } from './states';
import { i18n } from './i18n.svelte';
import { ReconnectingSocket, type StreamState } from './reconnect';
import { alarmSound } from './sound';
import type { EventsAnswer, Scheme, VEvent } from './types';

const SEEN_KEY = 'velmor.seen';
const KNOWN_KEY = 'velmor.known';
const SEEN_LIMIT = 2000;

export const live = $state({
  stream: 'stopped' as StreamState,
  retryIn: 0,
  /** Browser time of the last thing heard from the service. */
  lastUpdate: 0,
  /** Two health checks in a row went unanswered: a frozen service or a
   * network that drops silently, which an open stream does not show. */
  silent: false,
  scheme: null as Scheme | null,
  schemeError: null as unknown,
  feed: [] as FeedItem[],
  /** Rows the feed keeps: grows by a page with each older page read. */
  feedLimit: FEED_LIMIT,
  /** The last page read came back full: older rows of the day may remain. */
  olderLeft: false,
  seen: JSON.parse(localStorage.getItem(SEEN_KEY) ?? '[]') as string[],
});

/** A new alarm blinks and sounds until it is seen in this browser or
 * acknowledged by any operator; a shelved point's rows do neither. */
export const isUnseenAlarm = (i: FeedItem) =>
  i.fresh &&
  (i.severity === 'alarm' || i.severity === 'tamper') &&
  !live.seen.includes(seenKey(i)) &&
  !holdsBack(alarms.shelves, i) &&
  !acknowledgedOnServer(alarms.list, alarms.time, i);

onAlarmsChange(() => alarmSound.update(live.feed.some(isUnseenAlarm)));

export function markSeen(items: FeedItem[]) {
  const add = items.map((i) => seenKey(i)).filter((k) => !live.seen.includes(k));
  if (!add.length) return;
  live.seen = [...live.seen, ...add].slice(-SEEN_LIMIT);
  localStorage.setItem(SEEN_KEY, JSON.stringify(live.seen));
  alarmSound.update(live.feed.some(isUnseenAlarm));
}

let known: Known = JSON.parse(localStorage.getItem(KNOWN_KEY) ?? '{}') as Known;

let schemeBusy = false;
let schemeAgain = false;
let schemeTimer: ReturnType<typeof setTimeout> | undefined;
let unpolledTimer: ReturnType<typeof setTimeout> | undefined;
const UNPOLLED_RECHECK_MS = 3000;

/** Reads the scheme again soon while an enabled device is not yet polled. */
function recheckWhileUnpolled(scheme: Scheme) {
  clearTimeout(unpolledTimer);
  const waits = Object.values(scheme.circles ?? {}).some((c) => Object.values(c.devices ?? {}).some((d) => d.enabled && unpolled(d)));
  if (waits) unpolledTimer = setTimeout(reloadScheme, UNPOLLED_RECHECK_MS);
}

export async function reloadScheme(): Promise<void> {
  if (schemeBusy) {
    schemeAgain = true;
    return;
  }
  schemeBusy = true;
  try {
    do {
      schemeAgain = false;
      const fresh = await get<Scheme>('/scheme?short=1');
      known = remember(known, fresh);
      localStorage.setItem(KNOWN_KEY, JSON.stringify(known));
      live.scheme = withUnpolled(fresh, known);
      recheckWhileUnpolled(live.scheme);
      live.schemeError = null;
      live.lastUpdate = Date.now();
    } while (schemeAgain);
  } catch (e) {
    live.schemeError = e;
  } finally {
    schemeBusy = false;
  }
}

/** Bursts of events (a cut ring) cost one read. */
function schemeSoon() {
  clearTimeout(schemeTimer);
  schemeTimer = setTimeout(reloadScheme, 150);
}

/** Reads at most `limit` of the newest stored rows from `begin` (to `end`)
 * into the feed; the count read. */
async function history(begin: Date, fresh: boolean, limit: number, end?: string): Promise<number> {
  const q = query({ begin: begin.toISOString(), end, limit: String(limit), lang: i18n.lang });
  const ans = await get<EventsAnswer>(`/events${q}`);
  const rows = ans.events ?? [];
  live.feed = mergeHistory(live.feed, rows, fresh, live.feedLimit);
  return rows.length;
}

const dayAgo = () => new Date(Date.now() - 86_400_000);

/** Fills the feed with the first page of the last day in the chosen language. */
export async function loadFeed(): Promise<void> {
  live.feed = [];
  live.feedLimit = FEED_LIMIT;
  live.olderLeft = mayHaveOlder(await history(dayAgo(), false, FEED_PAGE));
}

/** The page of the day's rows before the oldest shown. */
export async function loadOlder(): Promise<void> {
  const end = olderEnd(live.feed);
  if (!end) return;
  live.feedLimit = Math.max(live.feedLimit, live.feed.length + FEED_PAGE);
  live.olderLeft = mayHaveOlder(await history(dayAgo(), false, FEED_PAGE + 1, end), FEED_PAGE + 1);
}

let translateTimer: ReturnType<typeof setTimeout> | undefined;

/** Live events come untranslated; their stored rows carry the service's
 * translation and replace them shortly after. */
function translateSoon() {
  clearTimeout(translateTimer);
  translateTimer = setTimeout(() => {
    const since = oldestPending(live.feed);
    if (since) history(new Date(new Date(since).getTime() - 1000), false, FEED_LIMIT).catch(() => {});
  }, 300);
}

function onLine(line: string) {
  let ev: VEvent;
  try {
    ev = JSON.parse(line) as VEvent;
  } catch {
    return;
  }
  live.lastUpdate = Date.now();
  // Actions on alarms share the stream; they are no events of the feed.
  if (isAlarmNotice(ev)) return alarmNotice(ev as unknown as AlarmNotice);
  alarmsSoon();
  const next = addLive(live.feed, ev, i18n.lang === 'en', live.feedLimit);
  // A shelved point's alarm does not lift an earlier silence either.
  const added = next.find((i) => i.ev === ev);
  live.feed = next;
  if (added && isUnseenAlarm(added)) alarmSound.newAlarm();
  if (i18n.lang !== 'en') translateSoon();
  alarmSound.update(live.feed.some(isUnseenAlarm));
  schemeSoon();
}

let lostAt = 0;

const socket = new ReconnectingSocket({
  url: () => wsUrl('events'),
  open: (url) => new WebSocket(url),
  onLine,
  onState(state, info) {
    live.stream = state;
    live.retryIn = info.retryIn;
    if (state === 'lost' && !lostAt) lostAt = Date.now();
    if (state !== 'open') return;
    live.lastUpdate = Date.now();
    reloadScheme();
    reloadAlarms();
    // What happened while the stream was down comes from the history.
    if (info.reconnected && lostAt) history(new Date(lostAt - 5000), true, FEED_LIMIT).catch(() => {});
    lostAt = 0;
  },
});

const BEAT_MS = 5000;
let missedBeats = 0;
let beatTimer: ReturnType<typeof setInterval> | undefined;

async function heartbeat() {
  if (await beat(BEAT_MS - 1000)) {
    missedBeats = 0;
    live.lastUpdate = Date.now();
  } else {
    missedBeats++;
  }
  live.silent = missedBeats >= 2;
}

export function startLive() {
  socket.start();
  loadFeed().catch(() => {});
  beatTimer = setInterval(heartbeat, BEAT_MS);
}

export function stopLive() {
  socket.stop();
  clearInterval(beatTimer);
  clearTimeout(unpolledTimer);
  missedBeats = 0;
  live.silent = false;
  clearAlarms();
  alarmSound.update(false);
  live.scheme = null;
  live.feed = [];
}
