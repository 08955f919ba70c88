// After a restore, an update or a restart the service goes away and comes
// back; the page waits for both, then reloads.

const up = async () => {
  try {
    return (await fetch('/health', { cache: 'no-store' })).status === 204;
  } catch {
    return false;
  }
};

export async function waitForRestart(onPhase: (phase: 'down' | 'up' | 'timeout') => void, limitMs = 300_000): Promise<void> {
  const until = Date.now() + limitMs;
  const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
  let wentDown = false;
  while (Date.now() < until) {
    await sleep(1000);
    const ok = await up();
    if (!ok && !wentDown) {
      wentDown = true;
      onPhase('down');
    }
    if (ok && wentDown) {
      onPhase('up');
      return;
    }
  }
  onPhase('timeout');
}
