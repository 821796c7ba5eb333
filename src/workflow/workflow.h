// The update-and-launch workflow: installs the launcher, updates it, brings
// the components up to date and starts the application, reporting through the
// status record only.
#pragma once

#include "status/launcher_status.h"

namespace zel {

void run_update_workflow(StatusRef status);

}  // namespace zel
