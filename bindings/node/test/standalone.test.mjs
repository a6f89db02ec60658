// The standalone core run: started from memory, stopped with Ctrl+C through the worker's own
// console, and a worker the core ends by itself waited for.
import assert from 'node:assert/strict';
import test from 'node:test';
import {Client, QuorError} from 'quorclient';
import {config, newRecord, named, waitFor} from './support.mjs';

test('a standalone run is stopped and exits 0; closing it again changes nothing', {timeout: 60000}, async () => {
  const client = new Client();
  try {
    const record = newRecord();
    const run = await client.standalone({config: config({record})});
    assert.ok(await waitFor(() => named(record, 'XrayStart').length > 0, 20000), 'the core never started');
    assert.equal(await run.stop(), 0);
    assert.ok(named(record, 'XrayStop').length > 0);
    await run.close();
    await run.close();
    await assert.rejects(run.stop(), {code: 'ERR_QUOR_CLOSED'});
  } finally {
    await client.close();
  }
});

test('a standalone run whose core ends by itself is waited for (70); a missing worker is a QuorError', {timeout: 60000}, async () => {
  const client = new Client();
  try {
    const run = await client.standalone({config: Buffer.from(config({runMs: 300}))});
    assert.equal(await run.wait({timeoutMs: 30000}), 70);
    await run.close();
    await assert.rejects(client.standalone({config: config(), workerPath: 'C:\\Nowhere\\quor-worker.exe'}),
                         (error) => error instanceof QuorError && error.result === 'SYSTEM_ERROR' && error.win32Error !== 0);
  } finally {
    await client.close();
  }
});

test('closing the client ends the standalone runs it started', {timeout: 60000}, async () => {
  const client = new Client();
  const record = newRecord();
  await client.standalone({config: config({record})});
  assert.ok(await waitFor(() => named(record, 'XrayStart').length > 0, 20000));
  await client.close();
  // QuorStandaloneClose ends a worker that still runs: the core gets no stop, its process ends.
  assert.equal(named(record, 'XrayStop').length, 0);
});
