'use strict';
// quorclient: promise-based bindings of quorclient.dll. Every call that can wait (a pipe, a
// process, the service manager, the registry) runs on koffi's worker threads, so the event loop
// never waits for the library; only the version and result texts are read on the calling thread.

const path = require('node:path');
const fs = require('node:fs');
const native = require('./native');

const {koffi} = native;

// QUOR_RESULT and QUOR_FAULT by number, without their prefixes.
const RESULTS = [
  'OK', 'TUNNEL_RUNNING', 'CONFIG_REFUSED', 'TUNNEL_FAILED', 'FILTERING_CONFLICT',
  'ADAPTER_FAILURE', 'WINTUN_MISSING', 'BUSY', 'DENIED', 'SERVICE_NOT_INSTALLED',
  'SERVICE_NOT_STARTABLE', 'SERVICE_NOT_RUNNING', 'TIMEOUT', 'PROTOCOL_ERROR',
  'CONNECTION_CLOSED', 'ELEVATION_CANCELLED', 'WORKER_EXITED', 'INVALID_ARGUMENT', 'FILE_ERROR',
  'SYSTEM_ERROR', 'INSTALLATION_INVALID',
];
const FAULTS = {
  0: 'NONE', 1: 'UNTRUSTED_PEER', 2: 'UNKNOWN_STATUS', 3: 'TRAILING_BYTES', 4: 'SHORT_REPLY',
  5: 'BAD_OUTPUT', 6: 'LENGTH_OVER_LIMIT', 16: 'NULL_ARGUMENT', 17: 'CONFIG_LENGTH',
  18: 'CONFIG_NUL', 19: 'GEO_LENGTH', 20: 'TOKEN_COUNT', 21: 'TOKEN_BYTE', 22: 'TEXT_LENGTH',
  23: 'PATH_TOO_LONG', 24: 'BAD_FLAGS', 25: 'WRONG_STATE', 26: 'NOT_WHITELISTED',
  27: 'GEO_SOURCE', 28: 'STRUCT_SIZE', 29: 'ZERO_TIMEOUT',
};
const Result = Object.freeze(Object.fromEntries(RESULTS.map((name, code) => [name, code])));
const SERVICE_STATES = {
  1: 'stopped', 2: 'start-pending', 3: 'stop-pending', 4: 'running', 5: 'continue-pending',
  6: 'pause-pending', 7: 'paused',
};
const LOG_LEVELS = ['info', 'warn', 'error'];

const CONNECT_START_SERVICE = 0x1;
const STANDALONE_SHARE_OUTPUT = 0x1;
const END_BY_CLOSE = 0;
const END_BY_BYTE = 1;
const INFINITE = 0xffffffff;

const statusLayout = native.layout(native.STATUS);

class QuorError extends Error {
  constructor(message, status, operation) {
    super(message);
    this.name = 'QuorError';
    this.operation = operation;
    this.code = status.result;
    this.result = RESULTS[status.result] ?? `UNKNOWN_${status.result}`;
    this.fault = FAULTS[status.fault] ?? `UNKNOWN_${status.fault}`;
    this.win32Error = status.win32_error;
    this.statusByte = status.status_byte ? String.fromCharCode(status.status_byte) : null;
    this.peerProcessId = status.peer_process_id || null;
    this.expectedProcessId = status.expected_process_id || null;
    this.workerExitCode = status.worker_exited ? status.worker_exit_code : null;
  }
}

function decodeStatus(buffer) {
  const at = statusLayout.at;
  return {
    result: buffer.readInt32LE(at('result')),
    fault: buffer.readInt32LE(at('fault')),
    win32_error: buffer.readUInt32LE(at('win32_error')),
    status_byte: buffer.readUInt8(at('status_byte')),
    peer_process_id: buffer.readUInt32LE(at('peer_process_id')),
    expected_process_id: buffer.readUInt32LE(at('expected_process_id')),
    worker_exit_code: buffer.readUInt32LE(at('worker_exit_code')),
    worker_exited: buffer.readInt32LE(at('worker_exited')),
  };
}

