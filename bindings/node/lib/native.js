'use strict';
// The FFI declarations of quorclient.dll (include/quorclient.h) and the few kernel32 and
// advapi32 functions the package needs, through koffi. Nothing here decides anything: index.js
// holds the behaviour.

const path = require('node:path');
const fs = require('node:fs');
const koffi = require('koffi');

// LoadLibraryExW flags: the DLL's own folder and System32, nothing else (not the current
// directory, not PATH), as docs/client.md asks of every program that loads the library.
const LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR = 0x100;
const LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800;
const HKEY_LOCAL_MACHINE = -0x7ffffffe; // (HKEY)(LONG)0x80000002, sign-extended on x64
const RRF_RT_REG_SZ = 0x2;
const ERROR_FILE_NOT_FOUND = 2;
const WAIT_OBJECT_0 = 0;
const INFINITE = 0xffffffff;
const SUPPORTED_MAJOR = 1;

// ---- Types --------------------------------------------------------------------------------
const HANDLE = koffi.pointer('QUOR_HANDLE', koffi.opaque());
const CLIENT = koffi.pointer('QUOR_CLIENT', koffi.opaque());
const TUNNEL = koffi.pointer('QUOR_TUNNEL', koffi.opaque());
const STANDALONE = koffi.pointer('QUOR_STANDALONE', koffi.opaque());

const STATUS = koffi.struct('QUOR_STATUS', {
  result: 'int32_t',
  fault: 'int32_t',
  win32_error: 'uint32_t',
  status_byte: 'uint8_t',
  peer_process_id: 'uint32_t',
  expected_process_id: 'uint32_t',
  worker_exit_code: 'uint32_t',
  worker_exited: 'int32_t',
});

const PATH_CAPACITY = 260;
const INSTALLATION = koffi.struct('QUOR_INSTALLATION', {
  install_folder: koffi.array('uint16_t', PATH_CAPACITY),
  client_path: koffi.array('uint16_t', PATH_CAPACITY),
  product_folder: koffi.array('uint16_t', PATH_CAPACITY),
  resources_folder: koffi.array('uint16_t', PATH_CAPACITY),
  worker_path: koffi.array('uint16_t', PATH_CAPACITY),
  install_folder_from_registry: 'int32_t',
});

const SERVICE_INFO = koffi.struct('QUOR_SERVICE_INFO', {state: 'uint32_t', process_id: 'uint32_t'});

const FIREWALL_MAX_OUTPUT = 4096;
const FIREWALL_REPLY = koffi.struct('QUOR_FIREWALL_REPLY', {
  status: 'uint8_t',
  exit_code: 'uint32_t',
  output_length: 'uint32_t',
  output: koffi.array('uint8_t', FIREWALL_MAX_OUTPUT),
});

const POLICY_TEXT = 64;
const KILL_SWITCH = koffi.struct('QUOR_KILL_SWITCH', {
  size: 'uint32_t',
  blocking_outbound: 'uint32_t',
  marker_set: 'uint32_t',
  domain_policy: koffi.array('uint8_t', POLICY_TEXT),
  private_policy: koffi.array('uint8_t', POLICY_TEXT),
  public_policy: koffi.array('uint8_t', POLICY_TEXT),
});

// Pointers are passed as void* to Buffers the caller owns for the call, or to objects koffi
// encodes into the call's own memory; a Buffer stays referenced by the pending call.
const TUNNEL_REQUEST = koffi.struct('QUOR_TUNNEL_REQUEST', {
  config: 'void *',
  config_length: 'size_t',
  geoip_path: 'const char16_t *',
  geoip_data: 'void *',
  geoip_length: 'size_t',
  geosite_path: 'const char16_t *',
  geosite_data: 'void *',
  geosite_length: 'size_t',
});

const LOGGER = koffi.proto('void __cdecl QUOR_LOGGER(void *context, int32_t level, const char *message)');
const SETTINGS = koffi.struct('QUOR_CLIENT_SETTINGS', {
  size: 'uint32_t',
  logger: koffi.pointer(LOGGER),
  logger_context: 'void *',
});

