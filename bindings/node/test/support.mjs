// What the test files share: configurations carrying the test core's instructions, and the
// test core's record file.
import fs from 'node:fs';

export function config(behaviour = {}) {
  return JSON.stringify({
    inbounds: [{protocol: 'tun', settings: {name: 'tun_quor'}}],
    outbounds: [{protocol: 'freedom', tag: 'direct', settings: {quorTestCore: behaviour}}],
  });
}

let records = 0;
export function newRecord() {
  records += 1;
  return `C:\\node-record-${process.pid}-${records}.txt`;
}

export function recorded(path) {
  return fs.existsSync(path) ? fs.readFileSync(path, 'utf8').split(/\r?\n/).filter(Boolean) : [];
}

export function named(path, word) {
  return recorded(path).filter((line) => line.split(' ')[0] === word);
}

export async function waitFor(predicate, ms, step = 50) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await predicate()) return true;
    await new Promise((resolve) => setTimeout(resolve, step));
  }
  return predicate();
}

// The test core's "<size>:<FNV-1a 64>" of a file's bytes.
export function digest(bytes) {
  let h = 1469598103934665603n; // the test core's offset basis (tests/e2e/tunnel_client.py has the same)
  for (const b of bytes) h = ((h ^ BigInt(b)) * 0x100000001b3n) & 0xffffffffffffffffn;
  return `${bytes.length}:${h.toString(16).padStart(16, '0')}`;
}
