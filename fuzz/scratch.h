// The fuzz targets' scratch area: a private directory under $TMPDIR holding
// the input archive and, several levels down, the destination. After each
// run `check_confined` walks the whole area and aborts when anything exists
// besides the archive, the path down to the destination, the destination's
// own tree and the installer's record of it: that is a write outside the
// destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace zel::fuzz {

struct Scratch {
    std::filesystem::path root;
    std::filesystem::path archive;
    std::filesystem::path destination;
};

// Creates the area once per process, limits file sizes (an entry that would
// grow beyond the limit fails with EFBIG instead of filling the disk) and
// writes the input as the archive.
const Scratch& prepare(const char* archive_name, const std::uint8_t* data, std::size_t size);

void check_confined(const Scratch& scratch);

}  // namespace zel::fuzz
