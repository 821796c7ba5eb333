/*
 * Holds the file access that the delta maker and applier share: reading a regular file of known
 * size whole into memory.
 */
#include "delta/format.h"

#include <unistd.h>

#include <cerrno>

#include "common/file_io.h"
#include "common/os_error.h"
#include "platform/platform.h"

namespace zel::delta {

Result<std::string> read_whole(int fd, std::uint64_t size) {
    std::string data(size, '\0');
    auto got = pread_full(fd, data.data(), data.size(), 0);
    if (!got) {
        return fail(got.error());
    }
    // A short count means the file no longer holds the size it was given.
    if (*got != size) {
        return fail(os_error(EIO));  // shrank while read
    }
    return data;
}

}  // namespace zel::delta
