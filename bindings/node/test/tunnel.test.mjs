// A tunnel through the service from the installed client (this Node, as quor.exe): its end
// awaited, the event loop free meanwhile; refusals as QuorErrors; idempotent closing.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import {once} from 'node:events';
import {fileURLToPath} from 'node:url';
import test from 'node:test';
import {Client, QuorError} from 'quorclient';
import {config, digest, newRecord, named, waitFor} from './support.mjs';

test('the library is loaded by full path only', () => {
  assert.throws(() => new Client({dllPath: 'quorclient.dll'}), TypeError);
  assert.throws(() => new Client({dllPath: '\\quorclient.dll'}), TypeError);
  assert.throws(() => new Client({dllPath: 'C:\\Nowhere\\quorclient.dll'}), /not found at C:\\Nowhere/);
  const client = new Client({dllPath: 'C:\\NodeClient\\quorclient.dll'});
  assert.deepEqual([client.version.major, client.version.minor], [1, 1]);
  return client.close();
});

test('the installation, the worker and the service as the library reports them', {timeout: 60000}, async () => {
  const client = new Client();
  try {
    const where = await client.locateInstallation();
    assert.equal(where.installDir, 'C:\\NodeClient');
    assert.equal(where.clientPath, 'C:\\NodeClient\\quor.exe');
    assert.equal(where.clientPath.toLowerCase(), process.execPath.toLowerCase());
    assert.equal(where.workerPath, 'C:\\Program Files\\QUOR\\app\\resources\\bin\\quor-worker.exe');
    assert.equal(where.installDirFromRegistry, true);
    const id = await client.identify({timeoutMs: 30000});
    assert.match(id.line, /^QUOR-WORKER\/1 \S/);
    assert.equal(id.exitCode, 0);
    const service = await client.queryService();
    assert.equal(service.state, 'running');
    assert.ok(service.processId > 0);
  } finally {
    await client.close();
  }
});

test('a tunnel runs until the worker ends it, and the event loop keeps running meanwhile', {timeout: 60000}, async () => {
  const client = new Client();
  const record = newRecord();
  const tunnel = await client.tunnelViaService({config: config({record, observe: true, runMs: 1500})});
  try {
    assert.equal(tunnel.status, 'R');
    assert.ok(named(record, 'XrayStart').length > 0);
    let ticks = 0;
    const timer = setInterval(() => { ticks += 1; }, 50);
    const started = Date.now();
    const ending = await tunnel.ended;
    clearInterval(timer);
    assert.deepEqual(ending, {endedBy: 'worker'});
    // A blocked loop would have run the timer at most once by the time the wait returned.
    const expected = Math.floor((Date.now() - started) / 50);
    assert.ok(ticks >= Math.max(5, expected / 2), `${ticks} ticks in ${Date.now() - started} ms`);
    assert.ok(await waitFor(() => named(record, 'XrayStop').length > 0, 10000));
  } finally {
    await tunnel.close();
    await client.close();
  }
});

test('a tunnel ended by the client: ended resolves, ending and closing again change nothing', {timeout: 60000}, async () => {
  const client = new Client();
  for (const how of ['close', 'byte']) {
    const record = newRecord();
    const tunnel = await client.tunnelViaService({config: config({record, observe: true}), startService: false});
    const ended = tunnel.ended;
    await tunnel.end(how);
    assert.deepEqual(await ended, {endedBy: 'client'}, how);
    assert.ok(await waitFor(() => named(record, 'XrayStop').length > 0, 10000), how);
    await tunnel.end(how);
    await Promise.all([tunnel.close(), tunnel.close()]);
    await tunnel.end(how);
    assert.equal(tunnel.closed, true);
  }
  await client.close();
  await client.close();
  await assert.rejects(client.queryService(), {code: 'ERR_QUOR_CLOSED'});
});

