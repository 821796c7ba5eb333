/*
 * Compresses the whole input as one gzip member in a single deflate call, reporting zlib failures
 * as test failures instead of throwing.
 */
#include "support/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace zel::testing {

std::string gzip(std::string_view data) {
    z_stream z{};
    // Window bits 15 + 16 make zlib write a gzip header and trailer instead of a zlib wrapper.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound sizes the output so one Z_FINISH call can finish the stream.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace zel::testing
