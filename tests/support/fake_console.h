// Consoles of the fake and their control events, as Windows documents them: AttachConsole and
// FreeConsole (and AllocConsole) reset the calling process's table of handler routines to the
// default one, which calls ExitProcess; a generated Ctrl+C reaches every process of the console
// later, on a thread of its own, and meets whatever table and ignore flag that process has
// then; the ignore flag (SetConsoleCtrlHandler(NULL, TRUE)) survives the reset and is inherited
// by children.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_process.h"

namespace quor::fake {

inline constexpr uint64_t kCtrlEventDelayMs = 5;
inline constexpr uint32_t kControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// This process: its console (0, the default: none, as a GUI program) and its ignore flag.
void SetOwnConsole(uint32_t console);
uint32_t OwnConsole();
void SetProcessIgnoresCtrlC(bool ignores);
bool ProcessIgnoresCtrlC();
// The program's own handler routines (SetConsoleCtrlHandler(routine, TRUE)), by name; each
// handles Ctrl+C. The runtime's routine for SIGINT is "crt", added by the first signal(SIGINT)
// as Microsoft's runtime does (once per process: a reset table never gets it back).
void AddOwnCtrlHandler(const std::string& name);
const std::vector<std::string>& OwnCtrlHandlers();
// Ctrl+C events that reached this process, and whether one found only the default routine (the
// process would have ended with 0xC000013A; also reported as a problem).
int CtrlCReceived();
bool EndedByCtrlC();
// What the logic did to its own console, in order: "detach", "attach:<pid>", "ignore:1",
// "ignore:0", "ctrl-c".
const std::vector<std::string>& ConsoleSteps();

// A process that AttachConsole finds by its id (children are added when they are created).
void AddConsoleProcess(const std::shared_ptr<Process>& process);
// What a Ctrl+C does to another process that does not ignore it, on its arrival; by default its
// default routine ends it with 0xC000013A.
void SetCtrlCBehaviour(std::function<void(const std::shared_ptr<Process>&)> behaviour);
// What a helper attached to `pid`'s console does: false while that process has no console to
// join; else a Ctrl+C is generated there.
bool GenerateCtrlCInConsoleOf(uint32_t pid);
// A Ctrl+C arriving at this process at a virtual time, from its console.
void CtrlCArrivesAt(uint64_t at_ms);

// Called by the fake runtime's signal(SIGINT).
void NoteRuntimeSigintHandler();

}  // namespace quor::fake
