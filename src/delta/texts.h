// Everything the delta module says: the errors of making, reading and
// applying a delta package, each sentence with the details that go into it.
// fmt templates; changing one changes what the user reads in the log.
#pragma once

#include <string_view>

namespace zel::delta::texts {

// The sentences: a path, then one of the details below (or a system error).
inline constexpr std::string_view INVALID_PACKAGE = "Invalid delta package {}: {}";
inline constexpr std::string_view CANNOT_UPDATE = "Cannot update {} from a delta: {}";
inline constexpr std::string_view CANNOT_MAKE = "Cannot make a delta from {}: {}";
inline constexpr std::string_view CANNOT_OPEN = "Cannot open {}: {}";

// What is wrong with a package (INVALID_PACKAGE).
inline constexpr std::string_view NOT_A_PACKAGE = "not a delta package";
inline constexpr std::string_view INDEX_SIZE_OUT_OF_RANGE = "index size out of range";
inline constexpr std::string_view TRUNCATED = "truncated";
inline constexpr std::string_view UNKNOWN_KIND = "unknown kind";
inline constexpr std::string_view WRONG_NUMBER_OF_ENTRIES = "wrong number of entries";
inline constexpr std::string_view LISTED_TWICE = "\"{}\" listed twice";
inline constexpr std::string_view BEFORE_ITS_DIRECTORY = "\"{}\" comes before its directory";
inline constexpr std::string_view DATA_OUT_OF_PLACE = "data of \"{}\" out of place";
inline constexpr std::string_view DATA_AREA_MISMATCH = "data area does not match the index";
inline constexpr std::string_view TRAILING_BYTES = "data of \"{}\" has trailing bytes";
inline constexpr std::string_view NOT_OF_A_DIRECTORY = "not a delta of a directory";
inline constexpr std::string_view NOT_OF_A_FILE = "not a delta of a file";

// What is wrong with one entry of the index (INVALID_PACKAGE).
inline constexpr std::string_view BAD_MTIME = "\"mtime\" is not [seconds, nanoseconds]";
inline constexpr std::string_view OPS_TOO_LONG = "\"ops\" of \"{}\" too long";
inline constexpr std::string_view OPS_INVALID_STEP = "\"ops\" of \"{}\" hold an invalid step";
inline constexpr std::string_view OPS_OUT_OF_RANGE = "\"ops\" of \"{}\" out of range";
inline constexpr std::string_view OPS_SIZE_MISMATCH = "\"ops\" of \"{}\" do not match its size";
inline constexpr std::string_view UNKNOWN_TYPE = "unknown entry type \"{}\"";
inline constexpr std::string_view PATH_LEAVES = "path \"{}\" leaves the destination";
inline constexpr std::string_view FILE_ENTRY_NOT_A_FILE = "a file component's entry is not a file";
inline constexpr std::string_view BAD_LINK_TARGET = "link \"{}\" has an invalid target";
inline constexpr std::string_view MODE_OUT_OF_RANGE = "mode of \"{}\" out of range";
inline constexpr std::string_view SHA256_NOT_A_DIGEST = "\"sha256\" of \"{}\" is not a digest";
inline constexpr std::string_view UNKNOWN_SOURCE = "unknown source \"{}\"";
inline constexpr std::string_view FROM_LEAVES = "\"from\" of \"{}\" leaves the destination";
inline constexpr std::string_view FILE_ENTRY_HAS_FROM =
    "a file component's entry has a \"from\" path";
inline constexpr std::string_view FROM_SHA256_NOT_A_DIGEST =
    "\"from_sha256\" of \"{}\" is not a digest";
inline constexpr std::string_view PATCHED_TOO_LARGE = "patched file \"{}\" is too large";

// Why a package does not apply to what is installed (CANNOT_UPDATE).
inline constexpr std::string_view INSTALLED_MISSING = "the installed {} is missing";
inline constexpr std::string_view INSTALLED_CHANGED = "the installed {} was changed";
inline constexpr std::string_view PATCH_DOES_NOT_APPLY = "the patch for {} does not apply: {}";
inline constexpr std::string_view PATCH_TRUNCATED = "the patch for {} is truncated";
inline constexpr std::string_view NOT_AS_LISTED = "{} does not match the delta's list";
inline constexpr std::string_view LARGER_THAN_LISTED = "larger than listed";
// An entry and what happened to it: "{} is " LARGER_THAN_LISTED, or a path
// and a system error.
inline constexpr std::string_view ENTRY_IS = "{} is {}";
inline constexpr std::string_view ENTRY_ERROR = "{}: {}";

}  // namespace zel::delta::texts
