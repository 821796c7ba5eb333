// Which components a run installs, and what their recorded installations
// provided: the manifest's digests against "state.json", and existence checks
// below the data directory.
#include "workflow/pending_components.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/utf8.h"
#include "config/config.h"
#include "delta/delta.h"
#include "platform/platform.h"
#include "version_check/manifest.h"
#include "workflow/texts.h"

namespace zel {

namespace {

namespace fs = std::filesystem;
using version_check::ComponentManifest;
using version_check::VersionManifest;

spdlog::logger& main_log() {
    return log::target(log::MAIN);
}

// The launch targets that lie below the component's destination (a file
// component's destination may be one itself), with their path relative to
// the data directory as "provides" keeps it.
std::vector<std::pair<fs::path, std::string>> launch_targets_below(const fs::path& destination,
                                                                   const fs::path& data) {
    std::vector<std::pair<fs::path, std::string>> out;
    for (const fs::path& target :
         {config::app_executable_path(data), config::java_executable_path(data),
          config::backend_jar_path(data)}) {
        // The path is only compared as text, so links are not resolved. With destination data/app,
        // data/app/bin/x gives "bin/x" and is kept, while data/jre/bin/java gives
        // "../jre/bin/java" and is skipped. A target equal to the destination gives "." and is
        // kept.
        const fs::path below = target.lexically_relative(destination);
        // An empty result means no relative path could be formed, so that target does not count as
        // below.
        if (!below.empty() && *below.begin() != "..") {
            // The path relative to the data directory is kept with '/' separators, the form that
            // recorded "provides" entries are compared against.
            out.emplace_back(target, target.lexically_relative(data).generic_string());
        }
    }
    return out;
}

}  // namespace

// Lists only targets that exist now. A destination that cannot be resolved yields an empty list,
// and an existence check that fails counts as absent.
std::vector<std::string> provided_launch_targets(const ComponentManifest& component,
                                                 const fs::path& data) {
    std::vector<std::string> provided;
    auto destination = config::component_destination(component.destination, data);
    if (!destination) {
        return provided;
    }
    for (const auto& [target, relative] : launch_targets_below(*destination, data)) {
        std::error_code ec;
        if (fs::exists(target, ec)) {
            provided.push_back(relative);
        }
    }
    return provided;
}

std::optional<fs::path> missing_installed_part(const ComponentManifest& component,
                                               const config::ComponentState& recorded,
                                               const fs::path& data) {
    auto destination = config::component_destination(component.destination, data);
    if (!destination) {
        return std::nullopt;  // refused when it is installed
    }
    std::error_code ec;
    // symlink_status does not follow a link, so a link at the destination counts as present even
    // when what it points to is gone. The destination is checked before any launch target.
    if (!fs::exists(fs::symlink_status(*destination, ec))) {
        return *destination;
    }
    if (!recorded.provides) {
        return std::nullopt;  // not known yet: recorded from what is there now
    }
    for (const auto& [target, relative] : launch_targets_below(*destination, data)) {
        const bool provided = std::find(recorded.provides->begin(), recorded.provides->end(),
                                        relative) != recorded.provides->end();
        // Only targets the recorded installation listed are required. An existence check that
        // fails counts as missing, which makes the component pending again.
        if (provided && !fs::exists(target, ec)) {
            return target;
        }
    }
    return std::nullopt;
}

// Returns false when nothing is recorded or the application executable is absent. A component
// without "provides" adds no check, and each listed entry is looked up relative to the data
// directory.
bool installed_version_can_start(const config::LocalState& state, const fs::path& data) {
    std::error_code ec;
    if (state.components.empty() || !fs::exists(config::app_executable_path(data), ec)) {
        return false;
    }
    for (const auto& [id, recorded] : state.components) {
        for (const std::string& target : recorded.provides.value_or(std::vector<std::string>{})) {
            if (!fs::exists(data / target, ec)) {
                return false;
            }
        }
    }
    return true;
}

bool record_provided_launch_targets(const std::optional<VersionManifest>& manifest,
                                    config::LocalState& state, const fs::path& data) {
    // With no manifest or no entry for this platform, nothing is recorded and false is returned.
    const auto* components = manifest ? version_check::platform_components(*manifest) : nullptr;
    if (components == nullptr) {
        return false;
    }
    bool changed = false;
    for (const auto& component : *components) {
        auto recorded = state.components.find(component.id);
        // Skips components never installed, ones that already have "provides" (so the list is
        // recorded once), ones whose digest is not the manifest's, and ones whose destination is
        // gone. Since "provides" is absent here, missing_installed_part looks at the destination
        // only.
        if (recorded == state.components.end() || recorded->second.provides ||
            recorded->second.sha256 != component.sha256 ||
            missing_installed_part(component, recorded->second, data)) {
            continue;
        }
        // An empty list is recorded too, and from then on no target is required for this
        // installation.
        recorded->second.provides = provided_launch_targets(component, data);
        changed = true;
    }
    return changed;
}

std::vector<PendingComponent> pending_components(const std::optional<VersionManifest>& manifest,
                                                 const config::LocalState& state,
                                                 const fs::path& data,
                                                 std::string_view update_base_url) {
    std::vector<PendingComponent> pending;
    if (!manifest) {
        return pending;
    }
    // A manifest without this platform's entry is logged and yields no pending component, just as
    // a missing manifest does.
    const auto* components = version_check::platform_components(*manifest);
    if (components == nullptr) {
        log::target(log::VERSION_CHECK)
            .warn(workflow::texts::PLATFORM_NOT_FOUND, config::PLATFORM_KEY);
        return pending;
    }
    for (const auto& component : *components) {
        auto recorded = state.components.find(component.id);
        std::optional<version_check::DeltaManifest> delta;
        // With the same digest, the component is pending only when part of its installation is
        // gone, and it is then installed whole, with no delta.
        if (recorded != state.components.end() && recorded->second.sha256 == component.sha256) {
            auto missing = missing_installed_part(component, recorded->second, data);
            if (!missing) {
                continue;
            }
            main_log().info(workflow::texts::INSTALLING_AGAIN, component.id,
                            display_path(*missing));
        } else if (recorded != state.components.end()) {
            bool refused = false;
            for (const auto& d : component.deltas) {
                if (d.from != recorded->second.sha256) {
                    continue;
                }
                // The publisher's own rule, for a manifest that did not keep it.
                if (delta::delta_too_large(d.size, component.size)) {
                    main_log().info(workflow::texts::DELTA_TOO_LARGE, component.id, d.size,
                                    delta::MAX_DELTA_PERCENT, component.size);
                    refused = true;
                    continue;
                }
                delta = d;
                break;
            }
            // NO_DELTA is logged only when no delta started from the recorded digest, since a
            // refused one was already logged.
            if (!delta && !refused) {
                main_log().info(workflow::texts::NO_DELTA,
                                version_check::component_display_name(component.id),
                                recorded->second.version);
            }
        }
        // A component that was never recorded reaches here with no delta and no log.
        pending.push_back(
            {component, config::resolve_download_url(component.url, update_base_url), delta});
    }
    give_distinct_download_names(pending);
    return pending;
}

void give_distinct_download_names(std::vector<PendingComponent>& pending) {
    // The usual name is the id followed by the extension taken from the URL.
    const auto usual_name = [](const PendingComponent& p) {
        return p.component.id + config::download_extension(p.component.url);
    };
    // Every usual name, so that no renamed download takes a later one's.
    std::set<std::string> named;
    for (const PendingComponent& p : pending) {
        named.insert(config::folded_name(usual_name(p)));
    }
    std::set<std::string> downloaded;
    for (PendingComponent& p : pending) {
        const std::string usual = usual_name(p);
        // The first component with a given folded name keeps it unrenamed. A failed insert means
        // an earlier one already downloads under that name.
        if (downloaded.insert(config::folded_name(usual)).second) {
            continue;
        }
        // For example, with three pending components all usually named x.zip, the first keeps it,
        // the second gets 2~x.zip, and the third finds 2~x.zip taken and gets 3~x.zip.
        for (unsigned n = 2;; ++n) {
            std::string name = fmt::format("{}~{}", n, usual);
            // Inserting into named reserves the chosen name, so no later renamed download can pick
            // it again.
            if (named.insert(config::folded_name(name)).second) {
                p.download_name = std::move(name);
                break;
            }
        }
    }
}

}  // namespace zel