// The library's own words for a result, and what the status adds to them.
function describe(fns, status) {
  let text = fns.QuorResultText(status.result);
  const detail = [];
  if (status.fault) detail.push(`fault ${FAULTS[status.fault] ?? status.fault}`);
  if (status.win32_error) detail.push(`Win32 error ${status.win32_error}`);
  if (status.status_byte) detail.push(`status byte '${String.fromCharCode(status.status_byte)}'`);
  if (status.fault === 1 && status.peer_process_id) {
    detail.push(`pipe served by process ${status.peer_process_id}, not ${status.expected_process_id}`);
  }
  if (status.worker_exited) detail.push(`worker exit code ${status.worker_exit_code}`);
  if (detail.length) text += ` (${detail.join(', ')})`;
  return text;
}

function failure(fns, statusBuffer, what) {
  const status = decodeStatus(statusBuffer);
  return new QuorError(describe(fns, status), status, what);
}

// Runs fn.async(...args) on koffi's worker threads.
function later(fn, ...args) {
  return new Promise((resolve, reject) => {
    fn.async(...args, (error, value) => (error ? reject(error) : resolve(value)));
  });
}

function timeout(value, fallback, name) {
  if (value === undefined) return fallback;
  if (value === Infinity) return INFINITE;
  if (!Number.isInteger(value) || value < 1 || value >= INFINITE) {
    throw new RangeError(`${name} must be a whole number of milliseconds from 1, or Infinity`);
  }
  return value;
}

function configBytes(config) {
  if (typeof config === 'string') return Buffer.from(config, 'utf8');
  if (Buffer.isBuffer(config)) return config;
  if (config instanceof Uint8Array) return Buffer.from(config.buffer, config.byteOffset, config.byteLength);
  throw new TypeError('config must be a string or a Buffer');
}

function windowsPath(value, name) {
  if (value === undefined || value === null) return null;
  if (typeof value !== 'string' || !path.win32.isAbsolute(value) || /^[\\/](?![\\/])/.test(value)) {
    throw new TypeError(`${name} must be a full Windows path`);
  }
  return value;
}

// ---- Where the DLL comes from ---------------------------------------------------------------
// The one beside the running program (an Electron app's quor.exe and its resources), else the
// installed one: HKLM\SOFTWARE\QUOR InstallDir, or <Program Files>\QUOR when that is not set.
// Always a full path: a bare name would let the loader search the current directory and PATH.
function installedFolder() {
  let folder = native.readMachineString('SOFTWARE\\QUOR', 'InstallDir');
  if (folder !== null) folder = folder.replace(/\\+$/, '');
  if (!folder) {
    const programFiles = native.readMachineString('SOFTWARE\\Microsoft\\Windows\\CurrentVersion', 'ProgramFilesDir');
    if (!programFiles) return null;
    folder = path.win32.join(programFiles, 'QUOR');
  }
  // A local absolute folder, as the worker itself insists on; anything else is not looked in.
  return /^[A-Za-z]:\\/.test(folder) && !folder.split('\\').includes('..') ? folder : null;
}

function defaultDllPaths() {
  const candidates = [path.win32.join(path.win32.dirname(process.execPath), 'quorclient.dll')];
  const installed = installedFolder();
  if (installed) candidates.push(path.win32.join(installed, 'quorclient.dll'));
  return candidates;
}

function resolveDllPath(dllPath) {
  if (dllPath !== undefined) return windowsPath(dllPath, 'dllPath');
  const candidates = defaultDllPaths();
  const found = candidates.find((candidate) => fs.existsSync(candidate));
  if (!found) throw new Error(`quorclient.dll not found (looked at ${candidates.join(', ')})`);
  return found;
}

// ---- Handles ----------------------------------------------------------------------------------
// A native handle used by one library call at a time (the header's rule for tunnels and
// standalone runs): calls are chained, and the release runs after the last of them.
class Owned {
  constructor(pointer, release) {
    this.pointer = pointer;
    this.release = release;
    this.closed = false;
    this.chain = Promise.resolve();
    this.closing = null;
  }

