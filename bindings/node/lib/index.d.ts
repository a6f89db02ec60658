// Type declarations of quorclient, the Node bindings of quorclient.dll.

/** A QUOR_RESULT name without its prefix. */
export type ResultName =
  | 'OK' | 'TUNNEL_RUNNING' | 'CONFIG_REFUSED' | 'TUNNEL_FAILED' | 'FILTERING_CONFLICT'
  | 'ADAPTER_FAILURE' | 'WINTUN_MISSING' | 'BUSY' | 'DENIED' | 'SERVICE_NOT_INSTALLED'
  | 'SERVICE_NOT_STARTABLE' | 'SERVICE_NOT_RUNNING' | 'TIMEOUT' | 'PROTOCOL_ERROR'
  | 'CONNECTION_CLOSED' | 'ELEVATION_CANCELLED' | 'WORKER_EXITED' | 'INVALID_ARGUMENT'
  | 'FILE_ERROR' | 'SYSTEM_ERROR' | 'INSTALLATION_INVALID';

/** A QUOR_FAULT name without its prefix. */
export type FaultName =
  | 'NONE' | 'UNTRUSTED_PEER' | 'UNKNOWN_STATUS' | 'TRAILING_BYTES' | 'SHORT_REPLY'
  | 'BAD_OUTPUT' | 'LENGTH_OVER_LIMIT' | 'NULL_ARGUMENT' | 'CONFIG_LENGTH' | 'CONFIG_NUL'
  | 'GEO_LENGTH' | 'TOKEN_COUNT' | 'TOKEN_BYTE' | 'TEXT_LENGTH' | 'PATH_TOO_LONG' | 'BAD_FLAGS'
  | 'WRONG_STATE' | 'NOT_WHITELISTED' | 'GEO_SOURCE' | 'STRUCT_SIZE' | 'ZERO_TIMEOUT';

/** The QUOR_RESULT numbers by name. */
export const Result: Readonly<Record<ResultName, number>>;

/** What the library answered when it did not do what was asked. */
export class QuorError extends Error {
  readonly name: 'QuorError';
  /** The message: the library's text for the result (QuorResultText), then in parentheses
   * what the status adds (fault, Win32 error, status byte, processes, worker exit code). */
  readonly message: string;
  /** What was being done: 'tunnel through the service', 'firewall request', ... */
  readonly operation: string;
  /** The result's name, e.g. 'DENIED', 'BUSY', 'CONFIG_REFUSED', 'TIMEOUT'. */
  readonly result: ResultName;
  /** The result's number (QUOR_RESULT). */
  readonly code: number;
  /** What exactly went wrong, for PROTOCOL_ERROR and INVALID_ARGUMENT; otherwise 'NONE'. */
  readonly fault: FaultName;
  /** The Win32 error behind the result, or 0. */
  readonly win32Error: number;
  /** The status or reply byte the worker or service sent ('C', 'D', ...), or null. */
  readonly statusByte: string | null;
  /** For UNTRUSTED_PEER: the process serving the pipe, and the one that had to. */
  readonly peerProcessId: number | null;
  readonly expectedProcessId: number | null;
  /** The worker's exit code, when the call saw it exit. */
  readonly workerExitCode: number | null;
}

export type Logger = (text: string, level: 'info' | 'warn' | 'error') => void;

export interface ClientOptions {
  /** The full path of quorclient.dll. Default: the one beside the running program, then the
   * installed one (HKLM\SOFTWARE\QUOR InstallDir). Never searched for by name. */
  dllPath?: string;
  /** Receives the library's log lines (never configuration text or firewall output). */
  logger?: Logger;
}

export interface Installation {
  installDir: string;
  /** installDir\quor.exe: the only program the service and the worker act for. */
  clientPath: string;
  productDir: string;
  resourcesDir: string;
  workerPath: string;
  installDirFromRegistry: boolean;
}

export interface Identity {
  /** "QUOR-WORKER/1 <core version>" */
  line: string;
  exitCode: number;
}

export type ServiceState =
  | 'stopped' | 'start-pending' | 'stop-pending' | 'running' | 'continue-pending'
  | 'pause-pending' | 'paused';

export interface ServiceInfo {
  state: ServiceState;
  /** The service's process while it runs. */
  processId?: number;
}

/** Milliseconds for the whole operation, from 1; Infinity waits for ever. */
export type Timeout = number;

