// Everything the downloader says: the errors of a download and its log
// entries. fmt templates; changing one changes what the user reads.
#pragma once

#include <string_view>

namespace zel::downloader::texts {

// Errors of download_file.
inline constexpr std::string_view CANNOT_CREATE_DIRECTORY = "Cannot create directory {}: {}";
inline constexpr std::string_view REQUEST_FAILED = "Download request failed: {}";
inline constexpr std::string_view HTTP_STATUS = "Download returned HTTP {}";
inline constexpr std::string_view CANNOT_CREATE_FILE = "Cannot create file {}: {}";
inline constexpr std::string_view STREAM_ERROR = "Download stream error: {}";
inline constexpr std::string_view WRITE_ERROR = "Write error: {}";
inline constexpr std::string_view FLUSH_ERROR = "Flush error: {}";
inline constexpr std::string_view FLUSH_WITHOUT_HEAD = "Flush error: no response head";
inline constexpr std::string_view DIGEST_MISMATCH = "SHA256 mismatch: expected {}, got {}";
inline constexpr std::string_view NOT_ENOUGH_SPACE =
    "Not enough disk space: {} free on the file system of {}, and {} must stay free";

// Why a kept part cannot be continued (logged, then the download starts again).
inline constexpr std::string_view RANGE_REFUSED = "the server answered HTTP {} to a range request";
inline constexpr std::string_view CANNOT_READ_KEPT_PART = "Cannot read the kept part of {}: {}";
inline constexpr std::string_view KEPT_PART_SHORTER = "the kept part is shorter than recorded";

// Why a reader of the checked front of a download stops (the caller then
// unpacks the complete file).
inline constexpr std::string_view STREAM_RESTARTED =
    "the download started again from the beginning";
inline constexpr std::string_view STREAM_FAILED = "the download failed: {}";
inline constexpr std::string_view STREAM_CANCELLED = "the reading was stopped";
inline constexpr std::string_view CANNOT_READ_DOWNLOAD = "Cannot read {}: {}";

// Log entries.
inline constexpr std::string_view STARTING_AGAIN =
    "Download of {} cannot continue where it stopped ({}); starting again from the beginning";
inline constexpr std::string_view TRYING_AGAIN =
    "Download of {} failed at byte {}, trying again: {}";
inline constexpr std::string_view TRYING_AGAIN_IN =
    "Download of {} failed at byte {}, trying again in {} s: {}";
inline constexpr std::string_view GIVING_UP = "Download of {} failed at byte {}: {}";
inline constexpr std::string_view BLOCK_MISMATCH =
    "Download of {}: block {} of {} ({} bytes each) does not match its listed digest";
inline constexpr std::string_view KEPT_BLOCKS_MISMATCH = "block {} of the kept part does not match";
inline constexpr std::string_view RESUMING =
    "Download of {} continues the part kept by an earlier run, from byte {}";

}  // namespace zel::downloader::texts
