// One verified download: streamed to a file while its SHA-256 is computed,
// accepted only when the digest equals the expected text exactly. A download
// that breaks off is tried again within the call, and a part left by an
// earlier call is continued rather than fetched again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "downloader/block_check.h"
#include "downloader/verified_stream.h"
#include "net/http_client.h"

namespace zel::downloader {

using ProgressFn = std::function<void(std::uint64_t received, std::uint64_t total)>;
// How the call waits between attempts.
using WaitFn = std::function<void(std::chrono::seconds)>;

// Fails with one of the errors of downloader/texts.h. The file is removed
// only on a digest mismatch, and when the download stops because it would
// leave too little free space on the file system.
// Blocks the calling thread until the download has ended; `on_progress`
// (received, total) runs on that thread after each chunk has been hashed and
// handed to the file writer, with total 0 when the response states no length.
// Both count the bytes already held from a kept part.
//
// Resumption: beside a part the call keeps "<target>.resume" with the URL,
// the expected digest and the server's validator (strong ETag, else
// Last-Modified). A call for the same URL and digest asks only for the rest
// ("Range" with "If-Range") and appends a 206 that continues exactly there;
// any other answer starts from zero. A part kept for another URL or digest
// is removed before the request.
//
// Retries: a transient failure (connection refused or reset, time-out, a
// broken stream, a 5xx status) is tried again, continuing the part. An
// attempt that brought 1 MiB of new data is retried at once; after one
// without, the next waits 1, 2, then 4 s, and the fourth such attempt in a
// row ends the call with its error. Each retry is logged at WARN with the
// byte it continues from, a continued kept part at INFO with its offset, and
// a failure of the transport (a retry's, or the last one's) is followed by an
// entry naming its cause in the transport's words.
// Writing runs on a helper thread of the call while the body arrives; memory
// stays about 1 MiB whatever the file size.
[[nodiscard]] Status download_file(net::HttpClient& client, std::string_view url,
                                   const std::filesystem::path& target,
                                   std::string_view expected_sha256, const ProgressFn& on_progress);
// The same, waiting between attempts with `wait` instead of sleeping.
[[nodiscard]] Status download_file(net::HttpClient& client, std::string_view url,
                                   const std::filesystem::path& target,
                                   std::string_view expected_sha256, const ProgressFn& on_progress,
                                   const WaitFn& wait);

// A download handed on while it arrives: every block of `blocks` is checked
// as its last byte comes in, and only then published to `prefix`, for a
// reader of the file (VerifiedFileSource). A block that differs ends the
// download at once with the digest mismatch (the block's digests), the file
// removed. A kept part is checked block by block before anything of it is
// published; one that differs is dropped and the download starts from zero.
// Whenever the file is about to be written again from its start after bytes
// were published, the reader's stream ends first ("restarted"). The stream
// ends once the whole file's digest has matched, and fails with the
// download's error otherwise.
struct StreamTo {
    BlockDigests blocks;
    std::shared_ptr<VerifiedPrefix> prefix;
};
[[nodiscard]] Status download_file(net::HttpClient& client, std::string_view url,
                                   const std::filesystem::path& target,
                                   std::string_view expected_sha256, const ProgressFn& on_progress,
                                   const WaitFn& wait, const StreamTo* stream);
// The same, sleeping between attempts.
[[nodiscard]] Status download_file(net::HttpClient& client, std::string_view url,
                                   const std::filesystem::path& target,
                                   std::string_view expected_sha256, const ProgressFn& on_progress,
                                   const StreamTo& stream);

}  // namespace zel::downloader