  run(task) {
    if (this.closed) return Promise.reject(closedError());
    const next = this.chain.then(() => (this.pointer ? task(this.pointer) : Promise.reject(closedError())));
    this.chain = next.catch(() => {});
    return next;
  }

  close(before) {
    if (this.closing) return this.closing;
    this.closed = true;
    if (before) before();
    this.closing = this.chain.then(async () => {
      const pointer = this.pointer;
      this.pointer = null;
      if (pointer) await this.release(pointer);
    });
    return this.closing;
  }
}

function closedError() {
  const error = new Error('the handle is closed');
  error.code = 'ERR_QUOR_CLOSED';
  return error;
}

// A wrapper garbage-collected while its native handle is open gets the handle closed.
const unclosed = new FinalizationRegistry((core) => {
  core.close().catch(() => {});
});

class Tunnel {
  constructor(client, fns, pointer) {
    const core = new TunnelCore(client, fns, pointer);
    this._core = core;
    this.status = 'R';
    unclosed.register(this, core, core);
  }

  /** Resolves once the tunnel has ended: { endedBy: 'worker' | 'client' }. */
  get ended() {
    return this._core.ended(this);
  }

  /** Ends the tunnel: 'close' closes the pipe, 'byte' writes one byte and keeps the pipe. */
  async end(how = 'close') {
    if (how !== 'close' && how !== 'byte') throw new TypeError("how must be 'close' or 'byte'");
    return this._core.end(how === 'byte' ? END_BY_BYTE : END_BY_CLOSE);
  }

  /** Closes the pipe (ending a running tunnel) and releases the handle; idempotent. */
  close() {
    unclosed.unregister(this._core);
    return this._core.close();
  }

  get closed() {
    return this._core.owned.closed;
  }
}

class TunnelCore {
  constructor(client, fns, pointer) {
    this.client = client;
    this.fns = fns;
    this.owned = new Owned(pointer, async (p) => {
      // The waiter must have let go of the tunnel's event before the tunnel releases it.
      if (this.waiting) await this.waiting;
      fns.QuorTunnelClose(p);
      client.forget(this);
    });
    this.endedByClient = false;
    this.endedPromise = null;
    this.waiting = null;
    this.cancel = null;
    this.holder = null;
    client.adopt(this);
  }

  // The wait runs on a koffi worker thread in WaitForMultipleObjects on the tunnel's event
  // (signalled by the library once the worker let go) and an event of ours that close() sets;
  // nothing polls. It starts when someone first asks, and while it runs it holds the Tunnel
  // object, so a tunnel whose end is awaited is never collected (and closed) meanwhile.
  ended(holder) {
    if (this.endedPromise) return this.endedPromise;
    const fns = this.fns;
    const k = native.systemFunctions();
    if (this.owned.closed) {
      this.endedPromise = Promise.resolve({endedBy: 'client'});
      return this.endedPromise;
    }
    if (!fns.QuorTunnelWaitHandle) {
      this.endedPromise = Promise.reject(new Error(`${fns.path} has no QuorTunnelWaitHandle (library 1.1 or later needed)`));
      return this.endedPromise;
    }
    const out = [null];
    const result = fns.QuorTunnelWaitHandle(this.owned.pointer, out);
    if (result !== 0) {
      const status = Buffer.alloc(statusLayout.size);
      status.writeInt32LE(result, statusLayout.at('result'));
      this.endedPromise = Promise.reject(failure(fns, status, 'tunnel wait handle'));
      return this.endedPromise;
    }
    const cancel = k.CreateEventW(null, 1, 0, null);
    if (!cancel) {
      this.endedPromise = Promise.reject(new Error(`CreateEventW failed (${k.GetLastError()})`));
      return this.endedPromise;
    }
    this.cancel = cancel;
    this.holder = holder;
    const wait = later(k.WaitForMultipleObjects, 2, [out[0], cancel], 0, native.INFINITE);
    this.waiting = wait.then(() => {}, () => {}).then(() => {
      k.CloseHandle(cancel);
      this.cancel = null;
      this.holder = null;
    });
    this.endedPromise = wait.then((which) => {
      if (which === native.WAIT_OBJECT_0 + 1) return {endedBy: 'client'};
      if (which !== native.WAIT_OBJECT_0) throw new Error(`WaitForMultipleObjects failed (${which})`);
      const endedBy = this.endedByClient ? 'client' : 'worker';
      if (this.owned.closed) return {endedBy};
      // The library's judgement of how it ended: a worker that wrote after 'R' broke the protocol.
      return this.owned.run(async (pointer) => {
        const status = Buffer.alloc(statusLayout.size);
        const result = await later(fns.QuorTunnelWait, pointer, 0, status);
        if (result !== 0) throw failure(fns, status, 'tunnel');
        return {endedBy};
      }).catch((error) => {
        if (error.code === 'ERR_QUOR_CLOSED') return {endedBy: 'client'};
        throw error;
      });
    });
    // Asked for but perhaps awaited only after other awaits: not an unhandled rejection.
    this.endedPromise.catch(() => {});
    return this.endedPromise;
  }

