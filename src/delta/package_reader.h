// Reading a delta package (format in delta.h): the container, its index
// and every entry, each number, path and size checked before the applier
// uses it. Private to the delta module.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "delta/format.h"

namespace zel::delta {

inline constexpr std::size_t MAX_PATH_BYTES = 4096;
inline constexpr std::size_t MAX_NAME_BYTES = 255;
inline constexpr std::size_t MAX_LINK_TARGET = 4096;

enum class Source { Old, Patch, Data, Chunks };

// One entry of the index, as checked.
struct Entry {
    std::string path;  // empty for a file component
    Kind kind = Kind::File;
    unsigned mode = 0;
    std::optional<timespec> mtime;
    std::string target;
    std::uint64_t size = 0;
    std::string sha256;
    Source source = Source::Data;
    std::string from;
    std::string from_sha256;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::vector<ChunkOp> ops;  // "chunks"
};

struct Package {
    bool tree = true;
    std::vector<Entry> entries;
    std::uint64_t data_start = 0;  // of the data area, in the file
};

// "Invalid delta package {delta}: {detail}".
std::string invalid(const std::filesystem::path& delta, std::string_view detail);

// The directory part and the last name of a "/"-separated tree path.
std::string parent_of(std::string_view path);
std::string name_of(std::string_view path);

// Opens the package at `delta` and reads its index whole.
Result<std::pair<UniqueFd, Package>> open_package(const std::filesystem::path& delta);

}  // namespace zel::delta
