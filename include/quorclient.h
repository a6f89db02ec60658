/*
 * quorclient.h: the client library of quor-worker.exe and its QuorTunnel service.
 *
 * One C API for every protocol a client program speaks with the worker: a tunnel through the
 * QuorTunnel service (no prompt), a tunnel by an elevated launch of the worker, the kill-switch
 * firewall requests, the standalone core run, identification, and locating the installation.
 * docs/client.md is the guide; this header is the contract.
 *
 * Conventions that hold for every function:
 *  - Handles (QUOR_CLIENT, QUOR_TUNNEL, QUOR_STANDALONE) are opaque. Each is released by its
 *    own Close/Destroy function, exactly once, when no other call on it runs.
 *  - Threads. A QUOR_CLIENT serves any number of threads at once and outlives every handle
 *    made with it: its service-manager handle (opened at the first call that needs it,
 *    reopened when it goes bad) is shared under a lock; a handle to the service itself is held
 *    only during a call, so that a running client never keeps an uninstall or upgrade from
 *    deleting and registering the service again. A QUOR_STANDALONE is used by one
 *    thread at a time. A QUOR_TUNNEL too, with one exception: QuorTunnelEnd may be called on
 *    another thread while one thread waits in QuorTunnelWait or on QuorTunnelWaitHandle's
 *    event (one QuorTunnelEnd at a time), and QuorTunnelWaitHandle from any thread. Each
 *    function's comment ends with its rule: "Thread: client" (any thread, the client shared),
 *    "Thread: handle" (one call on the handle at a time), "Thread: any" (no state shared).
 *  - Structs: QUOR_CLIENT_SETTINGS and QUOR_KILL_SWITCH carry their size and may grow in a
 *    later 1.x; every other struct (QUOR_STATUS, QUOR_INSTALLATION, QUOR_SERVICE_INFO,
 *    QUOR_TUNNEL_REQUEST, QUOR_FIREWALL_REPLY) is frozen for 1.x: what a later version adds
 *    comes through new functions, never as new fields.
 *  - Every operation returns a QUOR_RESULT. Where a QUOR_STATUS pointer is taken it may be
 *    NULL; when given, it is filled on every return (result, the Win32 error behind a system
 *    error, the byte received, the processes involved).
 *  - Timeouts are in milliseconds and bound the whole operation; QUOR_INFINITE waits forever.
 *    A timeout of 0 is refused (QUOR_INVALID_ARGUMENT, QUOR_FAULT_ZERO_TIMEOUT) by every call
 *    that would open, start or send something, before it does; the calls that only look
 *    (QuorTunnelReadStatus, QuorTunnelWait, QuorTunnelWorkerExitCode, QuorStandaloneWait) take
 *    it as a poll. Failures of the service manager that pass (RPC_S_SERVER_UNAVAILABLE,
 *    RPC_S_SERVER_TOO_BUSY, RPC_S_CALL_FAILED, ERROR_SERVICE_DATABASE_LOCKED, and
 *    ERROR_INVALID_HANDLE, which Wine gives for overlapping status queries of one process's
 *    threads) are tried again, with a pause doubling from 10 to 200 ms, until the deadline and
 *    for at most 5 s (1 s for the query after a connection was opened). Two system calls
 *    cannot be bounded by timeouts: ShellExecuteExW "runas" waits as long as the
 *    UAC prompt stays open (QuorElevatedLaunch, QuorTunnelElevated), and StartServiceW as long
 *    as the service manager takes to start the service process (QUOR_CONNECT_START_SERVICE,
 *    QuorStartService). The deadline is applied once each has returned.
 *  - Nothing is kept between calls outside the handles; the logger of a QUOR_CLIENT is called
 *    on the calling thread, during the call that logs (each call on a client or handle logs
 *    one line as it returns, except a refusal of a NULL argument, QuorTunnelWaitHandle and the
 *    Close/Destroy functions), and may be called by several threads at once.
 *  - Text on the wire is bytes (UTF-8); paths are UTF-16 (wchar_t, as the W functions of
 *    Windows take them).
 *  - Bad input from the caller (NULL, a size over a limit, a firewall token the protocol
 *    cannot carry, a file that cannot be read, unknown flags, a timeout of 0) is refused
 *    before anything is sent, and by the calls that connect before any connection is opened
 *    or worker started. (A connection closed before any byte is no request to the service,
 *    but one left open and silent for 2 s is a tunnel request, which replaces the caller's
 *    own running tunnel.)
 *  - The other end is checked before a configuration or firewall request is written: the
 *    service pipe must be served by the QuorTunnel service's own process, and an elevated
 *    worker's connection must come from the worker this library started. Anything else is
 *    QUOR_PROTOCOL_ERROR with fault QUOR_FAULT_UNTRUSTED_PEER, and nothing is sent.
 *
 * Two forms, the same functions:
 *  - quorclient.dll, for every other toolchain and language (MSVC, clang, C# and other FFIs).
 *    It exports exactly the functions below under their plain C names and imports KnownDLLs
 *    only (which Windows never looks for beside the program). Ship it beside the program, and
 *    link it through an import library or load it at run time (LoadLibraryExW with its full
 *    path and LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32, then
 *    GetProcAddress by name):
 *      MSVC:       cl app.c /I include build\windows\quorclient.lib
 *      mingw-w64:  x86_64-w64-mingw32-gcc app.c -I include build/windows/libquorclient.dll.a
 *  - libquorclient.a, the static archive, for one exe with nothing beside it. It holds C++
 *    code: link it with the mingw-w64 C++ driver, or add the C++ runtime to a C driver's line,
 *    and the system libraries kernel32, advapi32, shell32, ole32:
 *      x86_64-w64-mingw32-g++ -static app.o libquorclient.a -ladvapi32 -lshell32 -lole32
 *      x86_64-w64-mingw32-gcc -static app.o libquorclient.a -lstdc++ -ladvapi32 -lshell32
 *          -lole32
 *
 * Calling convention: every function, and the logger it calls back, is __cdecl (QUOR_CALL). On
 * x86-64 Windows has one calling convention, which __cdecl and __stdcall both name, and which
 * C#'s DllImport (CallingConvention.Winapi or Cdecl), Rust's extern "C" or "system", Go's
 * syscall, Python's ctypes (CDLL or WinDLL) and Node's FFI all use; spelling it out keeps a
 * compiler default such as MSVC's /Gv (vectorcall) from changing it. On Windows the header
 * needs only <stddef.h> and <stdint.h>, which a freestanding C compiler has.
 */
