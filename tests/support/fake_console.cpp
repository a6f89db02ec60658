/*
 * Simulates Ctrl+C between processes that share a console, where a console is just a number.
 * Generating an event picks the receivers at once but schedules their arrival for later in virtual
 * time; what it does to each is decided on arrival. The os functions attach, detach and generate
 * for the program's own process and log each success as a step, while tests add other processes
 * and can raise events directly.
 */
#include "support/fake_console.h"

#include <algorithm>
#include <csignal>

#include "os/console_control.h"
#include "support/fake_child_process.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

struct Consoles {
  // 0 means attached to no console, for this process and for the others alike.
  uint32_t own_console = 0;
  bool ignoring = false;
  std::vector<std::string> handlers;  // the program's routines; empty: the default one alone
  bool runtime_registered = false;    // the runtime registers its routine once per process
  int received = 0;
  bool ended = false;
  std::vector<std::string> steps;
  std::vector<std::shared_ptr<Process>> processes;
  std::function<void(const std::shared_ptr<Process>&)> behaviour;
};

Consoles& K() {
  static Consoles consoles;
  return consoles;
}
void ResetConsoles() {
  K() = Consoles{};
}
const bool registered = (RegisterReset(ResetConsoles), true);

std::shared_ptr<Process> FindProcess(uint32_t pid) {
  for (const auto& p : K().processes) {
    if (p->pid == pid) return p;
  }
  return nullptr;
}

// The control thread in this process: the flag and the table as they are when it runs.
void ArriveHere() {
  // Counted before the flag is checked, so an ignored event still shows in CtrlCReceived.
  ++K().received;
  if (K().ignoring) return;
  // The newest routine is asked first, as Windows does. With "crt" followed by "app", "app" ends
  // the search and no signal is raised; "crt" ends it only if the signal was delivered.
  for (auto it = K().handlers.rbegin(); it != K().handlers.rend(); ++it) {
    if (*it != "crt") return;  // the program's routine handles it
    if (DeliverSignalNow(SIGINT)) return;
  }
  K().ended = true;
  ReportProblem("a Ctrl+C found only the default routine: ExitProcess(0xC000013A)");
}

void ArriveAt(const std::shared_ptr<Process>& process) {
  // Checked again because the process may have exited between the event and its arrival.
  if (process->exited || process->ignores_ctrl_c) return;
  // A behaviour replaces the default end, so it must call EndProcess itself if the process is to
  // die.
  if (K().behaviour) {
    K().behaviour(process);
  } else {
    EndProcess(process, kControlCExit);
  }
}

// Every process of `console` at this moment gets the event a little later.
void Generate(uint32_t console) {
  uint64_t at = Now() + kCtrlEventDelayMs;
  // Detaching afterwards does not call the event back. The ignore flag counts only on arrival, so
  // switching it off before kCtrlEventDelayMs has passed lets the event through to the handlers.
  if (K().own_console == console) At(at, ArriveHere);
  for (const auto& p : K().processes) {
    if (p->console == console && !p->exited) At(at, [p] { ArriveAt(p); });
  }
}

// Leaves the ignore flag and runtime_registered alone: after an attach or detach,
// NoteRuntimeSigintHandler does not put "crt" back.
void ResetTable() {
  K().handlers.clear();
}

}  // namespace

void SetOwnConsole(uint32_t console) {
  K().own_console = console;
}
uint32_t OwnConsole() {
  return K().own_console;
}
void SetProcessIgnoresCtrlC(bool ignores) {
  K().ignoring = ignores;
}
bool ProcessIgnoresCtrlC() {
  return K().ignoring;
}
void AddOwnCtrlHandler(const std::string& name) {
  K().handlers.push_back(name);
}
const std::vector<std::string>& OwnCtrlHandlers() {
  return K().handlers;
}
int CtrlCReceived() {
  return K().received;
}
bool EndedByCtrlC() {
  return K().ended;
}
const std::vector<std::string>& ConsoleSteps() {
  return K().steps;
}

void AddConsoleProcess(const std::shared_ptr<Process>& process) {
  K().processes.push_back(process);
}

void SetCtrlCBehaviour(std::function<void(const std::shared_ptr<Process>&)> behaviour) {
  K().behaviour = std::move(behaviour);
}

bool GenerateCtrlCInConsoleOf(uint32_t pid) {
  auto p = FindProcess(pid);
  // Console 0 must be refused here, or Generate would reach every process that has no console.
  if (!p || p->exited || p->console == 0 || Now() < p->console_ready_at) return false;
  Generate(p->console);
  return true;
}

// Takes an absolute time and reaches this process whatever console it is on, without the usual
// delay.
void CtrlCArrivesAt(uint64_t at_ms) {
  At(at_ms, ArriveHere);
}

void NoteRuntimeSigintHandler() {
  if (K().runtime_registered) return;
  K().runtime_registered = true;
  K().handlers.push_back("crt");
}

}  // namespace quor::fake

namespace quor::os {

using fake::K;

bool AttachToConsole(uint32_t process_id) {
  if (fake::ShouldFail("AttachConsole")) return false;
  // A process has at most one console, so the caller must detach before it attaches elsewhere.
  if (K().own_console != 0) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  auto p = fake::FindProcess(process_id);
  if (!p || p->exited) {
    SetLastError(87);  // ERROR_INVALID_PARAMETER: no such process
    return false;
  }
  // A console that is not ready yet fails like a missing one, so a caller may have to retry for a
  // newly started process.
  if (p->console == 0 || fake::Now() < p->console_ready_at) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  K().own_console = p->console;
  fake::ResetTable();
  K().steps.push_back("attach:" + std::to_string(process_id));
  return true;
}

bool DetachFromConsole() {
  if (fake::ShouldFail("FreeConsole")) return false;
  if (K().own_console == 0) {
    SetLastError(87);  // not attached to a console
    return false;
  }
  K().own_console = 0;
  fake::ResetTable();
  K().steps.push_back("detach");
  return true;
}

bool GenerateCtrlC() {
  if (fake::ShouldFail("GenerateConsoleCtrlEvent")) return false;
  if (K().own_console == 0) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  K().steps.push_back("ctrl-c");
  // This process is among the receivers, so it has to ignore or handle the event to survive its
  // own call.
  fake::Generate(K().own_console);
  return true;
}

bool SetCtrlCIgnored(bool ignore) {
  if (fake::ShouldFail("SetConsoleCtrlHandler")) return false;
  K().ignoring = ignore;
  K().steps.push_back(ignore ? "ignore:1" : "ignore:0");
  return true;
}

}  // namespace quor::os
