// Compiled (never run) by tsc in the tests: the declarations accept what the README shows and
// refuse what the package refuses. Each @ts-expect-error line must be an error, or tsc fails.
import { Client, QuorError, Result, Tunnel } from 'quorclient';

async function main(): Promise<number> {
  const client = new Client({ logger: (text, level) => console.log(level, text) });
  const where = await client.locateInstallation();
  const id: string = (await client.identify({ timeoutMs: 5000 })).line;
  const service = await client.queryService();
  if (service.state === 'running' && service.processId !== undefined) console.log(service.processId);
  try {
    const tunnel: Tunnel = await client.tunnelViaService({ config: '{}', geoip: where.installDir + '\\geoip.dat' });
    const status: 'R' = tunnel.status;
    const { endedBy } = await tunnel.ended;
    if (endedBy === 'worker') console.log(status);
    await tunnel.end('byte');
    await tunnel.close();
  } catch (error) {
    if (error instanceof QuorError && error.result === 'DENIED') return error.code;
  }
  const reply = await client.firewall(['advfirewall', 'show', 'allprofiles', 'firewallpolicy']);
  const k: 'K' | 'X' | 'E' = reply.reply;
  const state = await client.killSwitch();
  const blocking: boolean = state.blockingOutbound && state.markerSet;
  console.log(k, blocking, state.profiles.public, id, Result.DENIED);
  const run = await client.standalone({ config: Buffer.from('{}') });
  const code: number = await run.stop();
  await client.close();
  // @ts-expect-error: an end is 'close' or 'byte'
  await (null as unknown as Tunnel).end('now');
  // @ts-expect-error: config is required
  await client.tunnelViaService({ timeoutMs: 5 });
  // @ts-expect-error: tokens are strings
  await client.firewall([1, 2]);
  // @ts-expect-error: the result names are the library's
  if ((null as unknown as QuorError).result === 'REFUSED') return 1;
  return code;
}

main().then((code) => process.exit(code));