#ifndef QUORCLIENT_H
#define QUORCLIENT_H

#include <stddef.h> /* size_t; wchar_t in C */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The layout of every struct below is the one of the default x64 packing, whatever packing
 * the including program uses (/Zp1, -fpack-struct), and every enum is 32 bits wide, also under
 * -fshort-enums: each has a member at 0x7fffffff. */
#pragma pack(push, 8)

#if defined(_WIN32)
#define QUOR_CALL __cdecl
#else
#define QUOR_CALL
#endif

#define QUOR_INFINITE 0xFFFFFFFFu

/* A UTF-16 unit: wchar_t on Windows, where every path of this API is a wide string. (The
 * other definitions only let the library's logic be tested on other systems.) */
#if defined(_WIN32)
typedef wchar_t QUOR_WCHAR;
#elif defined(__cplusplus)
typedef char16_t QUOR_WCHAR;
#else
typedef uint16_t QUOR_WCHAR;
#endif

/* Path buffers in this API hold this many UTF-16 units, terminator included (MAX_PATH). */
#define QUOR_PATH_CAPACITY 260

/* Protocol limits, checked by the library before it sends anything. */
#define QUOR_MAX_CONFIG_LENGTH 67108864u   /* tunnel configuration, and the standalone frame */
#define QUOR_MAX_GEO_LENGTH 536870912u     /* geoip.dat or geosite.dat in a tunnel request */
#define QUOR_FIREWALL_MAX_TOKENS 16
#define QUOR_FIREWALL_MAX_TEXT 1024        /* tokens joined by one LF each */
#define QUOR_FIREWALL_MAX_OUTPUT 4096

typedef enum QUOR_RESULT {
  QUOR_OK = 0,                    /* the operation did what it says */
  /* Answers of the worker (status bytes) and of the service. */
  QUOR_TUNNEL_RUNNING = 1,        /* 'R': the core runs; hold the tunnel open */
  QUOR_CONFIG_REFUSED = 2,        /* 'C': the worker's configuration policy refused it */
  QUOR_TUNNEL_FAILED = 3,         /* 'E': the worker, or the service starting it, failed */
  QUOR_FILTERING_CONFLICT = 4,    /* 'W': the Windows Filtering Platform stayed in use */
  QUOR_ADAPTER_FAILURE = 5,       /* 'A': the Wintun adapter was not ready */
  QUOR_WINTUN_MISSING = 6,        /* 'L': the core could not load wintun.dll */
  QUOR_BUSY = 7,                  /* 'B': a tunnel runs for another client that still lives */
  QUOR_DENIED = 8,                /* 'D': the service did not admit this program */
  /* Outcomes found on this side. */
  QUOR_SERVICE_NOT_INSTALLED = 9, /* no QuorTunnel service (or no right to open it) */
  QUOR_SERVICE_NOT_STARTABLE = 10,/* starting it failed, or it stopped while starting */
  QUOR_SERVICE_NOT_RUNNING = 11,  /* it is stopped and the caller did not ask to start it */
  QUOR_TIMEOUT = 12,              /* the deadline passed (busy pipe, no status byte, ...) */
  QUOR_PROTOCOL_ERROR = 13,       /* the other end broke the protocol, or is not who it must
                                     be; see QUOR_STATUS.fault */
  QUOR_CONNECTION_CLOSED = 14,    /* the other end closed before it answered */
  QUOR_ELEVATION_CANCELLED = 15,  /* the user cancelled the UAC prompt (Win32 error 1223) */
  QUOR_WORKER_EXITED = 16,        /* the worker ended before it connected (exit code kept) */
  QUOR_INVALID_ARGUMENT = 17,     /* refused before anything was sent; see QUOR_STATUS.fault */
  QUOR_FILE_ERROR = 18,           /* a geo file could not be opened or read (Win32 error kept) */
  QUOR_SYSTEM_ERROR = 19,         /* a Windows call failed (Win32 error kept) */
  QUOR_INSTALLATION_INVALID = 20, /* the registry names an installation folder the worker
                                     refuses (not an absolute local folder path) */
  QUOR_RESULT_FORCE_32BIT = 0x7fffffff /* never returned: keeps the enum 32 bits wide */
} QUOR_RESULT;