export interface TunnelOptions {
  /** The core configuration: UTF-8 JSON, as text or bytes. */
  config: string | Uint8Array;
  /** Full paths of geo files to send instead of the installed ones. */
  geoip?: string;
  geosite?: string;
  /** Default 60000. */
  timeoutMs?: Timeout;
  /** Start the demand-start service when it is not running. Default true. */
  startService?: boolean;
}

export interface TunnelEnding {
  /** 'worker': it ended by itself; 'client': this program ended or closed it. */
  endedBy: 'worker' | 'client';
}

export class Tunnel {
  private constructor();
  /** Always 'R': a Tunnel exists only once the core runs. */
  readonly status: 'R';
  /** Resolves once the tunnel has ended; rejects with a QuorError when the worker broke the
   * protocol. Waiting keeps the Tunnel (and the event loop) alive. */
  readonly ended: Promise<TunnelEnding>;
  /** True once close() was called. */
  readonly closed: boolean;
  /** Ends the tunnel: 'close' (default) closes the pipe, 'byte' writes one byte and keeps the
   * pipe until close(). Ending an ended or closed tunnel does nothing. */
  end(how?: 'close' | 'byte'): Promise<void>;
  /** Closes the pipe, which ends a running tunnel, and releases the handle. Idempotent. */
  close(): Promise<void>;
}

export interface FirewallOptions {
  /** Default 30000. */
  timeoutMs?: Timeout;
  /** Default true. */
  startService?: boolean;
}

export interface FirewallReply {
  /** 'K' ran, 'X' refused by the service in the firewall's current state, 'E' running netsh failed. */
  reply: 'K' | 'X' | 'E';
  /** netsh's exit code ('K'). */
  exitCode: number;
  /** netsh's output ('K'), as UTF-8 text and as the bytes it wrote. */
  output: string;
  outputBytes: Buffer;
}

export interface KillSwitchState {
  /** Every profile blocks outbound traffic. */
  blockingOutbound: boolean;
  /** The service's marker says the block is its own. */
  markerSet: boolean;
  /** netsh's policy words per profile, e.g. 'BlockInbound,BlockOutbound'. */
  profiles: { domain: string; private: string; public: string };
}

export interface StandaloneOptions {
  config: string | Uint8Array;
  /** Full path of the worker; default the installed one. */
  workerPath?: string;
  /** Bounds the start and the writing of the configuration. Default 10000. */
  timeoutMs?: Timeout;
  /** The worker writes to this process's standard output and error. Default false. */
  shareOutput?: boolean;
}

export class Standalone {
  private constructor();
  /** Ctrl+C in the worker's console; resolves with its exit code (0 after a clean stop). Default 15000 ms. */
  stop(options?: { timeoutMs?: Timeout }): Promise<number>;
  /** Resolves with the worker's exit code once it has exited (70: the core ended by itself). */
  wait(options?: { timeoutMs?: Timeout }): Promise<number>;
  /** Releases the handle; a worker that still runs is ended. Idempotent. */
  close(): Promise<void>;
}

export interface LibraryVersion {
  major: number;
  minor: number;
  patch: number;
  text: string;
}

export class Client {
  constructor(options?: ClientOptions);
  /** The full path of the quorclient.dll loaded. */
  readonly dllPath: string;
  /** The loaded library's own version. */
  readonly version: LibraryVersion;
  locateInstallation(): Promise<Installation>;
  identify(options?: { timeoutMs?: Timeout; workerPath?: string }): Promise<Identity>;
  queryService(): Promise<ServiceInfo>;
  startService(options?: { timeoutMs?: Timeout }): Promise<ServiceInfo>;
  /** Resolves once the core runs ('R'); rejects with a QuorError for every other answer. */
  tunnelViaService(options: TunnelOptions): Promise<Tunnel>;
  /** One netsh "advfirewall" request through the service, one token each. */
  firewall(tokens: readonly string[], options?: FirewallOptions): Promise<FirewallReply>;
  killSwitch(options?: { timeoutMs?: Timeout }): Promise<KillSwitchState>;
  standalone(options: StandaloneOptions): Promise<Standalone>;
  /** Closes every tunnel and standalone run made with this client, then the client.
   * Idempotent; calls after it reject with code 'ERR_QUOR_CLOSED'. */
  close(): Promise<void>;
}

/** Where new Client() looks for quorclient.dll when no dllPath is given, in order. */
export function defaultDllPaths(): string[];
