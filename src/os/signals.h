// C runtime signals (SIGINT, SIGTERM).
#pragma once

namespace quor::os {

using SignalHandler = void (*)(int);

// signal(): false when the runtime refuses.
bool InstallSignalHandler(int signal_number, SignalHandler handler);

}  // namespace quor::os
