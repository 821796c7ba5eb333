// One run's context, made once at its start and handed to every step: the
// machine, the settings, the data directory found once, the HTTP client, the
// status record, the install lock and the committer that owns the state.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "config/local_state.h"
#include "net/http_client.h"
#include "platform/env.h"
#include "status/launcher_status.h"
#include "version_check/version_check.h"
#include "workflow/committer.h"
#include "workflow/install_lock.h"
#include "workflow/settings.h"
#include "workflow/workflow.h"

namespace zel::workflow {

struct Run {
    // The client first, then the data directory: a failure of either is the
    // run's error ("Cannot determine home directory" for the second), and
    // nothing is written. The state is read from the data directory.
    [[nodiscard]] static Result<std::unique_ptr<Run>> begin(StatusRef status,
                                                            const platform::Env& env,
                                                            const Settings& settings,
                                                            const UpdateClientFactory& make_client);

    Run(StatusRef status, const platform::Env& env, const Settings& settings,
        std::filesystem::path data, net::HttpClient client);

    // The state while nothing is queued to commit (before the installation
    // step, or after it drained).
    [[nodiscard]] config::LocalState& state();
    // Saves the state; false when that failed (it is logged).
    bool save(const config::LocalState& state) const;
    [[nodiscard]] version_check::ManifestSource manifest_source() const;

    StatusRef status;
    const platform::Env& env;
    const Settings& settings;
    const std::filesystem::path data;
    const std::filesystem::path state_file;
    net::HttpClient client;
    Committer committer;

    // Held from the launcher's own installation to the last state save (see
    // take_install_lock); `locked_out` says why it could not be taken.
    std::optional<InstallLock> lock;
    std::optional<std::string> locked_out;
};

}  // namespace zel::workflow
