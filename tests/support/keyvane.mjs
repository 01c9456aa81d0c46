// Starting the real keyvane binary from the Node tests: the server binds a
// free port itself (PORT=0) and writes it to PORT_FILE, where boundPort()
// reads it. No port is picked here and handed over, which another process
// could take in between. A KEYVANE_URL written with port 0 takes the bound
// port in the server.
import { existsSync, readFileSync } from 'node:fs';

// The port that `proc`, started with PORT=0 and PORT_FILE=`file`, listens on.
export async function boundPort(file, proc, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null) throw new Error(`keyvane exited with ${proc.exitCode} before it listened`);
    const text = existsSync(file) ? readFileSync(file, 'utf8').trim() : '';
    if (text) return Number(text);
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error('keyvane did not report its port in time');
}
