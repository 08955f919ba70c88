import { readFileSync, rmSync } from 'node:fs';
import { stop } from './harness';
import { STATE } from './global-setup';

export default async function teardown() {
  try {
    stop(JSON.parse(readFileSync(STATE, 'utf8')));
  } finally {
    rmSync(STATE, { force: true });
  }
}
