// What the delta maker and the applier share of the container (see delta.h):
// its header, the kinds of entry, the steps of a "chunks" entry, and the
// file access both sides use. Private to the delta modules.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zel::delta {

inline constexpr std::string_view MAGIC = "ZELDLT01";
inline constexpr std::size_t HEADER_BYTES = 16;
inline constexpr std::size_t BUFFER = 256 * 1024;
// The decoder's window limit, as for Zstandard entries of a ZIP: enough for
// a patch of MAX_PATCHED_FILE against an old file of the same bound.
inline constexpr int MAX_WINDOW_LOG = 27;

enum class Kind { Dir, File, Link };

// One step of a "chunks" entry: copy `size` bytes of the old file from `at`,
// or decode the next frame (`length` bytes of the data area) into `size` new bytes.
struct ChunkOp {
    bool copy = true;
    std::uint64_t at = 0;
    std::uint64_t size = 0;
    std::uint64_t length = 0;
};

// The whole of a regular file open on `fd` whose size is `size`.
Result<std::string> read_whole(int fd, std::uint64_t size);

}  // namespace zel::delta
