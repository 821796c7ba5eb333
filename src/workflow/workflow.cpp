// The update-and-launch workflow. It calls the services one after the other,
// except that a component's installation commits to disk while the next one
// downloads and unpacks; everything the user must learn goes through the
// status record, and what the run can live with is only logged as a warning.
#include "workflow/workflow.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app_launcher/app_launcher.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "config/config.h"
#include "config/local_state.h"
#include "config/rollout_state.h"
#include "confined/confined_path.h"
#include "delta/delta.h"
#include "downloader/downloader.h"
#include "installer/component_install.h"
#include "launcher_install/launcher_install.h"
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
#include "workflow/rollout.h"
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

// False when the save failed (it is logged).
bool save_state(const config::LocalState& state, const fs::path& path) {
    if (auto saved = config::save_local_state(state, path); !saved) {
        main_log().warn(text::CANNOT_SAVE_STATE, saved.error());
        return false;
    }
    return true;
}

// The transport's reason for the failure just logged, on an entry of its own.
void log_failure_cause(const HttpClient& client) {
    if (const std::string& cause = client.last_failure_cause(); !cause.empty()) {
        main_log().warn("{}", net::cause_text(cause));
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
    auto manifest = version_check::fetch_launcher_manifest(client, env);
    if (!manifest) {
        main_log().warn(text::CANNOT_CHECK_LAUNCHER_UPDATES, manifest.error());
        log_failure_cause(client);
        return;
    }
    auto digest_record = config::launcher_digest_path(env);
    auto entry = self_update::check_launcher_update(
        *manifest, env, digest_record ? std::optional(*digest_record) : std::nullopt);
    if (!entry) {
        return;
    }
    status->set_message(text::UPDATING_LAUNCHER);
    auto target = config::launcher_download_path(env);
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

// Checks the component's destination, then runs `work(data directory,
// destination below it)` off this thread.
template <class Work>
std::invoke_result_t<Work, const fs::path&, const fs::path&> at_destination(
    const ComponentManifest& component, const platform::Env& env, Work work) {
    if (auto destination = config::component_destination(component.destination, env);
        !destination) {
        return fail(destination.error());
    }
    auto data = config::data_dir(env);
    if (!data) {
        return fail(data.error());
    }
    const fs::path relative(component.destination);
    return run_blocking([&] { return work(*data, relative); });
}

// Unpacks or moves the download into the staging area. The download goes as
// soon as the installer has taken its content, before the installation is
// flushed to disk (see installer::SourceAfterUse).
Result<installer::StagedInstall> stage_component(const ComponentManifest& component,
                                                 const fs::path& downloaded,
                                                 const platform::Env& env) {
    using installer::SourceAfterUse;
    return at_destination(component, env, [&](const fs::path& data, const fs::path& relative) {
        return component.type == "archive"
                   ? installer::stage_archive(downloaded, data, relative, SourceAfterUse::Remove)
                   : installer::stage_file(downloaded, data, relative, SourceAfterUse::Remove);
    });
}

// Throws a staged installation away off this thread: a staged tree can be
// hundreds of megabytes of files.
void discard(installer::StagedInstall staged) {
    (void)run_blocking([gone = std::move(staged)]() mutable -> Status {
        installer::StagedInstall dropped = std::move(gone);
        return {};
    });
}

// Installations that commit (flush, swap, flush) in the order they were
// staged, each on a thread of its own that first waits for the one before,
// while the workflow downloads and unpacks the next component: a commit
// waits on the disk and unpacking on the processor, so the two overlap where
// a user waits. Each commit records its component in the state and saves it
// as soon as it has committed, so the saves keep the components' order and
// never describe what the disk may not hold. After a failed commit, nothing
// staged later commits.
class CommitQueue {
  public:
    // While anything is queued, the committing threads write `state`, one
    // at a time: the caller leaves it alone until record(true) returned.
    CommitQueue(config::LocalState& state, fs::path state_path, const platform::Env& env)
        : state_(state), state_path_(std::move(state_path)), env_(env) {}

    void push(const ComponentManifest& component, installer::StagedInstall staged,
              fs::path download) {
        std::shared_future<Status> before =
            queued_.empty() ? std::shared_future<Status>() : queued_.back().done;
        auto done = std::async(
            std::launch::async,
            [before, component, &state = state_, state_path = state_path_, &env = env_,
             staged = std::move(staged), download = std::move(download)]() mutable {
                if (before.valid() && !outcome(before)) {
                    return Status(fail(std::string(NOT_COMMITTED)));
                }
                if (auto committed = staged.commit(); !committed) {
                    return committed;
                }
                state.components[component.id] = config::ComponentState{
                    component.version, component.sha256, provided_launch_targets(component, env)};
                save_state(state, state_path);
                std::error_code ignored;
                fs::remove(download, ignored);
                return Status();
            });
        queued_.push_back({component, done.share()});
    }

    // Whether an installation still queued must commit before `next` is
    // staged: a destination inside another moves with its swap.
    bool nests_with(const ComponentManifest& next) const {
        return std::ranges::any_of(queued_, [&](const Queued& q) {
            return installer::nested(q.component.destination, next.destination);
        });
    }

    // Takes the installations that have committed off the queue, in order;
    // with `wait`, waits for every one queued first. False at the first that
    // failed (its error is set); what was queued after it is thrown away
    // uncommitted.
    bool record(bool wait, const StatusRef& status) {
        while (!queued_.empty()) {
            Queued& first = queued_.front();
            if (!wait && first.done.wait_for(0s) != std::future_status::ready) {
                return true;
            }
            if (Status committed = outcome(first.done); !committed) {
                status->set_error(fmt::format(
                    text::FAILED_TO_INSTALL,
                    version_check::component_display_name(first.component.id), committed.error()));
                for (Queued& q : queued_) {
                    q.done.wait();
                }
                queued_.clear();
                return false;
            }
            queued_.pop_front();
        }
        return true;
    }

  private:
    static constexpr std::string_view NOT_COMMITTED = "an installation before it failed";

    struct Queued {
        ComponentManifest component;
        std::shared_future<Status> done;
    };

    // What the commit yielded; a commit that ended abnormally is a failure.
    static Status outcome(const std::shared_future<Status>& done) {
        try {
            return done.get();
        } catch (...) {
            return fail(fmt::format("Task join error: {}",
                                    describe_abnormal_end(std::current_exception())));
        }
    }

    config::LocalState& state_;
    fs::path state_path_;
    const platform::Env& env_;
    std::deque<Queued> queued_;
};

// The download file of the component's `url` (its own, or a delta's), with
// its folders below the data directory made without following a symbolic
// link on the way and a link at its name removed, so the download cannot be
// written elsewhere.
Result<fs::path> prepare_download_path(const ComponentManifest& component, const std::string& url,
                                       const platform::Env& env) {
    auto path = config::component_download_path(component.id, url, env);
    auto data = config::data_dir(env);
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
        // Named as the folder the download needs, wherever on the way the walk stopped.
        return fail(fmt::format(text::CANNOT_CREATE_DIRECTORY, display_path(path->parent_path()),
                                os_error(prepared.error().err)));
    });
}