/* What exactly went wrong, for QUOR_PROTOCOL_ERROR and QUOR_INVALID_ARGUMENT. */
typedef enum QUOR_FAULT {
  QUOR_FAULT_NONE = 0,
  QUOR_FAULT_UNTRUSTED_PEER = 1,  /* the pipe's other end is another process than expected:
                                     peer_process_id and expected_process_id tell which */
  QUOR_FAULT_UNKNOWN_STATUS = 2,  /* a status byte outside the protocol's table */
  QUOR_FAULT_TRAILING_BYTES = 3,  /* bytes after a complete one-byte or announced reply */
  QUOR_FAULT_SHORT_REPLY = 4,     /* the pipe closed inside a reply */
  QUOR_FAULT_BAD_OUTPUT = 5,      /* the worker's output is not what the mode prints */
  QUOR_FAULT_LENGTH_OVER_LIMIT = 6,/* a reply announces more than the protocol allows */
  QUOR_FAULT_NULL_ARGUMENT = 16,  /* a required pointer was NULL */
  QUOR_FAULT_CONFIG_LENGTH = 17,  /* configuration empty or over QUOR_MAX_CONFIG_LENGTH */
  QUOR_FAULT_CONFIG_NUL = 18,     /* the configuration contains a NUL byte */
  QUOR_FAULT_GEO_LENGTH = 19,     /* a geo payload over QUOR_MAX_GEO_LENGTH */
  QUOR_FAULT_TOKEN_COUNT = 20,    /* no firewall token, or more than QUOR_FIREWALL_MAX_TOKENS */
  QUOR_FAULT_TOKEN_BYTE = 21,     /* an empty token, or a byte outside 0x21..0x7E or '"' */
  QUOR_FAULT_TEXT_LENGTH = 22,    /* the joined tokens exceed QUOR_FIREWALL_MAX_TEXT */
  QUOR_FAULT_PATH_TOO_LONG = 23,  /* a composed path or command line does not fit */
  QUOR_FAULT_BAD_FLAGS = 24,      /* an unknown flag, or flags that exclude each other */
  QUOR_FAULT_WRONG_STATE = 25,    /* the handle is not in the state this call needs */
  QUOR_FAULT_NOT_WHITELISTED = 26,/* a firewall command outside the service's whitelist */
  QUOR_FAULT_GEO_SOURCE = 27,     /* a geo file given both as a path and as data */
  QUOR_FAULT_STRUCT_SIZE = 28,    /* a struct's size field is not one this library knows */
  QUOR_FAULT_ZERO_TIMEOUT = 29,   /* a timeout of 0 for a call that would open or start
                                     something */
  QUOR_FAULT_FORCE_32BIT = 0x7fffffff
} QUOR_FAULT;

typedef struct QUOR_STATUS {
  QUOR_RESULT result;          /* the same value the function returned */
  QUOR_FAULT fault;            /* QUOR_FAULT_NONE unless a fault is named */
  uint32_t win32_error;        /* the Win32 error behind the result, or 0 */
  uint8_t status_byte;         /* the status or reply byte received, or 0 when none came */
  uint32_t peer_process_id;    /* the pipe's other end, when it was asked */
  uint32_t expected_process_id;/* the process that end had to be */
  uint32_t worker_exit_code;   /* valid when worker_exited is nonzero */
  int worker_exited;           /* the worker's exit was seen by this call */
} QUOR_STATUS;

/* This header's version; QuorClientVersion gives the version of the library actually loaded. */
#define QUOR_VERSION_MAJOR 1
#define QUOR_VERSION_MINOR 1
#define QUOR_VERSION_PATCH 0

/* The library's version: its numbers into *major, *minor and *patch (each may be NULL), and as
 * text ("1.0.0") in the result: static, never NULL. Callable before anything else, so that a
 * program can tell which quorclient.dll it loaded. Thread: any. */
const char* QUOR_CALL QuorClientVersion(uint32_t* major, uint32_t* minor, uint32_t* patch);

/* A short English text for a result ("the tunnel is running", ...): static, never NULL.
 * Thread: any. */
const char* QUOR_CALL QuorResultText(QUOR_RESULT result);

/* ---- Client context --------------------------------------------------------------------- */

typedef enum QUOR_LOG_LEVEL {
  QUOR_LOG_INFO = 0,
  QUOR_LOG_WARN = 1,
  QUOR_LOG_ERROR = 2,
  QUOR_LOG_LEVEL_FORCE_32BIT = 0x7fffffff
} QUOR_LOG_LEVEL;

/* Receives one line of UTF-8 text, without a line break, valid only during the call. Never
 * given configuration text or firewall output. */
typedef void(QUOR_CALL* QUOR_LOGGER)(void* context, QUOR_LOG_LEVEL level, const char* message);

