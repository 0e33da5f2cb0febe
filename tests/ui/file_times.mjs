// A test reporter for run.sh: after the run, each page test file's time (its tests' times
// added up), slowest first, since all files share one ctest entry.
import path from 'node:path';

export default async function* fileTimes(source) {
  const files = new Map();
  for await (const event of source) {
    if ((event.type === 'test:pass' || event.type === 'test:fail') && event.data.nesting === 0 && event.data.file) {
      const name = path.basename(event.data.file);
      const entry = files.get(name) ?? { ms: 0, tests: 0, failed: 0 };
      entry.ms += event.data.details.duration_ms;
      entry.tests += 1;
      entry.failed += event.type === 'test:fail' ? 1 : 0;
      files.set(name, entry);
    }
  }
  const rows = [...files].sort((a, b) => b[1].ms - a[1].ms);
  yield 'page test files, slowest first (test time):\n';
  for (const [name, { ms, tests, failed }] of rows) {
    yield `${(ms / 1000).toFixed(1).padStart(8)} s  ${name} (${tests} tests${failed ? `, ${failed} failed` : ''})\n`;
  }
}
