// The update-and-launch workflow: installs the launcher, updates it, brings
// the components up to date and starts the application, reporting through the
// status record only.
#pragma once

#include <functional>

#include "common/result.h"
#include "net/http_client.h"
#include "platform/env.h"
#include "status/launcher_status.h"
#include "workflow/settings.h"

namespace zel {

// Makes the run's HTTP client (the launcher's: net::create_update_client). A
// failure is the run's error.
using UpdateClientFactory = std::function<Result<net::HttpClient>()>;

// One run against the machine `env` stands for: its home folder holds the data
// directory, its executable is the launcher installed and updated, and its
// process calls relaunch and start the application. `settings` name the
// update server and the clock the run waits on.
void run_update_workflow(StatusRef status, const platform::Env& env,
                         const workflow::Settings& settings,
                         const UpdateClientFactory& make_client);

}  // namespace zel