// ---- kernel32 and advapi32 ----------------------------------------------------------------
// kernel32 is mapped into every Windows process before any code runs, so naming it finds that
// module and searches nothing; advapi32 is then loaded from System32 by its full path.
let system = null;
function systemFunctions() {
  if (system) return system;
  const kernel32 = koffi.load('kernel32.dll');
  const k = {
    LoadLibraryExW: kernel32.func('void * __stdcall LoadLibraryExW(const char16_t *name, void *file, uint32_t flags)'),
    GetLastError: kernel32.func('uint32_t __stdcall GetLastError()'),
    GetSystemDirectoryW: kernel32.func('uint32_t __stdcall GetSystemDirectoryW(_Out_ uint8_t *buffer, uint32_t size)'),
    CreateEventW: kernel32.func('QUOR_HANDLE __stdcall CreateEventW(void *attributes, int32_t manual, int32_t initial, const char16_t *name)'),
    SetEvent: kernel32.func('int32_t __stdcall SetEvent(QUOR_HANDLE event)'),
    CloseHandle: kernel32.func('int32_t __stdcall CloseHandle(QUOR_HANDLE handle)'),
    WaitForMultipleObjects: kernel32.func('uint32_t __stdcall WaitForMultipleObjects(uint32_t count, QUOR_HANDLE *handles, int32_t all, uint32_t ms)'),
    QueryPerformanceCounter: kernel32.func('int32_t __stdcall QueryPerformanceCounter(_Out_ int64_t *count)'),
    QueryPerformanceFrequency: kernel32.func('int32_t __stdcall QueryPerformanceFrequency(_Out_ int64_t *frequency)'),
  };
  const buffer = Buffer.alloc(2 * PATH_CAPACITY);
  const length = k.GetSystemDirectoryW(buffer, PATH_CAPACITY);
  if (length === 0 || length >= PATH_CAPACITY) throw new Error(`GetSystemDirectoryW failed (${k.GetLastError()})`);
  const system32 = buffer.toString('utf16le', 0, 2 * length);
  const advapi32Path = path.win32.join(system32, 'advapi32.dll');
  if (!k.LoadLibraryExW(advapi32Path, null, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    throw new Error(`cannot load ${advapi32Path} (Win32 error ${k.GetLastError()})`);
  }
  const advapi32 = koffi.load(advapi32Path);
  k.RegGetValueW = advapi32.func('int32_t __stdcall RegGetValueW(intptr_t key, const char16_t *subkey, const char16_t *value, uint32_t flags, void *type, _Out_ uint8_t *data, _Inout_ uint32_t *size)');
  k.system32 = system32;
  system = k;
  return k;
}

// A REG_SZ value under HKLM, or null when it does not exist; an error for any other failure.
function readMachineString(subkey, value) {
  const k = systemFunctions();
  const data = Buffer.alloc(2 * 1024);
  const size = [data.length];
  const error = k.RegGetValueW(HKEY_LOCAL_MACHINE, subkey, value, RRF_RT_REG_SZ, null, data, size);
  if (error === ERROR_FILE_NOT_FOUND) return null;
  if (error !== 0) throw new Error(`cannot read HKLM\\${subkey} ${value} (Win32 error ${error})`);
  const text = data.toString('utf16le', 0, Math.max(0, size[0] - 2));
  const nul = text.indexOf('\0');
  return nul >= 0 ? text.slice(0, nul) : text;
}

// ---- quorclient.dll -----------------------------------------------------------------------
const libraries = new Map(); // full path (lower case) -> bound functions

function bind(dllPath) {
  const key = dllPath.toLowerCase();
  if (libraries.has(key)) return libraries.get(key);
  if (!fs.existsSync(dllPath)) throw new Error(`quorclient.dll not found at ${dllPath}`);
  const k = systemFunctions();
  // koffi.load calls LoadLibraryW, whose search for the DLL's own imports would include the
  // current directory and PATH. Loading it here first with the restricted search makes koffi's
  // LoadLibraryW of the same full path find the module already loaded, search nothing and only
  // add a reference. The module stays loaded for the life of the process: koffi's functions
  // point into it.
  if (!k.LoadLibraryExW(dllPath, null, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    throw new Error(`cannot load ${dllPath} (Win32 error ${k.GetLastError()})`);
  }
  const lib = koffi.load(dllPath);
  const f = (proto) => lib.func(proto);
  // Functions a library older than this package's header lacks are bound as null; the calls
  // that need them say so.
  const optional = (proto) => {
    try {
      return lib.func(proto);
    } catch {
      return null;
    }
  };
  const fns = {
    path: dllPath,
    QuorClientVersion: f('const char * __cdecl QuorClientVersion(_Out_ uint32_t *major, _Out_ uint32_t *minor, _Out_ uint32_t *patch)'),
    QuorResultText: f('const char * __cdecl QuorResultText(int32_t result)'),
    QuorClientCreate: f('int32_t __cdecl QuorClientCreate(const QUOR_CLIENT_SETTINGS *settings, _Out_ QUOR_CLIENT *client)'),
    QuorClientDestroy: f('void __cdecl QuorClientDestroy(QUOR_CLIENT client)'),
    QuorLocateInstallation: f('int32_t __cdecl QuorLocateInstallation(QUOR_CLIENT client, void *installation, void *status)'),
    QuorIdentify: f('int32_t __cdecl QuorIdentify(QUOR_CLIENT client, const char16_t *worker, uint32_t timeout, void *line, size_t capacity, void *exit_code, void *status)'),
    QuorQueryService: f('int32_t __cdecl QuorQueryService(QUOR_CLIENT client, void *info, void *status)'),
    QuorStartService: f('int32_t __cdecl QuorStartService(QUOR_CLIENT client, uint32_t timeout, void *info, void *status)'),
    QuorTunnelViaService: f('int32_t __cdecl QuorTunnelViaService(QUOR_CLIENT client, const QUOR_TUNNEL_REQUEST *request, uint32_t flags, uint32_t timeout, _Out_ QUOR_TUNNEL *tunnel, void *status)'),
    QuorTunnelWait: f('int32_t __cdecl QuorTunnelWait(QUOR_TUNNEL tunnel, uint32_t timeout, void *status)'),
    QuorTunnelEnd: f('int32_t __cdecl QuorTunnelEnd(QUOR_TUNNEL tunnel, int32_t how, void *status)'),
    QuorTunnelClose: f('void __cdecl QuorTunnelClose(QUOR_TUNNEL tunnel)'),
    QuorTunnelWaitHandle: optional('int32_t __cdecl QuorTunnelWaitHandle(QUOR_TUNNEL tunnel, _Out_ QUOR_HANDLE *handle)'),
    QuorFirewallRequest: f('int32_t __cdecl QuorFirewallRequest(QUOR_CLIENT client, const char **tokens, size_t count, uint32_t flags, uint32_t timeout, void *reply, void *status)'),
    QuorQueryKillSwitch: optional('int32_t __cdecl QuorQueryKillSwitch(QUOR_CLIENT client, uint32_t timeout, void *state, void *status)'),
    QuorStandaloneStart: f('int32_t __cdecl QuorStandaloneStart(QUOR_CLIENT client, const char16_t *worker, void *config, size_t length, uint32_t flags, uint32_t timeout, _Out_ QUOR_STANDALONE *standalone, void *status)'),
    QuorStandaloneWait: f('int32_t __cdecl QuorStandaloneWait(QUOR_STANDALONE standalone, uint32_t timeout, void *exit_code, void *status)'),
    QuorStandaloneStop: f('int32_t __cdecl QuorStandaloneStop(QUOR_STANDALONE standalone, uint32_t timeout, void *exit_code, void *status)'),
    QuorStandaloneClose: f('void __cdecl QuorStandaloneClose(QUOR_STANDALONE standalone)'),
  };
  // Another major version is another binary interface: nothing of it is called.
  const major = [0];
  fns.QuorClientVersion(major, null, null);
  if (major[0] !== SUPPORTED_MAJOR) {
    throw new Error(`${dllPath} is quorclient ${major[0]}.x; this package speaks ${SUPPORTED_MAJOR}.x`);
  }
  libraries.set(key, fns);
  return fns;
}

// ---- Buffers for the structures the library fills ------------------------------------------
function layout(type) {
  const size = koffi.sizeof(type);
  const at = (name) => koffi.offsetof(type, name);
  return {size, at};
}

function wideText(buffer, offset, units) {
  const text = buffer.toString('utf16le', offset, offset + 2 * units);
  const nul = text.indexOf('\0');
  return nul >= 0 ? text.slice(0, nul) : text;
}

function narrowText(buffer, offset, bytes) {
  const end = buffer.indexOf(0, offset);
  return buffer.toString('utf8', offset, end >= 0 && end < offset + bytes ? end : offset + bytes);
}

module.exports = {
  koffi,
  bind,
  systemFunctions,
  readMachineString,
  layout,
  wideText,
  narrowText,
  STATUS,
  INSTALLATION,
  SERVICE_INFO,
  FIREWALL_REPLY,
  KILL_SWITCH,
  SETTINGS,
  LOGGER,
  PATH_CAPACITY,
  POLICY_TEXT,
  FIREWALL_MAX_OUTPUT,
  WAIT_OBJECT_0,
  INFINITE,
};
