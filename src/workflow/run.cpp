// Making a run's context: the only place where its data directory is found.
#include "workflow/run.h"

#include <utility>

#include "config/config.h"

namespace zel::workflow {

namespace fs = std::filesystem;

Result<std::unique_ptr<Run>> Run::begin(StatusRef status, const platform::Env& env,
                                        const Settings& settings,
                                        const UpdateClientFactory& make_client) {
    // The client is made first. Either failure is returned before anything is read or written.
    auto client = make_client();
    if (!client) {
        return fail(client.error());
    }
    auto data = config::data_dir(env);
    if (!data) {
        return fail(data.error());
    }
    return std::make_unique<Run>(std::move(status), env, settings, std::move(*data),
                                 std::move(*client));
}

Run::Run(StatusRef status_, const platform::Env& env_, const Settings& settings_, fs::path data_,
         net::HttpClient client_)
    : status(std::move(status_)),
      env(env_),
      settings(settings_),
      data(std::move(data_)),
      state_file(config::state_file_path(data)),
      client(std::move(client_)),
      committer(config::load_local_state(state_file), data) {}

config::LocalState& Run::state() {
    // Nothing queued, so nothing can have failed.
    return committer.drain().value();
}

bool Run::save(const config::LocalState& state) const {
    return save_state(state, state_file);
}

version_check::ManifestSource Run::manifest_source() const {
    return {settings.update_base_url, data};
}

}  // namespace zel::workflow
