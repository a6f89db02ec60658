// The service control manager of the fake: whether the process was started by it, the control
// handler it was given, and every status report.
#pragma once

#include <vector>

#include "os/service_control.h"

namespace quor::fake {

// By default the process runs from a console: the dispatcher fails with 1063.
void SetStartedByServiceManager(bool started);
void FailHandlerRegistration();
// The registered handler (nullptr before registration), to deliver controls.
os::ServiceControlFn ServiceHandler();
const std::vector<os::ServiceStatus>& ServiceReports();

}  // namespace quor::fake