  end(how) {
    if (this.owned.closed) return Promise.resolve();
    this.endedByClient = true;
    return this.owned.run(async (pointer) => {
      const status = Buffer.alloc(statusLayout.size);
      const result = await later(this.fns.QuorTunnelEnd, pointer, how, status);
      if (result !== 0) throw failure(this.fns, status, 'tunnel end');
    });
  }

  close() {
    return this.owned.close(() => {
      this.endedByClient = true;
      if (this.cancel) native.systemFunctions().SetEvent(this.cancel);
    });
  }
}

class Standalone {
  constructor(client, fns, pointer) {
    const core = new StandaloneCore(client, fns, pointer);
    this._core = core;
    unclosed.register(this, core, core);
  }

  /** Stops the worker with Ctrl+C and resolves with its exit code (0 after a clean stop). */
  async stop(options = {}) {
    return this._core.finish('QuorStandaloneStop', timeout(options.timeoutMs, 15000, 'timeoutMs'), 'standalone stop');
  }

  /** Resolves with the worker's exit code once it has exited. */
  async wait(options = {}) {
    return this._core.finish('QuorStandaloneWait', timeout(options.timeoutMs, INFINITE, 'timeoutMs'), 'standalone wait');
  }

  /** Releases the handle; a worker that still runs is ended. Idempotent. */
  close() {
    unclosed.unregister(this._core);
    return this._core.close();
  }
}

class StandaloneCore {
  constructor(client, fns, pointer) {
    this.fns = fns;
    this.owned = new Owned(pointer, async (p) => {
      fns.QuorStandaloneClose(p);
      client.forget(this);
    });
    client.adopt(this);
  }

  finish(name, ms, what) {
    return this.owned.run(async (pointer) => {
      const status = Buffer.alloc(statusLayout.size);
      const code = Buffer.alloc(4);
      const result = await later(this.fns[name], pointer, ms, code, status);
      if (result !== 0) throw failure(this.fns, status, what);
      return code.readUInt32LE(0);
    });
  }

  close() {
    return this.owned.close();
  }
}