test('a configuration of megabytes goes out whole', {timeout: 60000}, async () => {
  const client = new Client();
  try {
    const record = newRecord();
    // Trailing whitespace is allowed after the document. 8 MiB is far past the 128 KiB koffi
    // keeps for an asynchronous call's arguments: the Buffer is passed by its address.
    const config8 = Buffer.concat([Buffer.from(config({record, observe: true})), Buffer.alloc(8 << 20, 0x20)]);
    const tunnel = await client.tunnelViaService({config: config8});
    assert.ok(named(record, 'XrayStart').length > 0);
    await tunnel.close();
  } finally {
    await client.close();
  }
});

test('geo files given by path are the ones the core gets', {timeout: 60000}, async () => {
  const client = new Client();
  try {
    const record = newRecord();
    const geoip = Buffer.from('geoip from the node test\n'.repeat(100));
    const geosite = Buffer.from('geosite from the node test\n'.repeat(50));
    fs.writeFileSync('C:\\node-geoip.dat', geoip);
    fs.writeFileSync('C:\\node-geosite.dat', geosite);
    const tunnel = await client.tunnelViaService({config: config({record, observe: true}),
                                                  geoip: 'C:\\node-geoip.dat', geosite: 'C:\\node-geosite.dat'});
    await tunnel.close();
    const [assets] = named(record, 'Assets');
    assert.match(assets ?? '', new RegExp(` geoip=${digest(geoip)} geosite=${digest(geosite)}( |$)`));
  } finally {
    await client.close();
  }
});

test('a configuration the worker refuses is a QuorError with its status byte, logged as an error', {timeout: 60000}, async () => {
  const logged = [];
  const client = new Client({logger: (text, level) => logged.push([level, text])});
  try {
    const refused = client.tunnelViaService({config: '{"inbounds":[{"protocol":"socks","port":1080}]}'});
    await assert.rejects(refused, (error) => {
      assert.ok(error instanceof QuorError);
      assert.equal(error.result, 'CONFIG_REFUSED');
      assert.equal(error.code, 2);
      assert.equal(error.statusByte, 'C');
      assert.equal(error.fault, 'NONE');
      assert.equal(error.operation, 'tunnel through the service');
      assert.equal(error.message, "the worker refused the configuration (status byte 'C')");
      return true;
    });
    // The library's logger is called on the worker thread of the call; koffi brings it here.
    assert.ok(logged.some(([level, text]) => level === 'error' && text.endsWith(': the worker refused the configuration')),
              JSON.stringify(logged));
    // Refused before anything is sent, in the library's words and fault.
    await assert.rejects(client.tunnelViaService({config: Buffer.from('{"a":1}\0')}), (error) => {
      assert.equal(error.result, 'INVALID_ARGUMENT');
      assert.equal(error.fault, 'CONFIG_NUL');
      return true;
    });
    await assert.rejects(client.tunnelViaService({config: config(), geoip: 'C:\\no such\\geoip.dat'}),
                         (error) => error.result === 'FILE_ERROR' && error.win32Error === 3);
  } finally {
    await client.close();
  }
});

test('a tunnel collected unclosed is closed, which ends it', {timeout: 60000}, async () => {
  const client = new Client();
  const record = newRecord();
  await (async () => {
    await client.tunnelViaService({config: config({record, observe: true})});
  })();
  assert.ok(named(record, 'XrayStart').length > 0);
  const stopped = await waitFor(() => {
    global.gc();
    return named(record, 'XrayStop').length > 0;
  }, 15000, 200);
  assert.ok(stopped, 'the core still runs');
  await client.close();
});

test('a program that exits with its tunnel open exits, and the tunnel ends with it', {timeout: 60000}, async () => {
  const record = newRecord();
  const child = spawn(process.execPath, [fileURLToPath(new URL('./leave_open.mjs', import.meta.url)), record],
                      {stdio: 'ignore'});
  const exited = once(child, 'exit');
  const timer = setTimeout(() => child.kill(), 30000);
  const [code] = await exited;
  clearTimeout(timer);
  assert.equal(code, 0, 'the child did not exit by itself');
  assert.ok(named(record, 'XrayStart').length > 0);
  assert.ok(await waitFor(() => named(record, 'XrayStop').length > 0, 10000), 'the core still runs');
});
