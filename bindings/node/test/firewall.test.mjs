// Kill-switch firewall requests from the installed client, and the kill switch's state read
// before and after a block the service set.
import assert from 'node:assert/strict';
import test from 'node:test';
import {Client, QuorError} from 'quorclient';

const SHOW = ['advfirewall', 'show', 'allprofiles', 'firewallpolicy'];
const BLOCK = ['advfirewall', 'set', 'allprofiles', 'firewallpolicy', 'blockinbound,blockoutbound'];
const ALLOW = ['advfirewall', 'set', 'allprofiles', 'firewallpolicy', 'blockinbound,allowoutbound'];
const ALLOW_TUN = ['advfirewall', 'firewall', 'add', 'rule', 'name=QuorKillSwitch_Allow_TUN', 'dir=out',
                   'action=allow', 'enable=yes', 'remoteip=198.18.0.0/15'];

test('a firewall request runs netsh and gives its exit code and output', {timeout: 60000}, async () => {
  const client = new Client();
  try {
    const shown = await client.firewall(SHOW);
    assert.equal(shown.reply, 'K');
    assert.equal(shown.exitCode, 0);
    assert.match(shown.output, /Domain Profile Settings:[\s\S]*Firewall Policy\s+BlockInbound,AllowOutbound/);
    assert.deepEqual(shown.outputBytes, Buffer.from(shown.output));
    // Outside the whitelist: refused by the library before anything is sent.
    await assert.rejects(client.firewall(['advfirewall', 'reset']), (error) => {
      assert.ok(error instanceof QuorError);
      assert.equal(error.result, 'INVALID_ARGUMENT');
      assert.equal(error.fault, 'NOT_WHITELISTED');
      return true;
    });
  } finally {
    await client.close();
  }
});

test('the kill switch before a block, with it, and after it is lifted', {timeout: 60000}, async () => {
  const client = new Client();
  try {
    const allowing = {
      blockingOutbound: false,
      markerSet: false,
      profiles: {domain: 'BlockInbound,AllowOutbound', private: 'BlockInbound,AllowOutbound', public: 'BlockInbound,AllowOutbound'},
    };
    assert.deepEqual(await client.killSwitch(), allowing);
    // A block needs an allow rule for the tunnel first; without one the service refuses it.
    assert.equal((await client.firewall(BLOCK)).reply, 'X');
    assert.equal((await client.firewall(ALLOW_TUN)).reply, 'K');
    const blocked = await client.firewall(BLOCK);
    assert.deepEqual([blocked.reply, blocked.exitCode], ['K', 0]);
    assert.deepEqual(await client.killSwitch(), {
      blockingOutbound: true,
      markerSet: true,
      profiles: {domain: 'BlockInbound,BlockOutbound', private: 'BlockInbound,BlockOutbound', public: 'BlockInbound,BlockOutbound'},
    });
    assert.equal((await client.firewall(ALLOW)).reply, 'K');
    assert.deepEqual(await client.killSwitch(), allowing);
    await assert.rejects(client.killSwitch({timeoutMs: 0}), RangeError);
  } finally {
    await client.close();
  }
});
