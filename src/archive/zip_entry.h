// One entry of a ZIP archive as its central-directory record describes it,
// and the categories of the archive's error texts: what the container reader
// and the decoders of the compression methods share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zel::archive::zip {

std::string io_error(std::string_view detail);
std::string invalid_archive(std::string_view detail);
std::string unsupported_archive(std::string_view detail);

// One central-directory record, with ZIP64 sizes and offsets already applied.
struct Entry {
    std::string name;  // raw bytes as stored, NULs included
    std::uint16_t version_made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
    std::uint32_t external_attributes = 0;

    // The raw name ends with "/" or "\".
    bool is_directory() const;
    // Made on Unix with a symbolic link's mode: the data is the link's target.
    bool is_symlink() const;
    // The mode to apply to the written file, from the external attributes and
    // the host system (upper byte of "version made by"); none when the entry
    // keeps the mode its file was created with.
    std::optional<std::uint32_t> mode() const;
};

}  // namespace zel::archive::zip
