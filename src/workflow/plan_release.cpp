// What a run installs: the release the server offers, what of it is not
// installed yet, and whether the phased rollout lets this installation take it.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "common/log.h"
#include "common/utf8.h"
#include "config/config.h"
#include "launcher_install/launcher_install.h"
#include "version_check/version_check.h"
#include "workflow/rollout.h"
#include "workflow/steps.h"
#include "workflow/texts.h"

namespace zel::workflow {

namespace {

namespace fs = std::filesystem;
using version_check::ComponentManifest;
using version_check::VersionManifest;

spdlog::logger& main_log() {
    return log::target(log::MAIN);
}

// Nothing recorded, no application to start, or a recorded component gone
// from disk: what is installed is no complete release, and repairing it
// installs the release served, which must then be installed whole.
bool nothing_to_keep(const version_check::PlatformManifest& platform,
                     const config::LocalState& state, const Run& run) {
    if (state.components.empty() || !application_present(run)) {
        return true;
    }
    return std::ranges::any_of(platform.components, [&](const ComponentManifest& component) {
        auto recorded = state.components.find(component.id);
        return recorded != state.components.end() &&
               missing_installed_part(component, recorded->second, run.data).has_value();
    });
}

// Whether a process runs an executable from inside the installation of any
// component of the release (logged): swapping under it would mix two
// versions in the application's next file load, and a new backend beside a
// running old application would be a release that never existed.
bool application_in_use(const std::string& version, const version_check::PlatformManifest& platform,
                        const Run& run) {
    for (const ComponentManifest& component : platform.components) {
        auto destination = config::component_destination(component.destination, run.data);
        if (!destination) {
            continue;  // refused when it is installed
        }
        const auto running = run.env.programs_running_from({*destination});
        if (!running.empty()) {
            main_log().warn(texts::UPDATE_WAITS_FOR_APPLICATION, version,
                            version_check::component_display_name(component.id), running[0].pid,
                            display_path(running[0].executable));
            return true;
        }
    }
    return false;
}

// Whether this run installs the release it found pending. When it does, the
// start of the update is recorded before anything is installed, so that a
// later run completes it whatever the rollout says by then.
// REQUIRES: the manifest has an entry for this platform.
bool take_release(const VersionManifest& manifest, const std::vector<PendingComponent>& pending,
                  const config::LocalState& state, const config::InstallationId& id,
                  const Run& run) {
    const version_check::PlatformManifest& platform = *version_check::platform_entry(manifest);
    auto started = config::read_update_started(run.data);
    if (!update_in_force(started, state)) {
        started.reset();  // void: the served release follows its own rollout
    }
    const RolloutFacts facts{.started = started.has_value(),
                             .nothing_to_keep = nothing_to_keep(platform, state, run)};
    const unsigned percent = platform.rollout_percent;
    switch (rollout_offer(platform, manifest.version, id, facts)) {
        case RolloutOffer::Everyone:
            break;
        case RolloutOffer::Critical:
            main_log().info(texts::ROLLOUT_CRITICAL, manifest.version);
            break;
        case RolloutOffer::Started:
            main_log().info(texts::ROLLOUT_STARTED, manifest.version, percent);
            break;
        case RolloutOffer::NothingToKeep:
            main_log().info(texts::ROLLOUT_NOTHING_TO_KEEP, manifest.version, percent);
            break;
        case RolloutOffer::InBucket:
            main_log().info(texts::ROLLOUT_IN_BUCKET, manifest.version, percent);
            break;
        case RolloutOffer::HeldBack:
            main_log().info(
                texts::ROLLOUT_HELD_BACK, manifest.version, percent,
                state.app_version.value_or(std::string(texts::INSTALLED_VERSION_UNKNOWN)));
            return false;
    }
    if (application_in_use(manifest.version, platform, run)) {
        return false;
    }
    if (auto recorded = config::record_update_started(
            run.data, started_update(manifest.version, pending, state, started));
        !recorded) {
        // Unrecorded, an update cut off and then halted would leave a mix of
        // two releases; with nothing complete to keep, or a mix already,
        // there is nothing to protect.
        if (!facts.started && !facts.nothing_to_keep) {
            main_log().warn(texts::UPDATE_WAITS_FOR_RECORD, manifest.version, recorded.error());
            return false;
        }
        main_log().warn(texts::CANNOT_RECORD_UPDATE_START, manifest.version, recorded.error());
    }
    return true;
}

// The release manifest, when the server answered and the lock was taken.
std::optional<VersionManifest> fetch_manifest(Run& run) {
    if (run.locked_out) {
        return std::nullopt;  // as for an unreachable server: the installed version starts
    }
    if (run.client.unreachable()) {
        main_log().warn(
            texts::CANNOT_FETCH_VERSION_MANIFEST,
            fmt::format(texts::VERSION_MANIFEST_NOT_ASKED,
                        net::handshake_timeout_text(run.settings.quick_offline_handshake)));
        return std::nullopt;
    }
    auto fetched = version_check::fetch_version_manifest(run.client, run.manifest_source());
    if (!fetched) {
        main_log().warn(texts::CANNOT_FETCH_VERSION_MANIFEST, fetched.error());
        log_failure_cause(run.client);
        return std::nullopt;
    }
    // Only now is the run known to be online; offline the bundle stays as it
    // is. A part that cannot be added stays silent, as a bundle that cannot
    // be made does.
    (void)launcher_install::repair_launcher_bundle(config::installed_launcher_path(run.data),
                                                   run.env);
    return std::move(*fetched);
}

}  // namespace

Plan plan_release(Run& run, const config::InstallationId& id) {
    run.status->set_message(texts::CHECKING_UPDATES);
    run.status->set_progress(-1.0f);
    Plan plan{.manifest = fetch_manifest(run), .pending = {}};

    config::LocalState& state = run.state();
    if (record_provided_launch_targets(plan.manifest, state, run.data)) {
        run.save(state);
    }
    plan.pending = pending_components(plan.manifest, state, run.data, run.settings.update_base_url);
    if (!plan.pending.empty() && !take_release(*plan.manifest, plan.pending, state, id, run)) {
        plan.pending.clear();  // held back: the installed version starts as it is
    } else if (plan.pending.empty() && plan.manifest &&
               version_check::platform_entry(*plan.manifest)) {
        // What is installed is the release served, complete.
        config::clear_update_started(run.data);
    }
    return plan;
}

void log_failure_cause(const net::HttpClient& client) {
    if (const std::string& cause = client.last_failure_cause(); !cause.empty()) {
        main_log().warn("{}", net::cause_text(cause));
    }
}

bool application_present(const Run& run) {
    std::error_code ec;
    return fs::exists(config::app_executable_path(run.data), ec);
}

}  // namespace zel::workflow
