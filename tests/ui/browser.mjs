// Debian's Chromium as the page tests drive it: launched by a test file of its own, or once for
// a whole run by browser_server.mjs, whose endpoint the files then connect to.
import { chromium } from 'playwright-core';

// The variable naming the run's shared browser (a Playwright server's WebSocket endpoint).
export const BROWSER_ENDPOINT = 'TARNWICK_UI_BROWSER';

const CHROMIUM = {
  executablePath: '/usr/bin/chromium',
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run',
  ],
};

export function launchBrowser() {
  return chromium.launch(CHROMIUM);
}

// On loopback only (Playwright's default is every address); its endpoint's path is random, so
// only who is told the endpoint drives the browser.
export function launchBrowserServer() {
  return chromium.launchServer({ ...CHROMIUM, host: '127.0.0.1' });
}
