// Which components of a release this installation still has to install: the
// one decision between reading the manifest and downloading, declared on its
// own so that it can be checked case by case.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/local_state.h"
#include "version_check/manifest.h"

namespace zel {

struct PendingComponent {
    version_check::ComponentManifest component;
    std::string download_url;
    // A delta from the installed version, when the manifest offers one.
    std::optional<version_check::DeltaManifest> delta;
    // The full download's file name in the temp folder when its usual one
    // (the id and the URL's extension) is an earlier pending download's;
    // empty for the usual one.
    std::string download_name = {};
};

// Gives every full download of `pending` a file name of its own, compared as
// a case-insensitive volume compares names: the first to have a name keeps
// it, so that a download cut off resumes in the next run; each later one is
// named "<n>~" and the usual name, which keeps its ending (the archive's kind
// is read from it), with the smallest n from 2 that no download is named.
void give_distinct_download_names(std::vector<PendingComponent>& pending);

// The part of a recorded installation of `component` that is gone from disk:
// its destination, or a launch target that the installation provided (its
// "provides") and that is no longer there. A target it never provided (a
// runtime packed below a folder of its own has no "jre/bin/java") is nothing
// to repair; of an installation recorded before "provides" was kept only the
// destination counts. Existence only, nothing is hashed.
std::optional<std::filesystem::path> missing_installed_part(
    const version_check::ComponentManifest& component, const config::ComponentState& recorded,
    const std::filesystem::path& data);

// The launch targets below the component's destination that are on disk now,
// relative to the data directory: what its installation provides.
std::vector<std::string> provided_launch_targets(const version_check::ComponentManifest& component,
                                                 const std::filesystem::path& data);

// Whether the installed version can start as it is, decided before the
// network is asked: something is recorded, the application's executable is
// there, and so is every launch target each recorded installation provided.
bool installed_version_can_start(const config::LocalState& state,
                                 const std::filesystem::path& data);

// Gives each current, intact installation that has no "provides" yet the
// launch targets it has now, so that a target it never had is never
// repaired. True when the state changed and wants saving.
bool record_provided_launch_targets(const std::optional<version_check::VersionManifest>& manifest,
                                    config::LocalState& state, const std::filesystem::path& data);

// The components whose digest differs from the recorded one, or whose
// recorded installation is gone from disk, in manifest order, duplicates
// included, each with its download URL below `update_base_url` and a
// download name of its own (give_distinct_download_names). Only the
// digest counts, not the version. Looks at the disk below the data directory
// `data` (existence only, nothing is hashed) and logs what it finds missing;
// it writes nothing.
std::vector<PendingComponent> pending_components(
    const std::optional<version_check::VersionManifest>& manifest, const config::LocalState& state,
    const std::filesystem::path& data, std::string_view update_base_url);

}  // namespace zel
