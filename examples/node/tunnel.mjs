// tunnel.mjs: the smallest complete Node client of the QuorTunnel service.
//
//   quor.exe tunnel.mjs CONFIG.json [HOLD_MS]
//
// Reads the core configuration from a file, asks the service for a tunnel (starting the service
// when it is not running), prints the outcome in words, holds the tunnel for HOLD_MS
// milliseconds (default 3000) unless it ends earlier, and ends it. Exits 0 when the tunnel ran.
//
// The service serves only the installed client (<InstallDir>\quor.exe): run by any other
// program (node.exe from its own folder, say) this is told "the service did not admit this
// program", which is the service working. An Electron app is that quor.exe, with the quorclient
// package among its resources and quorclient.dll beside it (bindings/node/README.md).
import {readFile} from 'node:fs/promises';
import {Client, QuorError} from 'quorclient';

const [configPath, holdArg] = process.argv.slice(2);
if (!configPath) {
  console.error('usage: tunnel.mjs CONFIG.json [HOLD_MS]');
  process.exit(2);
}
const holdMs = holdArg === undefined ? 3000 : Number(holdArg);

let config;
try {
  config = await readFile(configPath);
} catch (error) {
  console.error(`cannot read ${configPath}: ${error.message}`);
  process.exit(2);
}

const client = new Client({logger: (text, level) => console.error(`${level}: ${text}`)});
let ran = false;
try {
  const tunnel = await client.tunnelViaService({config, startService: true, timeoutMs: 60000});
  ran = true;
  console.log('result: the tunnel is running');
  let timer;
  const held = new Promise((resolve) => { timer = setTimeout(resolve, holdMs, null); });
  const ending = await Promise.race([tunnel.ended, held]);
  clearTimeout(timer);
  if (ending && ending.endedBy === 'worker') console.log('the tunnel ended by itself');
  await tunnel.end('close');
  await tunnel.close();
  console.log('tunnel ended');
} catch (error) {
  if (!(error instanceof QuorError)) throw error;
  // The library's words, and what a user may be told beside them.
  console.log(`result: ${error.message}`);
  if (error.fault === 'UNTRUSTED_PEER') {
    console.log(`the service pipe is served by process ${error.peerProcessId}, not by the service (${error.expectedProcessId})`);
  } else if (error.win32Error !== 0) {
    console.log(`windows error: ${error.win32Error}`);
  }
} finally {
  await client.close();
}
process.exitCode = ran ? 0 : 1;