Status install_delta(const ComponentManifest& component, const fs::path& delta,
                     const platform::Env& env) {
    return at_destination(component, env, [&](const fs::path& data, const fs::path& relative) {
        return component.type == "archive" ? installer::install_delta_tree(delta, data, relative)
                                           : installer::install_delta_file(delta, data, relative);
    });
}

// Updates one component through its delta: download (verified by the
// delta's digest, resumable), rebuild in the staging area, swap. False when
// any step failed; the installed destination is then as it was and the
// caller downloads the full component.
bool update_from_delta(HttpClient& client, const StatusRef& status,
                       const ComponentManifest& component,
                       const version_check::DeltaManifest& delta, std::uint64_t offset,
                       std::uint64_t grand_total, const platform::Env& env) {
    const std::string name = version_check::component_display_name(component.id);
    auto path = prepare_download_path(component, delta.url, env);
    Status done = path ? downloader::download_file(
                             client, config::resolve_download_url(delta.url), *path, delta.sha256,
                             overall_download_progress(status, offset, grand_total))
                       : Status(fail(path.error()));
    if (done) {
        status->set_message(fmt::format(text::INSTALLING, name));
        done = install_delta(component, *path, env);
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
// each. Returns false when a component failed (the error is set); what
// committed before it stays recorded.
bool install_pending(HttpClient& client, const StatusRef& status,
                     std::vector<PendingComponent> pending, const VersionManifest& manifest,
                     config::LocalState& state, const fs::path& state_path,
                     const platform::Env& env) {
    // A delta counts with its own size: the bar follows the bytes really
    // downloaded; a fall-back adds the full size when it happens.
    std::uint64_t grand_total = 0;
    for (const auto& p : pending) {
        grand_total += p.delta ? p.delta->size : p.component.size;
    }
    std::uint64_t offset = 0;
    const std::size_t count = pending.size();
    CommitQueue committing(state, state_path, env);
    // Takes what committed so far off the queue; with `wait`, everything
    // queued, after which `state` is this thread's again.
    const auto recorded = [&](bool wait) { return committing.record(wait, status); };
    for (std::size_t i = 0; i < count; ++i) {
        const ComponentManifest& component = pending[i].component;
        const std::string name = version_check::component_display_name(component.id);
        status->set_message(fmt::format(text::DOWNLOADING, name, i + 1, count));

        if (pending[i].delta) {
            // A delta rebuilds from what is installed, and is small: nothing
            // is gained by overlapping it.
            if (!recorded(true)) {
                return false;
            }
            const bool updated = update_from_delta(client, status, component, *pending[i].delta,
                                                   offset, grand_total, env);
            offset += pending[i].delta->size;
            if (updated) {
                state.components[component.id] = config::ComponentState{
                    component.version, component.sha256, provided_launch_targets(component, env)};
                save_state(state, state_path);
                continue;
            }
            grand_total += component.size;
            status->set_message(fmt::format(text::DOWNLOADING, name, i + 1, count));
        }

        auto download_path = prepare_download_path(component, component.url, env);
        Status downloaded =
            download_path ? downloader::download_file(
                                client, pending[i].download_url, *download_path, component.sha256,
                                overall_download_progress(status, offset, grand_total))
                          : Status(fail(download_path.error()));
        if (!downloaded) {
            // The failure of an installation before it comes first.
            if (recorded(true)) {
                status->set_error(fmt::format(text::FAILED_TO_DOWNLOAD, name, downloaded.error()));
            }
            return false;
        }

        status->set_message(fmt::format(text::INSTALLING, name));
        if (committing.nests_with(component) && !recorded(true)) {
            return false;
        }
        auto staged = stage_component(component, *download_path, env);
        if (!staged) {
            if (recorded(true)) {
                status->set_error(fmt::format(text::FAILED_TO_INSTALL, name, staged.error()));
            }
            return false;
        }
        if (!recorded(false)) {
            discard(std::move(*staged));
            return false;
        }
        committing.push(component, std::move(*staged), *download_path);
        offset += component.size;
    }
    if (!recorded(true)) {
        return false;
    }
    state.app_version = manifest.version;
    state.launcher_version = std::string(config::LAUNCHER_VERSION);
    if (save_state(state, state_path)) {
        // The state now records the release whole: the update is finished.
        config::clear_update_started(state_path.parent_path());
    }
    return true;
}

// What runs killed part-way left behind: the temporary files of a state
// save and of the launcher's copy. A download kept for resuming stays.
// REQUIRES: the install lock is held.
void remove_leftovers(const fs::path& state_path, const platform::Env& env) {
    config::remove_save_leftovers(state_path);
    config::remove_rollout_leftovers(state_path.parent_path());
    if (auto install_path = config::installed_launcher_path(env); install_path) {
        installer::remove_install_leftovers(*install_path);
    }
}

// Whether this process may make and write files in `dir`.
bool directory_writable(const fs::path& dir) {
    std::error_code ec;
    return fs::is_directory(dir, ec) && ::access(dir.c_str(), W_OK | X_OK) == 0;
}

bool application_present(const platform::Env& env) {
    auto program = config::app_executable_path(env);
    std::error_code ec;
    return program && fs::exists(*program, ec);
}

// Nothing recorded, no application to start, or a recorded component gone
// from disk: what is installed is no complete release, and repairing it
// installs the release served, which must then be installed whole.
bool nothing_to_keep(const version_check::PlatformManifest& platform,
                     const config::LocalState& state, const platform::Env& env) {
    if (state.components.empty() || !application_present(env)) {
        return true;
    }
    return std::ranges::any_of(platform.components, [&](const ComponentManifest& component) {
        auto recorded = state.components.find(component.id);
        return recorded != state.components.end() &&
               missing_installed_part(component, recorded->second, env).has_value();
    });
}

// Whether this run installs the release it found pending. When it does, the
// start of the update is recorded before anything is installed, so that a
// later run completes it whatever the rollout says by then.
// REQUIRES: the manifest has an entry for this platform.
bool take_release(const VersionManifest& manifest, const config::LocalState& state,
                  const fs::path& data, const config::InstallationId& id,
                  const platform::Env& env) {
    const version_check::PlatformManifest& platform = *version_check::platform_entry(manifest);
    // A record naming the version the state holds is one whose clearing was cut off.
    const auto started = config::read_update_started(data);
    const RolloutFacts facts{.started = started.has_value() && started != state.app_version,
                             .nothing_to_keep = nothing_to_keep(platform, state, env)};
    const unsigned percent = platform.rollout_percent;
    switch (rollout_offer(platform, manifest.version, id, facts)) {
        case RolloutOffer::Everyone:
            break;
        case RolloutOffer::Critical:
            main_log().info(text::ROLLOUT_CRITICAL, manifest.version);
            break;
        case RolloutOffer::Started:
            main_log().info(text::ROLLOUT_STARTED, manifest.version, percent);
            break;
        case RolloutOffer::NothingToKeep:
            main_log().info(text::ROLLOUT_NOTHING_TO_KEEP, manifest.version, percent);
            break;
        case RolloutOffer::InBucket:
            main_log().info(text::ROLLOUT_IN_BUCKET, manifest.version, percent);
            break;
        case RolloutOffer::HeldBack:
            main_log().info(
                text::ROLLOUT_HELD_BACK, manifest.version, percent,
                state.app_version.value_or(std::string(text::INSTALLED_VERSION_UNKNOWN)));
            return false;
    }
    if (auto recorded = config::record_update_started(data, manifest.version); !recorded) {
        // Unrecorded, an update cut off and then halted would leave a mix of
        // two releases; with nothing complete to keep, or a mix already,
        // there is nothing to protect.
        if (!facts.started && !facts.nothing_to_keep) {
            main_log().warn(text::UPDATE_WAITS_FOR_RECORD, manifest.version, recorded.error());
            return false;
        }
        main_log().warn(text::CANNOT_RECORD_UPDATE_START, manifest.version, recorded.error());
    }
    return true;
}

}  // namespace

void run_update_workflow(StatusRef status, const platform::Env& env,
                         const UpdateClientFactory& make_client) {
    auto client = make_client();
    if (!client) {
        status->set_error(client.error());
        return;
    }
    auto state_path_result = config::state_file_path(env);
    if (!state_path_result) {
        status->set_error(state_path_result.error());
        return;
    }
    const fs::path state_path = *state_path_result;
    const fs::path data = state_path.parent_path();
    config::LocalState state = config::load_local_state(state_path);

    status->set_message(text::PREPARING);
    {
        // Held from the launcher's own installation to the last state save:
        // a launcher started at the same moment waits here, so only one
        // process at a time copies the launcher, writes its download file,
        // renames it into place or saves the state. The system drops the lock
        // with the process, also when it is replaced by a relaunch.
        // A data directory that cannot be written fails each step with its
        // own error, as it always did; any other lock failure makes the run
        // start as if the server were unreachable: nothing unlocked is written.
        std::optional<InstallLock> lock;
        std::optional<std::string> locked_out;
        auto lock_path = config::lock_file_path(env);
        if (lock_path && directory_writable(lock_path->parent_path())) {
            if (auto taken = InstallLock::acquire(*lock_path); taken) {
                lock.emplace(std::move(*taken));
            } else {
                locked_out = taken.error();
                main_log().warn(text::INSTALL_LOCK_FAILED, taken.error());
            }
        }
        if (lock) {
            // Another launcher may have recorded its work while this one waited.
            state = config::load_local_state(state_path);
            remove_leftovers(state_path, env);
        }

        auto install_path = config::installed_launcher_path(env);
        if (!locked_out) {
            auto installed = install_path ? set_up_launcher(state, state_path, *install_path, env)
                                          : Result<bool>(fail(install_path.error()));
            if (!installed) {
                main_log().warn(text::INSTALLATION_FAILED, installed.error());
            } else if (*installed) {
                main_log().info(text::SHORTCUTS_CREATED);
            }
        }
        if (lock) {
            // Before any component is looked at: a killed run may have left a
            // destination set aside or a half-unpacked tree. After the
            // launcher's own installation, which may relaunch and so start a
            // new log, so the lines below reach the log the user sees.
            auto recovered = run_blocking([&]() -> Result<std::vector<installer::RecoveryNote>> {
                return installer::recover_interrupted_installs(*config::data_dir(env));
            });
            for (const auto& note : recovered.value_or(std::vector<installer::RecoveryNote>{})) {
                if (note.level == installer::RecoveryNote::Level::Warn) {
                    main_log().warn("{}", note.text);
                } else {
                    main_log().info("{}", note.text);
                }
            }
        }
        const config::KeptInstallationId id = config::load_installation_id(data);
        if (id.not_kept) {
            main_log().warn(text::INSTALLATION_ID_NOT_KEPT, *id.not_kept);
        }

        status->set_message(text::CHECKING_LAUNCHER_UPDATES);
        if (!locked_out) {
            update_launcher(*client, status, env);
        }

        status->set_message(text::CHECKING_UPDATES);
        status->set_progress(-1.0f);
        std::optional<VersionManifest> manifest;
        if (locked_out) {
            // As for an unreachable server: the installed version starts.
        } else if (auto fetched = version_check::fetch_version_manifest(*client, env); fetched) {
            manifest = std::move(*fetched);
            // Only now is the run known to be online; offline the bundle stays
            // as it is. A part that cannot be added stays silent, as a bundle
            // that cannot be made does.
            if (install_path) {
                (void)installer::repair_launcher_bundle(*install_path, env);
            }
        } else {
            main_log().warn(text::CANNOT_FETCH_VERSION_MANIFEST, fetched.error());
            log_failure_cause(*client);
        }

        if (record_provided_launch_targets(manifest, state, env)) {
            save_state(state, state_path);
        }
        std::vector<PendingComponent> pending = pending_components(manifest, state, env);
        if (!pending.empty() && !take_release(*manifest, state, data, id.id, env)) {
            pending.clear();  // held back: the installed version starts as it is
        } else if (pending.empty() && manifest && version_check::platform_entry(*manifest)) {
            // What is installed is the release served, complete.
            config::clear_update_started(data);
        }
        if (pending.empty()) {
            if (!application_present(env)) {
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
                                    state_path, env)) {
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
