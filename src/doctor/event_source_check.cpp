// The events check's word on the Windows Event Log: the service's event source must be
// registered and name the installed worker as its message file, or Event Viewer and collectors
// get its events without their messages (or another file's).
#include <string>

#include "common/utf.h"
#include "common/wide_path.h"
#include "doctor/doctor.h"
#include "os/registry.h"
#include "os/security.h"
#include "os/types.h"
#include "protocol/event_log_source.h"
#include "protocol/worker_modes.h"
#include "trust/install_layout.h"
#include "trust/trust_explanation.h"

namespace quor::doctor {

void NoteEventSource(CheckResult* check, const Walk& walk) {
  WidePath expected;
  if (walk.resources_folder.empty() ||
      !ComposeChildPath(walk.resources_folder, kWorkerImageName, &expected)) {
    return;  // the installation check says why
  }
  const std::string worker = Utf8Text(expected.c_str());
  const std::string fix = "an administrator runs \"" + worker + "\" " + kModeInstallService;
  WidePath named;
  uint32_t size = static_cast<uint32_t>(kMaxPath * sizeof(char16_t));
  uint32_t status =
      os::RegGetStringUnexpanded(kEventSourceKey, kEventMessageFileValue, named.data(), &size);
  if (status == os::kErrorFileNotFound) {
    check->Note(Verdict::Warn,
                "the event source QuorTunnel is not registered: the Windows Event Log shows the "
                "service's events without their messages",
                fix);
    return;
  }
  if (status == os::kErrorSuccess && size >= sizeof(char16_t)) {
    named.AdoptFilled(size / sizeof(char16_t) - 1);
  }
  if (status != os::kErrorSuccess && status != os::kErrorMoreData && status != 1630) {
    check->Note(Verdict::CannotCheck,
                "the event source cannot be read (error " + std::to_string(status) + ")");
    return;
  }
  if (status != os::kErrorSuccess ||
      !os::EqualIgnoringCase(named.c_str(), named.size(), expected.c_str(), expected.size())) {
    std::string shown = status == os::kErrorSuccess ? "\"" + Utf8Text(named.c_str()) + "\""
                                                    : std::string("no usable path");
    check->Note(
        Verdict::Warn,
        "the event source QuorTunnel names " + shown + " as its message file instead of " + worker,
        fix);
    return;
  }
  check->Detail("event source: QuorTunnel, messages in " + worker);
}

}  // namespace quor::doctor
