import { defineConfig } from '@playwright/test';

// Drives Debian's chromium; no browser is downloaded.
export default defineConfig({
  testDir: './e2e',
  testMatch: '**/*.e2e.ts',
  globalSetup: './e2e/global-setup.ts',
  globalTeardown: './e2e/global-teardown.ts',
  workers: 1,
  timeout: 60_000,
  reporter: [['list']],
  use: {
    // scripts/e2e.sh picks the port.
    baseURL: `http://127.0.0.1:${process.env.VELMOR_E2E_PORT}`,
    viewport: { width: 1366, height: 768 },
    launchOptions: { executablePath: process.env.CHROMIUM_BIN ?? '/usr/bin/chromium' },
    trace: 'retain-on-failure',
  },
});
