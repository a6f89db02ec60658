// The Node side of bench/node_package.py: the same rounds as tests/fixtures/tunnel_rounds,
// through the package, timed with process.hrtime from just before tunnelViaService to its
// resolution with 'R'.
//   quor.exe tunnel_rounds.mjs CONFIG.json ROUNDS SETTLE_MS
import {readFileSync} from 'node:fs';
import {setTimeout as sleep} from 'node:timers/promises';
import {Client} from 'quorclient';

const [configPath, roundsArg, settleArg] = process.argv.slice(2);
const config = readFileSync(configPath);
const rounds = Number(roundsArg);
const settleMs = Number(settleArg);
const client = new Client();
for (let i = 1; i <= rounds; i += 1) {
  const before = process.hrtime.bigint();
  const tunnel = await client.tunnelViaService({config, startService: true, timeoutMs: 60000});
  const after = process.hrtime.bigint();
  console.log(`round ${i} us=${(Number(after - before) / 1000).toFixed(1)}`);
  await tunnel.end('close');
  await tunnel.ended;
  await tunnel.close();
  await sleep(settleMs);
}
await client.close();