// ---- The client ------------------------------------------------------------------------------
class Client {
  constructor(options = {}) {
    const {dllPath, logger} = options;
    if (logger !== undefined && typeof logger !== 'function') throw new TypeError('logger must be a function');
    this.dllPath = resolveDllPath(dllPath);
    this._fns = native.bind(this.dllPath);
    this._handles = new Set();
    this._pending = new Set();
    this._closing = null;
    this._logger = null;
    const fns = this._fns;
    if (logger) {
      // Called on the worker thread of the call that logs; koffi runs it on the event loop.
      this._logger = koffi.register((context, level, message) => {
        try {
          logger(message, LOG_LEVELS[level] ?? 'info');
        } catch {
          // A logger that throws must not break the library's call.
        }
      }, koffi.pointer(native.LOGGER));
    }
    const out = [null];
    const settings = {size: koffi.sizeof(native.SETTINGS), logger: this._logger, logger_context: null};
    const result = fns.QuorClientCreate(settings, out);
    if (result !== 0) {
      if (this._logger) koffi.unregister(this._logger);
      const status = Buffer.alloc(statusLayout.size);
      status.writeInt32LE(result, statusLayout.at('result'));
      throw failure(fns, status, 'client creation');
    }
    this._pointer = out[0];
  }

  /** The loaded library's version, { major, minor, patch, text }. */
  get version() {
    const major = [0];
    const minor = [0];
    const patch = [0];
    const text = this._fns.QuorClientVersion(major, minor, patch);
    return {major: major[0], minor: minor[0], patch: patch[0], text};
  }

  adopt(core) {
    this._handles.add(core);
  }

  forget(core) {
    this._handles.delete(core);
  }

  // Runs one library call on a worker thread, counted so close() can wait for it.
  _call(task) {
    if (this._closing) return Promise.reject(closedError());
    const job = Promise.resolve().then(() => task(this._pointer));
    const settled = job.then(() => {}, () => {});
    this._pending.add(settled);
    settled.then(() => this._pending.delete(settled));
    return job;
  }

  async _simple(name, args, what) {
    return this._call(async (client) => {
      const status = Buffer.alloc(statusLayout.size);
      const result = await later(this._fns[name], client, ...args, status);
      if (result !== 0) throw failure(this._fns, status, what);
      return result;
    });
  }

  async locateInstallation() {
    const {size, at} = native.layout(native.INSTALLATION);
    const buffer = Buffer.alloc(size);
    return this._simple('QuorLocateInstallation', [buffer], 'installation lookup').then(() => {
      const text = (field) => native.wideText(buffer, at(field), native.PATH_CAPACITY);
      return {
        installDir: text('install_folder'),
        clientPath: text('client_path'),
        productDir: text('product_folder'),
        resourcesDir: text('resources_folder'),
        workerPath: text('worker_path'),
        installDirFromRegistry: buffer.readInt32LE(at('install_folder_from_registry')) !== 0,
      };
    });
  }

  async identify(options = {}) {
    const ms = timeout(options.timeoutMs, 10000, 'timeoutMs');
    const worker = windowsPath(options.workerPath, 'workerPath');
    const line = Buffer.alloc(256);
    const exitCode = Buffer.alloc(4);
    return this._simple('QuorIdentify', [worker, ms, line, line.length, exitCode], 'identification').then(() => ({
      line: native.narrowText(line, 0, line.length),
      exitCode: exitCode.readUInt32LE(0),
    }));
  }

  async queryService() {
    return this._serviceInfo('QuorQueryService', [], 'service query');
  }

  async startService(options = {}) {
    return this._serviceInfo('QuorStartService', [timeout(options.timeoutMs, 30000, 'timeoutMs')], 'service start');
  }

  _serviceInfo(name, args, what) {
    const {size, at} = native.layout(native.SERVICE_INFO);
    const buffer = Buffer.alloc(size);
    return this._simple(name, [...args, buffer], what).then(() => {
      const state = buffer.readUInt32LE(at('state'));
      const processId = buffer.readUInt32LE(at('process_id'));
      const info = {state: SERVICE_STATES[state] ?? `state-${state}`};
      if (processId) info.processId = processId;
      return info;
    });
  }

