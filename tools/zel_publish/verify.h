// zel-publish verify: what a launcher built with given public keys would
// accept of a published directory, checked before it is uploaded (or on the
// server's copy): signatures and dates, and every file the manifests name.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace zel::publish {

struct VerifyReport {
    std::vector<std::string> lines;     // what holds
    std::vector<std::string> problems;  // what a launcher would refuse or fail on
};

// Checks `dir` for `platform` against `public_keys` (base64, as built into
// the launcher) at the clock's time. Fails only when `dir` is no directory.
[[nodiscard]] Result<VerifyReport> verify(const std::filesystem::path& dir,
                                          const std::vector<std::string>& public_keys,
                                          const std::string& platform);

}  // namespace zel::publish
