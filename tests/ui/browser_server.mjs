// The shared browser of a page test run: launches Chromium behind a Playwright server on
// loopback, prints its endpoint as one JSON line and serves until its standard input closes.
import { launchBrowserServer } from './browser.mjs';

const server = await launchBrowserServer();
process.stdout.write(JSON.stringify({ endpoint: server.wsEndpoint() }) + '\n');
process.stdin.resume();
process.stdin.on('end', async () => {
  await server.close();
  process.exit(0);
});