typedef struct QUOR_CLIENT_SETTINGS {
  uint32_t size;          /* sizeof(QUOR_CLIENT_SETTINGS) */
  QUOR_LOGGER logger;     /* may be NULL: nothing is logged */
  void* logger_context;   /* passed to the logger as it is */
} QUOR_CLIENT_SETTINGS;

typedef struct QUOR_CLIENT QUOR_CLIENT;

/* Creates a client context. settings may be NULL (no logger); its size field must be
 * sizeof(QUOR_CLIENT_SETTINGS) of a header this library knows: a later library also accepts
 * the sizes of earlier headers (this is the first), and a size larger than this header's is
 * QUOR_INVALID_ARGUMENT, since its fields would be dropped unseen. On QUOR_OK *client holds
 * the context; on any other result it is NULL. The call takes no status: why it failed
 * (client NULL, the size, memory) goes to the settings' logger as one QUOR_LOG_ERROR line,
 * whenever the settings' size reaches past logger_context. Thread: any. */
QUOR_RESULT QUOR_CALL QuorClientCreate(const QUOR_CLIENT_SETTINGS* settings, QUOR_CLIENT** client);

/* Releases the context. Handles made with it must be closed first. NULL is ignored.
 * Thread: handle (no call on the client or a handle made with it may run). */
void QUOR_CALL QuorClientDestroy(QUOR_CLIENT* client);

/* ---- The installation ------------------------------------------------------------------- */

typedef struct QUOR_INSTALLATION {
  QUOR_WCHAR install_folder[QUOR_PATH_CAPACITY];   /* HKLM\SOFTWARE\QUOR InstallDir, or the
                                                   product folder when that value is missing
                                                   or empty */
  QUOR_WCHAR client_path[QUOR_PATH_CAPACITY];      /* install_folder\quor.exe: the only program
                                                   the service and the worker act for */
  QUOR_WCHAR product_folder[QUOR_PATH_CAPACITY];   /* <Program Files>\QUOR */
  QUOR_WCHAR resources_folder[QUOR_PATH_CAPACITY]; /* product_folder\app\resources\bin */
  QUOR_WCHAR worker_path[QUOR_PATH_CAPACITY];      /* resources_folder\quor-worker.exe */
  int install_folder_from_registry;             /* nonzero: the registry value was used */
} QUOR_INSTALLATION;

/* Computes the installed layout the worker trusts, by the worker's own reading of the registry
 * value (trailing backslashes removed, the folder syntax rule applied). Nothing is checked on
 * disk: the caller learns where things must be. QUOR_SYSTEM_ERROR when Program Files cannot be
 * found or the registry value exists but cannot be read as a string (win32_error: 1630 for
 * another type, 234 when it is too long); QUOR_INSTALLATION_INVALID when the value names a
 * folder the worker refuses (install_folder then holds it, client_path is empty, the other
 * fields are filled); QUOR_INVALID_ARGUMENT (QUOR_FAULT_PATH_TOO_LONG) when a path does not
 * fit. Thread: client. */
QUOR_RESULT QUOR_CALL QuorLocateInstallation(QUOR_CLIENT* client, QUOR_INSTALLATION* installation,
                                             QUOR_STATUS* status);

/* ---- Identification --------------------------------------------------------------------- */

/* Runs "<worker> --identify" without a console window and waits up to timeout_ms for it.
 * worker_path NULL means the installed worker. On QUOR_OK the worker exited 0 and `line` holds
 * its one output line without the line break: "QUOR-WORKER/1 <core version>" (truncation is
 * QUOR_PROTOCOL_ERROR with QUOR_FAULT_BAD_OUTPUT, as is any other output; output longer than
 * line_capacity can hold is that at once, and the worker is ended). A nonzero exit
 * (69: the core library is missing or incompatible) is QUOR_TUNNEL_FAILED; *exit_code (may be
 * NULL) and status->worker_exit_code hold the exit code whenever the worker ended. The call
 * returns once the worker has exited and what it wrote is read, also while its console host
 * still holds the output pipe open. Thread: client. */
QUOR_RESULT QUOR_CALL QuorIdentify(QUOR_CLIENT* client, const QUOR_WCHAR* worker_path,
                                   uint32_t timeout_ms, char* line, size_t line_capacity,
                                   uint32_t* exit_code, QUOR_STATUS* status);

/* ---- The QuorTunnel service ------------------------------------------------------------- */

/* Service states as the service manager reports them (SERVICE_STOPPED ... SERVICE_PAUSED). */
#define QUOR_SERVICE_STOPPED 1u
#define QUOR_SERVICE_START_PENDING 2u
#define QUOR_SERVICE_STOP_PENDING 3u
#define QUOR_SERVICE_RUNNING 4u

typedef struct QUOR_SERVICE_INFO {
  uint32_t state;       /* QUOR_SERVICE_* */
  uint32_t process_id;  /* the service's process while it runs, else 0 */
} QUOR_SERVICE_INFO;

/* Asks the service manager for the QuorTunnel service's state and process id (the rights an
 * interactive user has: connect, query status). QUOR_SERVICE_NOT_INSTALLED when it cannot be
 * opened (win32_error 1060 when it does not exist, 5 when access is denied). Thread: client. */
