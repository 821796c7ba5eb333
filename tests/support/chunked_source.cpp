/*
 * Hands the stored bytes out one piece size at a time, cycling through `chunks`, and cuts a read
 * short at `fail_after` so that the read after it fails with `error`.
 */
#include "support/chunked_source.h"

#include <algorithm>
#include <cstring>

namespace zel::testing {

ChunkedSource::ChunkedSource(std::string data, std::vector<std::size_t> chunks)
    : data_(std::move(data)), chunks_(std::move(chunks)) {
    if (chunks_.empty()) {
        chunks_.push_back(4096);
    }
}

Result<std::size_t> ChunkedSource::read(std::span<std::uint8_t> out) {
    if (fail_after && at_ >= *fail_after) {
        return fail(error);
    }
    std::size_t n =
        std::min({out.size(), data_.size() - at_, std::max<std::size_t>(chunks_[next_chunk_], 1)});
    if (fail_after) {
        // Example: fail_after 10, at_ 8, piece 4: only 2 bytes go out, and the next read fails.
        n = std::min(n, *fail_after - at_);
    }
    next_chunk_ = (next_chunk_ + 1) % chunks_.size();
    std::memcpy(out.data(), data_.data() + at_, n);
    at_ += n;
    return n;
}

}  // namespace zel::testing
