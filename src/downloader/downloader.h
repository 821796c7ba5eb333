// One verified download: streamed to a file while its SHA-256 is computed,
// accepted only when the digest equals the expected text exactly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.h"
#include "version_check/http_client.h"

namespace zel::downloader {

using ProgressFn = std::function<void(std::uint64_t received, std::uint64_t total)>;

// Errors: "Cannot create directory {}: {}", "Download request failed: {}",
// "Download returned HTTP {}", "Cannot create file {}: {}", "Download stream error: {}",
// "Write error: {}", "Flush error: {}", "SHA256 mismatch: expected {}, got {}".
// The file is removed only on a digest mismatch, and when the download stops
// because it would leave too little free space on the file system.
// Blocks the calling thread until the download has ended; `on_progress`
// (received, total) runs on that thread after each chunk has been hashed and
// handed to the file writer, with total 0 when the response states no length.
// Writing runs on a helper thread of the call while the body arrives; memory
// stays about 1 MiB whatever the file size.
[[nodiscard]] Status download_file(version_check::HttpClient& client, std::string_view url,
                                   const std::filesystem::path& target,
                                   std::string_view expected_sha256, const ProgressFn& on_progress);

}  // namespace zel::downloader