QUOR_RESULT QUOR_CALL QuorQueryService(QUOR_CLIENT* client, QUOR_SERVICE_INFO* info,
                                       QUOR_STATUS* status);

/* Starts the demand-start service unless it runs, and waits up to timeout_ms for RUNNING.
 * QUOR_OK with *info (may be NULL) filled once it runs; QUOR_SERVICE_NOT_STARTABLE when the
 * start is refused or the service stops instead (win32_error kept); QUOR_TIMEOUT.
 * Thread: client. */
QUOR_RESULT QUOR_CALL QuorStartService(QUOR_CLIENT* client, uint32_t timeout_ms,
                                       QUOR_SERVICE_INFO* info, QUOR_STATUS* status);

/* ---- Tunnels ---------------------------------------------------------------------------- */

/* One tunnel request. The configuration comes from memory (1..QUOR_MAX_CONFIG_LENGTH bytes of
 * UTF-8 JSON, no NUL byte; the library does not keep or copy it beyond the call). Each geo
 * file comes from a path (streamed in 1 MiB pieces, never held whole; data must then be
 * NULL, else QUOR_INVALID_ARGUMENT with QUOR_FAULT_GEO_SOURCE), or from memory when the path
 * is NULL; a path NULL with length 0 lets the worker use the installed file. */
typedef struct QUOR_TUNNEL_REQUEST {
  const char* config;
  size_t config_length;
  const QUOR_WCHAR* geoip_path;
  const void* geoip_data;
  size_t geoip_length;
  const QUOR_WCHAR* geosite_path;
  const void* geosite_data;
  size_t geosite_length;
} QUOR_TUNNEL_REQUEST;

typedef struct QUOR_TUNNEL QUOR_TUNNEL;

/* Flags of the connecting calls. */
#define QUOR_CONNECT_START_SERVICE 0x1u  /* start QuorTunnel first when it is not running */
#define QUOR_LAUNCH_NO_PROMPT 0x2u       /* the caller is elevated itself: start the worker
                                            directly (it inherits this token) instead of
                                            ShellExecuteExW "runas" */

/* Connects to \\.\pipe\quor-tunnel: optionally starts the service, then opens the pipe with
 * GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES and identification-only quality of
 * service, retrying busy or briefly missing instances until timeout_ms has passed, and checks
 * that the pipe's server process is the service's own: after the open the service manager is
 * asked again, and the service must still run with the process id it had before the open,
 * and be the pipe's server (a service that restarted meanwhile is refused too: ask again).
 * QUOR_OK with *tunnel in the connected
 * state; otherwise *tunnel is NULL and nothing was sent. Results: QUOR_SERVICE_NOT_INSTALLED,
 * QUOR_SERVICE_NOT_STARTABLE, QUOR_SERVICE_NOT_RUNNING, QUOR_TIMEOUT, QUOR_PROTOCOL_ERROR
 * (QUOR_FAULT_UNTRUSTED_PEER: another process serves the pipe; peer_process_id names it),
 * QUOR_SYSTEM_ERROR. Flags: QUOR_CONNECT_START_SERVICE only. Send the request next: the
 * service takes a connection that stays silent for 2 s for a tunnel request and starts a
 * worker for it (one closed before any byte is none). Thread: client. */
QUOR_RESULT QUOR_CALL QuorServiceConnect(QUOR_CLIENT* client, uint32_t flags, uint32_t timeout_ms,
                                         QUOR_TUNNEL** tunnel, QUOR_STATUS* status);

/* Version 1 handshake: creates \\.\pipe\quor-tun-<32 random hex> as its first instance, byte
 * mode, remote clients rejected, one instance, with a DACL for the current user, SYSTEM and
 * Administrators only; starts "<worker> --worker-win-tun-v1 <own pid>:<hex>" elevated
 * (ShellExecuteExW "runas", no window; QUOR_LAUNCH_NO_PROMPT: CreateProcessW) and waits until
 * timeout_ms for the worker to connect, watching for its early exit. Then checks that the
 * connected client is that worker. worker_path NULL means the installed worker. QUOR_OK with
 * *tunnel in the connected state; QUOR_ELEVATION_CANCELLED (1223), QUOR_WORKER_EXITED (exit
 * code in status), QUOR_TIMEOUT, QUOR_PROTOCOL_ERROR (QUOR_FAULT_UNTRUSTED_PEER), QUOR_SYSTEM_ERROR
 * otherwise, with *tunnel NULL and the worker, if it still runs, left to end by itself once the
 * pipe is gone. Thread: client. */
QUOR_RESULT QUOR_CALL QuorElevatedLaunch(QUOR_CLIENT* client, const QUOR_WCHAR* worker_path,
                                         uint32_t flags, uint32_t timeout_ms, QUOR_TUNNEL** tunnel,
                                         QUOR_STATUS* status);

