// Checks deliveries the way a receiver using the standardwebhooks package does.
// argv[2]: the receiver's secret (whsec_...); stdin: one JSON object a line,
// {"headers": {...}, "body": "..."}. Prints each verified payload as a line of
// JSON; exits 1 at the first delivery that does not verify.
import { Webhook } from "standardwebhooks";
import { createInterface } from "node:readline";

const hook = new Webhook(process.argv[2]);
for await (const line of createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  const { headers, body } = JSON.parse(line);
  try {
    console.log(JSON.stringify(hook.verify(body, headers)));
  } catch (e) {
    console.error(`not verified: ${e.message}`);
    process.exit(1);
  }
}
