// velmar's version, read from its one home in the core (src/commands/system.hpp). The page's
// build and the browser tests' fake core import it; the package's build runs this file, which
// prints it.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const core = new URL('../src/commands/system.hpp', import.meta.url);

export function velmarVersion() {
  const found = [...readFileSync(core, 'utf8').matchAll(/kAppVersion = "([0-9]+\.[0-9]+\.[0-9]+)"/g)];
  if (found.length !== 1) throw new Error('no single version in src/commands/system.hpp');
  return found[0][1];
}

if (process.argv[1] === fileURLToPath(import.meta.url)) console.log(velmarVersion());