/* Writes the tunnel request on a connected tunnel, every write within timeout_ms. QUOR_OK
 * when every byte went out; QUOR_INVALID_ARGUMENT or QUOR_FILE_ERROR before anything was
 * written (limits, NUL in the configuration, a geo file that cannot be opened or whose size is
 * over the limit); QUOR_TIMEOUT when the other end did not take the bytes in time (a write
 * still pending is cancelled); a write that fails part-way is QUOR_CONNECTION_CLOSED or
 * QUOR_SYSTEM_ERROR, and the tunnel stays usable for QuorTunnelReadStatus, since a worker that
 * refuses a request stops reading and still answers. A geo file that changes size while it is
 * sent is QUOR_FILE_ERROR. One request per connection: once one was written, wholly or in
 * part, another call is QUOR_INVALID_ARGUMENT with QUOR_FAULT_WRONG_STATE. Thread: handle. */
QUOR_RESULT QUOR_CALL QuorTunnelSendRequest(QUOR_TUNNEL* tunnel, const QUOR_TUNNEL_REQUEST* request,
                                            uint32_t timeout_ms, QUOR_STATUS* status);

/* Reads the one status byte, waiting up to timeout_ms. Returns the result of the byte
 * (QUOR_TUNNEL_RUNNING, QUOR_CONFIG_REFUSED, QUOR_TUNNEL_FAILED, QUOR_FILTERING_CONFLICT,
 * QUOR_ADAPTER_FAILURE, QUOR_WINTUN_MISSING, and for the service QUOR_BUSY and QUOR_DENIED);
 * QUOR_CONNECTION_CLOSED when the pipe closed without one; QUOR_TIMEOUT; QUOR_PROTOCOL_ERROR
 * for a byte outside the table, or bytes waiting after a byte other than 'R'. After
 * QUOR_TUNNEL_RUNNING the tunnel is running; after anything else it has ended. Thread: handle. */
QUOR_RESULT QUOR_CALL QuorTunnelReadStatus(QUOR_TUNNEL* tunnel, uint32_t timeout_ms,
                                           QUOR_STATUS* status);

/* Connect, send and read the status in one call, the whole bounded by timeout_ms:
 * QuorServiceConnect, QuorTunnelSendRequest, QuorTunnelReadStatus. The request is checked and
 * its geo files opened first: a request refused then (QUOR_INVALID_ARGUMENT, QUOR_FILE_ERROR)
 * opens no connection, so a tunnel the caller runs
 * already is left alone. *tunnel is set only on QUOR_TUNNEL_RUNNING; on every other result
 * everything is released. Thread: client. */
QUOR_RESULT QUOR_CALL QuorTunnelViaService(QUOR_CLIENT* client, const QUOR_TUNNEL_REQUEST* request,
                                           uint32_t flags, uint32_t timeout_ms,
                                           QUOR_TUNNEL** tunnel, QUOR_STATUS* status);

/* The same over QuorElevatedLaunch; a refused request starts no worker and shows no prompt.
 * On a result other than QUOR_TUNNEL_RUNNING it waits what remains of timeout_ms for the
 * worker to exit and reports its exit code in status. Thread: client. */
QUOR_RESULT QUOR_CALL QuorTunnelElevated(QUOR_CLIENT* client, const QUOR_TUNNEL_REQUEST* request,
                                         const QUOR_WCHAR* worker_path, uint32_t flags,
                                         uint32_t timeout_ms, QUOR_TUNNEL** tunnel,
                                         QUOR_STATUS* status);

/* Waits up to timeout_ms (0: a look) for a running tunnel to end: the worker closed the pipe
 * or (version 1) exited, also after QuorTunnelEnd with QUOR_END_BY_BYTE, which the worker
 * answers by letting go of the pipe within 100 ms; after QUOR_END_BY_CLOSE at once. QUOR_OK
 * when it ended (also when it had ended before), QUOR_TIMEOUT while it still runs,
 * QUOR_PROTOCOL_ERROR (QUOR_FAULT_TRAILING_BYTES) when the worker wrote after 'R', which it
 * never does; QUOR_INVALID_ARGUMENT with QUOR_FAULT_WRONG_STATE on a connected tunnel whose
 * status byte was not read yet. Waits on the same event QuorTunnelWaitHandle gives.
 * Thread: handle, and QuorTunnelEnd may run on another thread meanwhile. */
QUOR_RESULT QUOR_CALL QuorTunnelWait(QUOR_TUNNEL* tunnel, uint32_t timeout_ms, QUOR_STATUS* status);

typedef enum QUOR_TUNNEL_END {
  QUOR_END_BY_CLOSE = 0,  /* close the pipe */
  QUOR_END_BY_BYTE = 1,   /* write one byte and keep the pipe until the tunnel is closed */
  QUOR_TUNNEL_END_FORCE_32BIT = 0x7fffffff
} QUOR_TUNNEL_END;

/* Ends a running tunnel the documented way; the worker notices within 100 ms, stops the core
 * and exits (a core that does not stop is ended with the worker after 12 s, exit code 70).
 * Returns once the end is signalled, without waiting for the worker (QuorTunnelWait, or the
 * event of QuorTunnelWaitHandle, then tells when it has let go). Ending a tunnel that has
 * ended already, or a second QUOR_END_BY_BYTE, is QUOR_OK. QUOR_END_BY_BYTE on a connected
 * tunnel whose request has not gone out whole is QUOR_INVALID_ARGUMENT with
 * QUOR_FAULT_WRONG_STATE and writes nothing: the byte would be read as a request. A `how`
 * other than these two is QUOR_INVALID_ARGUMENT with QUOR_FAULT_BAD_FLAGS.
 * Thread: handle, except that it may run while another thread waits in QuorTunnelWait or on the
 * wait handle. */