  async tunnelViaService(options) {
    if (!options || options.config === undefined) throw new TypeError('config is required');
    const config = configBytes(options.config);
    const request = {
      config, config_length: config.length,
      geoip_path: windowsPath(options.geoip, 'geoip'), geoip_data: null, geoip_length: 0,
      geosite_path: windowsPath(options.geosite, 'geosite'), geosite_data: null, geosite_length: 0,
    };
    const ms = timeout(options.timeoutMs, 60000, 'timeoutMs');
    const flags = options.startService === false ? 0 : CONNECT_START_SERVICE;
    return this._call(async (client) => {
      const status = Buffer.alloc(statusLayout.size);
      const out = [null];
      const result = await later(this._fns.QuorTunnelViaService, client, request, flags, ms, out, status);
      if (result !== 1) throw failure(this._fns, status, 'tunnel through the service');
      return new Tunnel(this, this._fns, out[0]);
    });
  }

  async firewall(tokens, options = {}) {
    if (!Array.isArray(tokens) || !tokens.every((t) => typeof t === 'string')) {
      throw new TypeError('tokens must be an array of strings');
    }
    const ms = timeout(options.timeoutMs, 30000, 'timeoutMs');
    const flags = options.startService === false ? 0 : CONNECT_START_SERVICE;
    const {size, at} = native.layout(native.FIREWALL_REPLY);
    const reply = Buffer.alloc(size);
    return this._simple('QuorFirewallRequest', [tokens, tokens.length, flags, ms, reply], 'firewall request').then(() => {
      const length = Math.min(reply.readUInt32LE(at('output_length')), native.FIREWALL_MAX_OUTPUT);
      const output = Buffer.from(reply.subarray(at('output'), at('output') + length));
      return {
        reply: String.fromCharCode(reply.readUInt8(at('status'))),
        exitCode: reply.readUInt32LE(at('exit_code')),
        output: output.toString('utf8'),
        outputBytes: output,
      };
    });
  }

  async killSwitch(options = {}) {
    if (!this._fns.QuorQueryKillSwitch) {
      throw new Error(`${this.dllPath} has no QuorQueryKillSwitch (library 1.1 or later needed)`);
    }
    const ms = timeout(options.timeoutMs, 30000, 'timeoutMs');
    const {size, at} = native.layout(native.KILL_SWITCH);
    const state = Buffer.alloc(size);
    state.writeUInt32LE(size, at('size'));
    return this._simple('QuorQueryKillSwitch', [ms, state], 'kill-switch query').then(() => {
      const text = (field) => native.narrowText(state, at(field), native.POLICY_TEXT);
      return {
        blockingOutbound: state.readUInt32LE(at('blocking_outbound')) !== 0,
        markerSet: state.readUInt32LE(at('marker_set')) !== 0,
        profiles: {domain: text('domain_policy'), private: text('private_policy'), public: text('public_policy')},
      };
    });
  }

  async standalone(options) {
    if (!options || options.config === undefined) throw new TypeError('config is required');
    const config = configBytes(options.config);
    const worker = windowsPath(options.workerPath, 'workerPath');
    const ms = timeout(options.timeoutMs, 10000, 'timeoutMs');
    const flags = options.shareOutput ? STANDALONE_SHARE_OUTPUT : 0;
    return this._call(async (client) => {
      const status = Buffer.alloc(statusLayout.size);
      const out = [null];
      const result = await later(this._fns.QuorStandaloneStart, client, worker, config, config.length, flags, ms, out, status);
      // A started worker comes back even with an error (it has exited or will): release it.
      if (result !== 0) {
        if (out[0]) this._fns.QuorStandaloneClose(out[0]);
        throw failure(this._fns, status, 'standalone start');
      }
      return new Standalone(this, this._fns, out[0]);
    });
  }

  /** Closes every tunnel and standalone run made with this client, then the client. Idempotent. */
  close() {
    if (this._closing) return this._closing;
    this._closing = (async () => {
      await Promise.all([...this._pending]);
      await Promise.all([...this._handles].map((core) => core.close()));
      this._fns.QuorClientDestroy(this._pointer);
      this._pointer = null;
      if (this._logger) koffi.unregister(this._logger);
      this._logger = null;
    })();
    return this._closing;
  }
}

module.exports = {Client, QuorError, Tunnel, Standalone, Result, defaultDllPaths};
