// Builds ZIP archives byte by byte for the installer, publishing and
// end-to-end tests, so each test shows exactly the structure it exercises:
// any compression method (with the real compressors), host system and
// attributes, flags, a wrong CRC, ZIP64 records, a comment after the end
// record, a claimed disk number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zel::testing {

inline constexpr std::uint16_t HOST_MSDOS = 0;
inline constexpr std::uint16_t HOST_UNIX = 3;

struct ZipItem {
    std::string name;
    std::string data;  // uncompressed content
    std::uint16_t method = 0;
    std::uint16_t host = HOST_UNIX;
    std::uint32_t external_attributes = 0;
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> crc;    // replaces the real CRC-32
    std::optional<std::string> payload;  // replaces the compressed data
    std::optional<std::uint64_t> size;   // replaces the uncompressed size
    // Replaces the local header offset in the central record, so that
    // several records can point at one entry's bytes.
    std::optional<std::uint64_t> offset;
    // CRC-32 and sizes after the data (flag bit 3) instead of in the local
    // header, in a data descriptor with or without its signature; its sizes
    // take 8 bytes each in a ZIP64 archive.
    bool descriptor = false;
    bool descriptor_signature = true;
};

struct ZipOptions {
    bool zip64 = false;  // ZIP64 extra fields, record and locator
    std::string comment;
    std::uint16_t disk = 0;  // "number of this disk" in the end record
};

// Compressed form of `data` for a ZIP method: 0, 8 (raw deflate), 12, 14
// (with or without end marker), 93, 95. Deflate64 (9) has no encoder here;
// its tests use committed fixtures. Sets the flag bits the method needs
// (LZMA end marker = bit 1).
std::string zip_compress(std::uint16_t method, const std::string& data, std::uint16_t& flags,
                         bool lzma_end_marker = true);

std::string build_zip(const std::vector<ZipItem>& entries, const ZipOptions& options = {});

// The shape of the "many records, one stream" bomb: `records` central
// records, each under its own name, all pointing at the first entry's bytes.
std::string overlapping_zip(std::size_t records = 3);

// A gzip-compressed tar written by libarchive (pax format).
struct TarItem {
    std::string path;
    char type = '0';  // '0' file, '2' symlink, '1' hard link, '5' directory, '6' FIFO
    std::string data;
    std::string link;  // symlink or hard link target
    unsigned mode = 0644;
    long long mtime = 1600000000;
};
std::string build_tar_gz(const std::vector<TarItem>& entries);

}  // namespace zel::testing