QUOR_RESULT QUOR_CALL QuorTunnelEnd(QUOR_TUNNEL* tunnel, QUOR_TUNNEL_END how, QUOR_STATUS* status);

/* Version 1 only: waits up to timeout_ms for the worker to exit and gives its exit code (0
 * after a clean stop). QUOR_TIMEOUT while it runs; QUOR_INVALID_ARGUMENT
 * (QUOR_FAULT_WRONG_STATE) for a tunnel through the service, whose worker is the service's.
 * Thread: handle. */
QUOR_RESULT QUOR_CALL QuorTunnelWorkerExitCode(QUOR_TUNNEL* tunnel, uint32_t timeout_ms,
                                               uint32_t* exit_code, QUOR_STATUS* status);

/* Closes the pipe (which ends a running tunnel) and releases the handle. NULL is ignored.
 * Thread: handle (nothing else on the tunnel may run, and no thread may still wait on its
 * event). */
void QUOR_CALL QuorTunnelClose(QUOR_TUNNEL* tunnel);

/* A Windows event handle owned by the tunnel (a HANDLE, as void*), signalled once the tunnel has
 * ended: the worker closed the pipe or exited, or the tunnel was ended (QuorTunnelEnd) and the
 * worker has let go (at once after QUOR_END_BY_CLOSE, which lets go of the pipe itself). For
 * WaitForMultipleObjects or RegisterWaitForSingleObject, then QuorTunnelWait (timeout 0) for
 * the outcome; never close, set or reset it; valid until QuorTunnelClose. QUOR_OK with
 * *handle set; QUOR_INVALID_ARGUMENT for NULLs; QUOR_INVALID_ARGUMENT with
 * QUOR_FAULT_WRONG_STATE before a status byte was read (a tunnel that ended without 'R' gives
 * its handle, signalled). Any thread, also while another waits or ends the tunnel. */
QUOR_RESULT QUOR_CALL QuorTunnelWaitHandle(QUOR_TUNNEL* tunnel, void** handle);

/* ---- Kill-switch firewall requests ------------------------------------------------------ */

typedef struct QUOR_FIREWALL_REPLY {
  char status;             /* 'K' ran, 'X' refused, 'E' running it failed, 'D' not admitted */
  uint32_t exit_code;      /* 'K': netsh's exit code */
  uint32_t output_length;  /* 'K': bytes in output */
  char output[QUOR_FIREWALL_MAX_OUTPUT]; /* 'K': netsh's output, raw bytes, no terminator */
} QUOR_FIREWALL_REPLY;

/* Sends one firewall request: the netsh "advfirewall" arguments, one token each (1 to 16
 * tokens of bytes 0x21..0x7E without '"', at most 1024 bytes joined with one LF each), on a
 * fresh connection to the service (QuorServiceConnect with flags and timeout_ms, the peer
 * checked), and reads the whole reply until the service closes the pipe, within timeout_ms.
 * QUOR_OK when a reply 'K', 'X' or 'E' came (reply->status tells which); QUOR_DENIED for 'D';
 * QUOR_PROTOCOL_ERROR for a reply longer or shorter than announced, bytes after a one-byte
 * reply, or another byte; the other results of QuorServiceConnect. A command outside the
 * service's whitelist (the worker's own classification) is QUOR_INVALID_ARGUMENT with
 * QUOR_FAULT_NOT_WHITELISTED before anything is sent; whether the current firewall state
 * allows a whitelisted command stays the service's decision ('X'). Thread: client. */
QUOR_RESULT QUOR_CALL QuorFirewallRequest(QUOR_CLIENT* client, const char* const* tokens,
                                          size_t count, uint32_t flags, uint32_t timeout_ms,
                                          QUOR_FIREWALL_REPLY* reply, QUOR_STATUS* status);

#define QUOR_KILL_SWITCH_POLICY_TEXT 64

typedef struct QUOR_KILL_SWITCH {
  uint32_t size;              /* the caller sets sizeof(QUOR_KILL_SWITCH) */
  uint32_t blocking_outbound; /* 1 when every profile blocks outbound traffic */
  uint32_t marker_set;        /* 1 when the service's marker says it set the block */
  /* netsh's words for each profile, e.g. "BlockInbound,BlockOutbound", NUL-terminated */
  char domain_policy[QUOR_KILL_SWITCH_POLICY_TEXT];
  char private_policy[QUOR_KILL_SWITCH_POLICY_TEXT];
  char public_policy[QUOR_KILL_SWITCH_POLICY_TEXT];
} QUOR_KILL_SWITCH;

