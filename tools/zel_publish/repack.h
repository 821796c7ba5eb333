// strip=1 on a component: an archive as downloads come (everything inside one
// top-level folder, "jdk-17.0.15+6-jre/bin/java"), published without that
// folder. The published file is the repacked one.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace zel::publish {

// Writes `archive` to `repacked` (a ZIP when `zip`, else a gzip-compressed
// tar) with the first step of every entry's path taken away, links and modes
// kept. Refuses an archive whose entries do not all lie in one folder.
[[nodiscard]] Status repack_without_top_folder(const std::filesystem::path& archive,
                                               const std::filesystem::path& repacked, bool zip);

}  // namespace zel::publish
