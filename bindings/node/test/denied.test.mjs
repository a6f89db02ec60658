// Run by Node from a folder other than the installation: the service does not admit it.
import assert from 'node:assert/strict';
import test from 'node:test';
import {Client, QuorError, defaultDllPaths} from 'quorclient';
import {config} from './support.mjs';

test('a program other than the installed client is denied, with the library reading the installed DLL', {timeout: 60000}, async () => {
  const client = new Client();
  try {
    // Nothing beside this node.exe: the installed DLL, found through InstallDir.
    assert.deepEqual(defaultDllPaths(), ['C:\\OtherNode\\quorclient.dll', 'C:\\NodeClient\\quorclient.dll']);
    assert.equal(client.dllPath, 'C:\\NodeClient\\quorclient.dll');
    await assert.rejects(client.tunnelViaService({config: config()}), (error) => {
      assert.ok(error instanceof QuorError);
      assert.equal(error.result, 'DENIED');
      assert.equal(error.statusByte, 'D');
      assert.equal(error.message, "the service did not admit this program (status byte 'D')");
      return true;
    });
  } finally {
    await client.close();
  }
});
