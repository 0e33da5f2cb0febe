// Debian's Chromium as the page tests drive it: launched by a test file of its own, or once for
// a whole run by browser_server.mjs, whose endpoint the files then connect to.
import { createRequire } from 'node:module';
import path from 'node:path';
import { chromium } from 'playwright-core';

// The variable naming the run's shared browser (a Playwright server's WebSocket endpoint).
export const BROWSER_ENDPOINT = 'TARNWICK_UI_BROWSER';

// Every context the tests make is a browser window of its own, and each window of this
// Chromium loads the address bar's suggestion popup as a web page in a renderer of its own:
// as much work per test as the page under test. The tests never show the address bar.
const UNUSED_FEATURES = ['WebUIOmniboxPopup', 'WebUIOmniboxAimPopup'];

// Chromium reads only the last --disable-features, so ours carries Playwright's own list too.
function disabledFeatures() {
  const require = createRequire(import.meta.url);
  const root = path.dirname(require.resolve('playwright-core/package.json'));
  const { chromiumSwitches } = require(path.join(root, 'lib/server/chromium/chromiumSwitches.js'));
  const prefix = '--disable-features=';
  const theirs = chromiumSwitches(false, undefined, false).find((s) => s.startsWith(prefix));
  if (!theirs) throw new Error('playwright-core no longer passes --disable-features to Chromium');
  return prefix + [theirs.slice(prefix.length), ...UNUSED_FEATURES].join(',');
}

const CHROMIUM = {
  executablePath: '/usr/bin/chromium',
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run', disabledFeatures(),
    // The pages come from one loopback server and embed nothing of another site: a page's
    // renderer may be the one its blank start ran in instead of a second one per test.
    '--disable-site-isolation-trials',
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
