// Background releases: the start that launches first, the detached phase
// that downloads and stages, and the swap of the ready release at the next
// start.
#include "workflow/background.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "config/config.h"
#include "config/rollout_state.h"
#include "confined/confined_path.h"
#include "downloader/downloader.h"
#include "installer/component_install.h"
#include "installer/ready_release.h"
#include "version_check/version_check.h"
#include "workflow/background_texts.h"
#include "workflow/blocking.h"
#include "workflow/pending_components.h"
#include "workflow/rollout.h"

namespace zel::workflow {

namespace {

namespace fs = std::filesystem;
using version_check::ComponentManifest;
using version_check::PlatformManifest;
using version_check::VersionManifest;

spdlog::logger& main_log() {
    return log::target(log::MAIN);
}

fs::path background_lock_path(const fs::path& data) {
    return data / std::string(config::BACKGROUND_LOCK_FILE_NAME);
}

// The installation holds a complete release that can start: no first
// installation and no repair, which install before the launch.
bool complete_installation(const PlatformManifest& platform, const config::LocalState& state,
                           const Run& run) {
    // All three must hold: recorded components, the application present, and an installed version
    // that can start. Otherwise this is not a complete installation.
    if (state.components.empty() || !application_present(run) ||
        !installed_version_can_start(state, run.data)) {
        return false;
    }
    // A component that the manifest lists but the state has no record of does not count here. Only
    // a recorded component with a missing installed part makes the installation incomplete.
    return std::ranges::none_of(platform.components, [&](const ComponentManifest& component) {
        auto recorded = state.components.find(component.id);
        return recorded != state.components.end() &&
               missing_installed_part(component, recorded->second, run.data).has_value();
    });
}

bool is_background_release(const PlatformManifest* platform) {
    // A null entry is never a background release, and a critical release is never one even when
    // marked background.
    return platform != nullptr && platform->background && !platform->critical;
}

// The destinations of every component of the release, where the running
// application's processes are looked for.
std::vector<fs::path> release_destinations(const PlatformManifest& platform, const Run& run) {
    std::vector<fs::path> out;
    for (const ComponentManifest& component : platform.components) {
        // Destinations that config rejects are skipped, so they are not searched for processes.
        if (auto destination = config::component_destination(component.destination, run.data)) {
            out.push_back(*destination);
        }
    }
    return out;
}

// The first process running from `folders`, logged as the reason to wait.
bool waits_for_application(const std::string& version, const std::vector<fs::path>& folders,
                           const Run& run) {
    // Any running process makes the release wait, but only the first one found is named in the
    // log.
    const auto running = run.env.programs_running_from(folders);
    if (running.empty()) {
        return false;
    }
    main_log().warn(texts::READY_RELEASE_WAITS, version, running[0].pid,
                    display_path(running[0].executable));
    return true;
}

// Records the swapped release: each swapped component as it is now
// installed, then the release itself. False when the state cannot be saved.
bool record_swapped(Run& run, const VersionManifest& manifest, const PlatformManifest& platform,
                    const installer::ReadyRelease& ready) {
    // Stages whose component is missing from the platform entry are left unrecorded. The app and
    // launcher versions are set after the loop, and the whole state is saved once.
    config::LocalState& state = run.state();
    for (const installer::ReadyStage& stage : ready.stages) {
        auto component =
            std::ranges::find(platform.components, stage.component, &ComponentManifest::id);
        if (component != platform.components.end()) {
            state.components[component->id] =
                config::ComponentState{component->version, component->sha256,
                                       provided_launch_targets(*component, run.data)};
        }
    }
    state.app_version = manifest.version;
    state.launcher_version = std::string(config::LAUNCHER_VERSION);
    return run.save(state);
}

}  // namespace

bool is_background_phase() {
    // Only the exact value "1" counts. An unset, empty or other value means an ordinary start.
    const char* value = std::getenv(std::string(BACKGROUND_PHASE_VARIABLE).c_str());
    return value != nullptr && std::string_view(value) == "1";
}

bool background_phase_running(const Run& run) {
    // A missing lock file means no phase runs here. O_NOFOLLOW makes a symbolic link in its place
    // fail to open, which also reads as not running.
    UniqueFd fd(::open(background_lock_path(run.data).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    // A shared non-blocking lock succeeds only while no one holds the exclusive lock that
    // run_background_phase takes.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        return false;  // let go when the descriptor closes
    }
    // Only EWOULDBLOCK means the lock is held. Any other flock failure reads as no phase running.
    return errno == EWOULDBLOCK;
}

void swap_ready_release(Run& run) {
    if (!run.lock) {
        return;  // never without the lock: a background phase may be writing the record
    }
    // A failure to read the record and an absent record both end as nullopt, so an unreadable
    // record is treated as no ready release.
    auto ready = run_blocking([&]() -> Result<std::optional<installer::ReadyRelease>> {
                     return installer::read_ready_release(run.data);
                 }).value_or(std::nullopt);
    if (!ready) {
        // With no release recorded, stages left by an interrupted phase are removed. The message
        // is logged only when removal reports true.
        if (run_blocking([&]() -> Result<bool> {
                return installer::remove_unrecorded_stages(run.data);
            }).value_or(false)) {
            main_log().info(texts::REMOVED_UNRECORDED_STAGES,
                            display_path(run.data / std::string(config::READY_DIR_NAME)));
        }
        return;
    }
    auto manifest = version_check::parse_version_manifest(ready->manifest);
    const PlatformManifest* platform =
        manifest ? version_check::platform_entry(*manifest) : nullptr;
    // Asked before the manifest is judged, so that a swap already begun is never discarded, even
    // when its manifest cannot be read.
    const bool begun = installer::swap_begun(run.data, *ready);
    if (platform == nullptr) {
        // Written by a launcher of another build; what it staged cannot be recorded.
        if (!begun) {
            installer::discard_ready_release(run.data);
        }
        main_log().warn(texts::READY_RELEASE_UNREADABLE, ready->version);
        return;
    }
    // A swap already begun is carried on without looking for processes. Only a fresh swap waits
    // for the application.
    if (!begun) {
        // Both the installed destinations and the stage folders of the ready release are searched,
        // so a process running from either one keeps the swap from starting.
        std::vector<fs::path> folders = release_destinations(*platform, run);
        for (fs::path& d : installer::ready_destinations(run.data, *ready)) {
            folders.push_back(std::move(d));
        }
        if (waits_for_application(ready->version, folders, run)) {
            return;
        }
    }
    // Taken before the swap so the logged milliseconds cover the swap, the record and the discard.
    const auto start = run.settings.now();
    auto swapped = run_blocking([&]() -> Result<bool> {
        auto done = installer::swap_in_ready(run.data, *ready);
        if (!done) {
            // A rolled-back failure leaves the installed release, and the ready release is
            // discarded so no later start retries it. Otherwise the record stays, and the next
            // start tries to complete the swap.
            if (done.error().rolled_back) {
                installer::discard_ready_release(run.data);
            }
            if (done.error().rolled_back) {
                main_log().warn(texts::READY_RELEASE_ROLLED_BACK, ready->version,
                                done.error().error);
            } else {
                main_log().warn(texts::READY_RELEASE_NOT_COMPLETED, ready->version,
                                done.error().error);
            }
            return false;
        }
        return true;
    });
    // An exception thrown by the work also lands here as a failure, through value_or(false).
    if (!swapped.value_or(false)) {
        return;
    }
    if (!record_swapped(run, *manifest, *platform, *ready)) {
        return;  // the record stays: the next start records the swap again
    }
    config::clear_update_started(run.data);
    (void)run_blocking([&]() -> Status {
        installer::discard_ready_release(run.data);
        return {};
    });
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(run.settings.now() - start);
    main_log().info(texts::READY_RELEASE_SWAPPED, ready->version, ready->stages.size(),
                    took.count());
}

bool downloads_after_launch(Run& run, const Plan& plan) {
    // Without pending components or a manifest, nothing downloads after the launch.
    if (plan.pending.empty() || !plan.manifest) {
        return false;
    }
    const PlatformManifest* platform = version_check::platform_entry(*plan.manifest);
    return is_background_release(platform) && complete_installation(*platform, run.state(), run);
}

void launch_then_download(Run& run, const Plan& plan) {
    main_log().info(texts::DOWNLOADS_AFTER_LAUNCH, plan.manifest->version, plan.pending.size());
    // The callback spawns this same executable detached, with BACKGROUND_PHASE_VARIABLE set to
    // "1", so the child process takes the background phase path.
    launch(run, [&] {
        auto program = run.env.running_executable();
        // Failing to find the running executable is folded into the same error as a failed spawn.
        // Both are only logged, and the launch is not undone.
        auto started = program ? run.env.spawn_detached(
                                     *program, {{std::string(BACKGROUND_PHASE_VARIABLE), "1"}})
                               : std::expected<void, int>(std::unexpected(program.error()));
        if (!started) {
            // The next start offers the release again.
            main_log().warn(texts::CANNOT_START_BACKGROUND_PHASE, plan.manifest->version,
                            os_error(started.error()));
        }
    });
}

namespace {

// The download file of `component`, made ready to be written without
// following a link on the way.
Result<fs::path> download_path(const ComponentManifest& component, const Run& run) {
    auto path = config::component_download_path(component.id, component.url, run.data);
    if (!path) {
        // config's error is returned unchanged.
        return path;
    }
    // The path is prepared below the data directory, relative to it. A link on the way gets its
    // own text naming the component id; any other failure gives its OS error text.
    if (auto prepared = confined::prepare_file_below(run.data, path->lexically_relative(run.data));
        !prepared) {
        return fail(prepared.error().through_link
                        ? fmt::format(texts::BACKGROUND_DOWNLOAD_THROUGH_LINK, component.id)
                        : os_error(prepared.error().err));
    }
    return *path;
}

// Downloads one component whole, stages it next to its destination and
// keeps the stage for the next start; its name in the ready area.
Result<std::string> download_and_keep(Run& run, const PendingComponent& pending) {
    const ComponentManifest& component = pending.component;
    // The destination is checked first, so a component whose destination config rejects fails
    // before anything is downloaded.
    if (auto destination = config::component_destination(component.destination, run.data);
        !destination) {
        return fail(destination.error());
    }
    auto path = download_path(component, run);
    if (!path) {
        return fail(path.error());
    }
    // The progress callback does nothing here, since no window shows it. The download is given the
    // component's sha256.
    if (auto downloaded =
            downloader::download_file(run.client, pending.download_url, *path, component.sha256,
                                      [](std::uint64_t, std::uint64_t) {});
        !downloaded) {
        return fail(downloaded.error());
    }
    using installer::SourceAfterUse;
    const fs::path relative(component.destination);
    // The type "archive" is staged as an archive, and any other type as a single file. With
    // Remove, the download file is given up to staging.
    auto staged = component.type == "archive"
                      ? installer::stage_archive(*path, run.data, relative, SourceAfterUse::Remove)
                      : installer::stage_file(*path, run.data, relative, SourceAfterUse::Remove);
    if (!staged) {
        return fail(staged.error());
    }
    // The stage's name in the ready area is what the release record keeps.
    return staged->keep_for_later();
}

// What the background phase downloads: the pending components of a
// background release the rollout offers this complete installation; empty
// when there is nothing to do (each reason logged).
std::vector<PendingComponent> background_pending(Run& run, const VersionManifest& manifest,
                                                 const config::InstallationId& id) {
    const PlatformManifest* platform = version_check::platform_entry(manifest);
    config::LocalState& state = run.state();
    // This is the same test as in downloads_after_launch. It is made again because the manifest
    // has just been fetched anew.
    if (!is_background_release(platform) || !complete_installation(*platform, state, run)) {
        main_log().info(texts::NO_BACKGROUND_RELEASE, manifest.version);
        return {};
    }
    const auto started = config::read_update_started(run.data);
    const RolloutFacts facts{.started = update_in_force(started, state), .nothing_to_keep = false};
    // An installation held back by the rollout downloads nothing in this phase.
    if (rollout_offer(*platform, manifest.version, id, facts) == RolloutOffer::HeldBack) {
        main_log().info(texts::NO_BACKGROUND_RELEASE, manifest.version);
        return {};
    }
    auto pending = pending_components(manifest, state, run.data, run.settings.update_base_url);
    if (pending.empty()) {
        main_log().info(texts::NO_BACKGROUND_RELEASE, manifest.version);
    }
    return pending;
}

void background_phase(Run& run) {
    take_install_lock(run);
    // Without the install lock, the phase ends quietly.
    if (!run.lock) {
        return;
    }
    // recover yields the installation id that the rollout offer is judged by.
    const config::InstallationId id = recover(run);
    auto ready = installer::read_ready_release(run.data);
    // A swap already begun is left to the next start. Staging anything now would mix two releases.
    if (ready && installer::swap_begun(run.data, *ready)) {
        main_log().info(texts::READY_RELEASE_SWAP_PENDING, ready->version);
        return;  // the next start completes it
    }
    auto manifest = version_check::fetch_version_manifest(run.client, run.manifest_source());
    if (!manifest) {
        main_log().warn(texts::BACKGROUND_CANNOT_FETCH, manifest.error());
        return;
    }
    // The same version is already staged, so nothing needs downloading.
    if (ready && ready->version == manifest->version) {
        main_log().info(texts::READY_RELEASE_ALREADY, ready->version);
        return;
    }
    // remove_unrecorded_stages runs only when no release is recorded, because of the short
    // circuit. Either case ends in one discard of the ready area.
    if (ready || installer::remove_unrecorded_stages(run.data)) {
        // Another release, or stages a phase cut off left: never a mix.
        installer::discard_ready_release(run.data);
    }
    const auto pending = background_pending(run, *manifest, id);
    if (pending.empty()) {
        return;
    }
    main_log().info(texts::BACKGROUND_DOWNLOAD_STARTED, manifest->version, pending.size());
    // The manifest is serialized into the record so that swap_ready_release can parse it again at
    // the next start.
    installer::ReadyRelease release{
        .version = manifest->version,
        .manifest = version_check::serialize_version_manifest(*manifest),
        .stages = {}};
    // Components are handled one at a time. The first failure discards everything staged so far,
    // so a release is never recorded partly.
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const ComponentManifest& component = pending[i].component;
        auto kept = download_and_keep(run, pending[i]);
        if (!kept) {
            main_log().warn(texts::BACKGROUND_DOWNLOAD_FAILED, manifest->version,
                            version_check::component_display_name(component.id), kept.error());
            installer::discard_ready_release(run.data);
            return;
        }
        main_log().info(texts::BACKGROUND_COMPONENT_STAGED,
                        version_check::component_display_name(component.id), i + 1, pending.size());
        // A stage enters the record only after it has been downloaded and kept.
        release.stages.push_back({component.id, *kept});
    }
    // The record is written last, so it exists only once every stage is kept. If writing fails,
    // the stages are discarded.
    if (auto written = installer::write_ready_release(run.data, release); !written) {
        main_log().warn(texts::BACKGROUND_DOWNLOAD_FAILED, manifest->version,
                        std::string(config::READY_RELEASE_FILE_NAME), written.error());
        installer::discard_ready_release(run.data);
        return;
    }
    main_log().info(texts::READY_RELEASE_RECORDED, manifest->version);
}

}  // namespace

void run_background_phase(const platform::Env& env, const Settings& settings,
                          const UpdateClientFactory& make_client) {
    auto status = std::make_shared<LauncherStatus>();
    auto begun = Run::begin(status, env, settings, make_client);
    if (!begun) {
        main_log().warn(texts::BACKGROUND_PHASE_FAILED, begun.error());
        return;
    }
    Run& run = **begun;
    // Held to the end: a start meanwhile launches the installed version at
    // once instead of waiting for the install lock.
    UniqueFd held(::open(background_lock_path(run.data).c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    // A failed open and a held lock both end this phase, and both are logged as another phase
    // already running.
    if (!held.valid() || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
        main_log().info(texts::BACKGROUND_PHASE_RUNS_ALREADY);
        return;
    }
    main_log().info(texts::BACKGROUND_PHASE_STARTED);
    background_phase(run);
    // The install lock is released before the end message. The background lock stays held until
    // `held` closes when the function returns.
    run.lock.reset();
    main_log().info(texts::BACKGROUND_PHASE_ENDED);
}

}  // namespace zel::workflow
