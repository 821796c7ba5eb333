// The update-and-launch workflow. It calls the services strictly one after the
// other; everything the user must learn goes through the status record, and
// what the run can live with is only logged as a warning.
#include "workflow/workflow.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app_launcher/app_launcher.h"
#include "common/log.h"
#include "config/config.h"
#include "config/local_state.h"
#include "downloader/downloader.h"
#include "installer/component_install.h"
#include "installer/confined_path.h"
#include "installer/launcher_install.h"
#include "net/http_client.h"
#include "platform/env.h"
#include "platform/platform.h"
#include "self_update/self_update.h"
#include "version_check/version_check.h"
#include "workflow/blocking.h"
#include "workflow/install_lock.h"
#include "workflow/launcher_setup.h"
#include "workflow/pending_components.h"
#include "workflow/progress.h"
#include "workflow/texts.h"

namespace zel {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::HttpClient;
using version_check::ComponentManifest;
using version_check::VersionManifest;

spdlog::logger& main_log() {
    return log::target(log::MAIN);
}

void save_state(const config::LocalState& state, const fs::path& path) {
    if (auto saved = config::save_local_state(state, path); !saved) {
        main_log().warn(text::CANNOT_SAVE_STATE, saved.error());
    }
}

// Steps of the launcher's own update. Returns only when the run goes on with
// the running launcher.
void update_launcher(HttpClient& client, const StatusRef& status, const platform::Env& env) {
    // Still running from a disk image or a translocated copy (its relaunch
    // failed): that read-only place is never updated.
    if (auto running = env.running_executable();
        running && installer::is_transient_location(*running)) {
        return;
    }
    auto manifest = version_check::fetch_launcher_manifest(client);
    if (!manifest) {
        main_log().warn(text::CANNOT_CHECK_LAUNCHER_UPDATES, manifest.error());
        return;
    }
    auto entry = self_update::check_launcher_update(*manifest, env);
    if (!entry) {
        return;
    }
    status->set_message(text::UPDATING_LAUNCHER);
    auto target = config::launcher_download_path();
    Status downloaded =
        target ? downloader::download_file(client, config::resolve_download_url(entry->url),
                                           *target, entry->sha256, single_download_progress(status))
               : Status(fail(target.error()));
    if (!downloaded) {
        main_log().warn(text::LAUNCHER_DOWNLOAD_FAILED, downloaded.error());
        return;
    }
    status->set_message(text::APPLYING_LAUNCHER_UPDATE);
    if (auto applied = self_update::apply_launcher_update(*target, entry->sha256, env); !applied) {
        main_log().warn(text::LAUNCHER_SELF_UPDATE_FAILED, applied.error());
    }
}

// What a recorded component should have put on disk and is gone (the user
// deleted the application, a cleaner took "jre"): its destination, or one of
// the launch targets below it. Only existence is tested, nothing is hashed.
std::optional<fs::path> missing_part(const ComponentManifest& component) {
    auto destination = config::component_destination(component.destination);
    if (!destination) {
        return std::nullopt;  // refused when it is installed
    }
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(*destination, ec))) {
        return *destination;
    }
    for (auto target : {config::app_executable_path(), config::java_executable_path(),
                        config::backend_jar_path()}) {
        if (!target) {
            continue;
        }
        const fs::path below = target->lexically_relative(*destination);
        const bool inside = !below.empty() && *below.begin() != "..";
        if (inside && !fs::exists(*target, ec)) {
            return *target;
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<PendingComponent> pending_components(const std::optional<VersionManifest>& manifest,
                                                 const config::LocalState& state) {
    std::vector<PendingComponent> pending;
    if (!manifest) {
        return pending;
    }
    const auto* components = version_check::platform_components(*manifest);
    if (components == nullptr) {
        log::target(log::VERSION_CHECK).warn(text::PLATFORM_NOT_FOUND, config::PLATFORM_KEY);
        return pending;
    }
    for (const auto& component : *components) {
        auto recorded = state.components.find(component.id);
        std::optional<version_check::DeltaManifest> delta;
        if (recorded != state.components.end() && recorded->second.sha256 == component.sha256) {
            auto missing = missing_part(component);
            if (!missing) {
                continue;
            }
            main_log().info(text::INSTALLING_AGAIN, component.id, platform::display_path(*missing));
        } else if (recorded != state.components.end()) {
            for (const auto& d : component.deltas) {
                if (d.from == recorded->second.sha256) {
                    delta = d;
                    break;
                }
            }
        }
        pending.push_back({component, config::resolve_download_url(component.url), delta});
    }
    return pending;
}

namespace {

// One way of putting a downloaded file in place: (source, data directory,
// destination below it).
using InstallStep = Status (*)(const fs::path&, const fs::path&, const fs::path&);

// Checks the component's destination, then installs `source` there off this
// thread: with `tree` for an archive component, `file` for a file component.
Status install_at_destination(const ComponentManifest& component, const fs::path& source,
                              InstallStep tree, InstallStep file) {
    if (auto destination = config::component_destination(component.destination); !destination) {
        return fail(destination.error());
    }
    auto data = config::data_dir();
    if (!data) {
        return fail(data.error());
    }
    const fs::path relative(component.destination);
    return run_blocking([&]() -> Status {
        return component.type == "archive" ? tree(source, *data, relative)
                                           : file(source, *data, relative);
    });
}

Status install_component(const ComponentManifest& component, const fs::path& downloaded) {
    return install_at_destination(component, downloaded, &installer::install_archive,
                                  &installer::install_file);
}

// The download file of the component's `url` (its own, or a delta's), with
// its folders below the data directory made without following a symbolic
// link on the way and a link at its name removed, so the download cannot be
// written elsewhere.
Result<fs::path> prepare_download_path(const ComponentManifest& component, const std::string& url) {
    auto path = config::component_download_path(component.id, url);
    auto data = config::data_dir();
    if (!path || !data) {
        return path ? fail(data.error()) : path;
    }
    return run_blocking([&]() -> Result<fs::path> {
        auto prepared = installer::prepare_file_below(*data, path->lexically_relative(*data));
        if (prepared) {
            return *path;
        }
        if (prepared.error().through_link) {
            return fail(fmt::format(text::DOWNLOAD_NAME_THROUGH_LINK,
                                    component.id + config::download_extension(url)));
        }
        return fail(fmt::format(text::CANNOT_CREATE_DIRECTORY,
                                platform::display_path(prepared.error().at),
                                platform::os_error(prepared.error().err)));
    });
}

Status install_delta(const ComponentManifest& component, const fs::path& delta) {
    return install_at_destination(component, delta, &installer::install_delta_tree,
                                  &installer::install_delta_file);
}

// Updates one component through its delta: download (verified by the
// delta's digest, resumable), rebuild in the staging area, swap. False when
// any step failed; the installed destination is then as it was and the
// caller downloads the full component.
bool update_from_delta(HttpClient& client, const StatusRef& status,
                       const ComponentManifest& component,
                       const version_check::DeltaManifest& delta, std::uint64_t offset,
                       std::uint64_t grand_total) {
    const std::string name = version_check::component_display_name(component.id);
    auto path = prepare_download_path(component, delta.url);
    Status done = path ? downloader::download_file(
                             client, config::resolve_download_url(delta.url), *path, delta.sha256,
                             overall_download_progress(status, offset, grand_total))
                       : Status(fail(path.error()));
    if (done) {
        status->set_message(fmt::format(text::INSTALLING, name));
        done = install_delta(component, *path);
        // A verified delta that does not fit what is installed never will.
        (void)run_blocking([&]() -> Status {
            std::error_code ignored;
            fs::remove(*path, ignored);
            return {};
        });
    }
    if (!done) {
        main_log().info(text::DELTA_FAILED, component.id, done.error());
        return false;
    }
    main_log().info(text::DELTA_UPDATED, component.id, delta.size, component.size,
                    component.size > delta.size ? component.size - delta.size : 0);
    return true;
}

// Downloads and installs every pending component, saving the state after
// each. Returns false when a component failed (the error is set).
bool install_pending(HttpClient& client, const StatusRef& status,
                     std::vector<PendingComponent> pending, const VersionManifest& manifest,
                     config::LocalState& state, const fs::path& state_path) {
    // A delta counts with its own size: the bar follows the bytes really
    // downloaded; a fall-back adds the full size when it happens.
    std::uint64_t grand_total = 0;
    for (const auto& p : pending) {
        grand_total += p.delta ? p.delta->size : p.component.size;
    }
    std::uint64_t offset = 0;
    const std::size_t count = pending.size();
    for (std::size_t i = 0; i < count; ++i) {
        const ComponentManifest& component = pending[i].component;
        const std::string name = version_check::component_display_name(component.id);
        status->set_message(fmt::format(text::DOWNLOADING, name, i + 1, count));

        if (pending[i].delta) {
            const bool updated = update_from_delta(client, status, component, *pending[i].delta,
                                                   offset, grand_total);
            offset += pending[i].delta->size;
            if (updated) {
                state.components[component.id] =
                    config::ComponentState{component.version, component.sha256};
                save_state(state, state_path);
                continue;
            }
            grand_total += component.size;
            status->set_message(fmt::format(text::DOWNLOADING, name, i + 1, count));
        }

        auto download_path = prepare_download_path(component, component.url);
        Status downloaded =
            download_path ? downloader::download_file(
                                client, pending[i].download_url, *download_path, component.sha256,
                                overall_download_progress(status, offset, grand_total))
                          : Status(fail(download_path.error()));
        if (!downloaded) {
            status->set_error(fmt::format(text::FAILED_TO_DOWNLOAD, name, downloaded.error()));
            return false;
        }

        status->set_message(fmt::format(text::INSTALLING, name));
        if (auto installed = install_component(component, *download_path); !installed) {
            status->set_error(fmt::format(text::FAILED_TO_INSTALL, name, installed.error()));
            return false;
        }
        state.components[component.id] =
            config::ComponentState{component.version, component.sha256};
        save_state(state, state_path);
        (void)run_blocking([&]() -> Status {
            std::error_code ignored;
            fs::remove(*download_path, ignored);
            return {};
        });
        offset += component.size;
    }
    state.app_version = manifest.version;
    state.launcher_version = std::string(config::LAUNCHER_VERSION);
    save_state(state, state_path);
    return true;
}

// What runs killed part-way left behind: the temporary files of a state
// save and of the launcher's copy. A download kept for resuming stays.
// REQUIRES: the install lock is held.
void remove_leftovers(const fs::path& state_path) {
    config::remove_save_leftovers(state_path);
    if (auto install_path = config::installed_launcher_path(); install_path) {
        installer::remove_install_leftovers(*install_path);
    }
}

bool application_present() {
    auto program = config::app_executable_path();
    std::error_code ec;
    return program && fs::exists(*program, ec);
}

}  // namespace

void run_update_workflow(StatusRef status) {
    const platform::Env& env = platform::Env::system();
    auto client = net::create_update_client();
    if (!client) {
        status->set_error(client.error());
        return;
    }
    auto state_path_result = config::state_file_path();
    if (!state_path_result) {
        status->set_error(state_path_result.error());
        return;
    }
    const fs::path state_path = *state_path_result;
    config::LocalState state = config::load_local_state(state_path);

    status->set_message(text::PREPARING);
    {
        // Held from the launcher's own installation to the last state save:
        // a launcher started at the same moment waits here, so only one
        // process at a time copies the launcher, writes its download file,
        // renames it into place or saves the state. The system drops the lock
        // with the process, also when it is replaced by a relaunch.
        std::optional<InstallLock> lock;
        if (auto lock_path = config::lock_file_path(); lock_path) {
            if (auto taken = InstallLock::acquire(*lock_path); taken) {
                lock.emplace(std::move(*taken));
            }
        }
        if (lock) {
            // Another launcher may have recorded its work while this one waited.
            state = config::load_local_state(state_path);
            remove_leftovers(state_path);
        }

        auto install_path = config::installed_launcher_path();
        auto installed = install_path ? set_up_launcher(state, state_path, *install_path, env)
                                      : Result<bool>(fail(install_path.error()));
        if (!installed) {
            main_log().warn(text::INSTALLATION_FAILED, installed.error());
        } else if (*installed) {
            main_log().info(text::SHORTCUTS_CREATED);
        }
        if (lock) {
            // Before any component is looked at: a killed run may have left a
            // destination set aside or a half-unpacked tree. After the
            // launcher's own installation, which may relaunch and so start a
            // new log, so the lines below reach the log the user sees.
            auto recovered = run_blocking([&]() -> Result<std::vector<std::string>> {
                return installer::recover_interrupted_installs(*config::data_dir());
            });
            for (const std::string& line : recovered.value_or(std::vector<std::string>{})) {
                main_log().info("{}", line);
            }
        }

        status->set_message(text::CHECKING_LAUNCHER_UPDATES);
        update_launcher(*client, status, env);

        status->set_message(text::CHECKING_UPDATES);
        status->set_progress(-1.0f);
        std::optional<VersionManifest> manifest;
        if (auto fetched = version_check::fetch_version_manifest(*client); fetched) {
            manifest = std::move(*fetched);
            // Only now is the run known to be online; offline the bundle stays
            // as it is. A part that cannot be added stays silent, as a bundle
            // that cannot be made does.
            if (install_path) {
                (void)installer::repair_launcher_bundle(*install_path, env);
            }
        } else {
            main_log().warn(text::CANNOT_FETCH_VERSION_MANIFEST, fetched.error());
        }

        std::vector<PendingComponent> pending = pending_components(manifest, state);
        if (pending.empty()) {
            if (!application_present()) {
                status->set_error(manifest ? text::NO_COMPONENTS
                                           : text::FIRST_INSTALL_NEEDS_INTERNET);
                return;
            }
            if (manifest) {
                status->set_message(text::ALL_UP_TO_DATE);
                std::this_thread::sleep_for(300ms);
            } else {
                status->set_message(text::OFFLINE_MODE);
                std::this_thread::sleep_for(500ms);
            }
        } else if (!install_pending(*client, status, std::move(pending), *manifest, state,
                                    state_path)) {
            return;
        }
    }

    status->set_message(text::STARTING_APPLICATION);
    status->set_progress(-1.0f);
    std::this_thread::sleep_for(300ms);
    if (auto launched = app_launcher::launch_application(env); !launched) {
        status->set_error(fmt::format(text::FAILED_TO_START, launched.error()));
        return;
    }
    std::this_thread::sleep_for(500ms);
    status->mark_finished();
}

}  // namespace zel