/* The kill switch's state, through the service's "advfirewall show allprofiles firewallpolicy"
 * request (a fresh, checked connection, as QuorFirewallRequest without flags: the service is
 * not started) and the service's marker (the value KillSwitchBlock of
 * HKLM\SYSTEM\CurrentControlSet\Services\QuorTunnel\Parameters, readable by users under the
 * service's key: set when it reads as a REG_DWORD equal to 1). The policy words are netsh's
 * own, which its language does not change: the three "<inbound>,<outbound>" words of its
 * output, in the order it prints them (domain, private, public). QUOR_OK with *state filled
 * (size kept); the results of QuorFirewallRequest otherwise (QUOR_DENIED for 'D');
 * QUOR_SYSTEM_ERROR when the service could not run netsh (status_byte 'E'), netsh exited with
 * an error (status_byte 'K'), or the marker could not be read (win32_error kept);
 * QUOR_PROTOCOL_ERROR with QUOR_FAULT_BAD_OUTPUT when netsh's output does not give all three
 * profiles, and with QUOR_FAULT_UNKNOWN_STATUS for a refusal ('X'), which the service never
 * gives this request; QUOR_INVALID_ARGUMENT for NULLs, for a size this library does not know
 * (QUOR_FAULT_STRUCT_SIZE) or a timeout of 0 (QUOR_FAULT_ZERO_TIMEOUT), before anything is
 * opened. On every result but QUOR_OK the fields after size are zero. Thread: client. */
QUOR_RESULT QUOR_CALL QuorQueryKillSwitch(QUOR_CLIENT* client, uint32_t timeout_ms,
                                          QUOR_KILL_SWITCH* state, QUOR_STATUS* status);

/* ---- Standalone core run ---------------------------------------------------------------- */

typedef struct QUOR_STANDALONE QUOR_STANDALONE;

#define QUOR_STANDALONE_SHARE_OUTPUT 0x1u  /* the worker writes to this process's standard
                                              output and error (else to nothing) */

/* Starts "<worker> --worker-v1" with a console but no console window, its standard input a
 * pipe that carries the worker frame (magic, length, the configuration from memory) and is
 * then closed, so the worker may start the core. worker_path NULL means the installed worker.
 * timeout_ms bounds the start and the writing of the frame: a worker that has not read it all
 * by then is ended (TerminateProcess, exit code 1) and the result is QUOR_TIMEOUT with
 * *standalone NULL; timeout_ms 0 starts nothing (QUOR_INVALID_ARGUMENT). Neither end of the
 * input pipe is ever inheritable: another thread's CreateProcess cannot take it. The worker
 * runs in a kill-on-close job the handle holds (never inheritable), assigned before it runs:
 * when this process ends, also without QuorStandaloneClose or by a crash, the worker ends
 * with it.
 * QUOR_OK with *standalone set; QUOR_INVALID_ARGUMENT for a configuration the frame cannot
 * carry; QUOR_SYSTEM_ERROR when the worker cannot be started; QUOR_CONNECTION_CLOSED when it
 * stopped reading the frame (it has exited or will: see QuorStandaloneWait). *standalone is
 * set whenever the worker was started, whatever the result (close it), and NULL otherwise;
 * except that a worker whose frame could not be bounded (QUOR_SYSTEM_ERROR when the timer
 * cannot be set up) or did not go out in time (QUOR_TIMEOUT) is ended at once and not kept.
 * Thread: client. */
QUOR_RESULT QUOR_CALL QuorStandaloneStart(QUOR_CLIENT* client, const QUOR_WCHAR* worker_path,
                                          const char* config, size_t config_length, uint32_t flags,
                                          uint32_t timeout_ms, QUOR_STANDALONE** standalone,
                                          QUOR_STATUS* status);

/* Waits up to timeout_ms for the worker to exit: QUOR_OK with *exit_code (may be NULL), or
 * QUOR_TIMEOUT. Thread: handle. */
QUOR_RESULT QUOR_CALL QuorStandaloneWait(QUOR_STANDALONE* standalone, uint32_t timeout_ms,
                                         uint32_t* exit_code, QUOR_STATUS* status);

/* Stops the worker with Ctrl+C in its console and waits up to timeout_ms for the exit (0 after
 * a clean stop). The calling process, its console and its control handlers are never touched:
 * joining a console resets the joining process's handlers to the one that ends it, so a
 * short-lived helper joins in its place, the worker's own image ("<worker> --console-ctrl-c
 * <pid>", no console of its own). A worker started a moment ago may have no console yet: the
 * helper is run again until the worker's console can be joined, the worker has exited or the
 * time is up. QUOR_OK with *exit_code (also when the worker had exited already); QUOR_TIMEOUT
 * (the worker still runs: close the handle to end it); QUOR_SYSTEM_ERROR when the helper cannot
 * be run or fails (win32_error kept where there is one). Thread: handle. */
QUOR_RESULT QUOR_CALL QuorStandaloneStop(QUOR_STANDALONE* standalone, uint32_t timeout_ms,
                                         uint32_t* exit_code, QUOR_STATUS* status);

/* Releases the handle. A worker that still runs is ended (TerminateProcess, exit code 1), so
 * that no core is left behind without its owner. NULL is ignored. Thread: handle. */
void QUOR_CALL QuorStandaloneClose(QUOR_STANDALONE* standalone);

#pragma pack(pop)

#ifdef __cplusplus
}
#endif

#endif /* QUORCLIENT_H */
