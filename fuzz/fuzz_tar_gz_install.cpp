// Fuzzes tar.gz installation. An input whose first byte is even is the
// .tar.gz file itself (the gzip layer is fuzzed); otherwise the rest is a tar
// stream that the harness gzip-compresses first, so mutations reach the tar
// headers instead of dying in the gzip checksum.
#include <zlib.h>

#include <string>

#include "installer/component_install.h"
#include "scratch.h"

namespace {

std::string gzip(const std::uint8_t* data, std::size_t size) {
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, size) + 32, '\0');
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool wrap = (data[0] & 1) != 0;
    std::string wrapped;
    if (wrap) {
        wrapped = gzip(data + 1, size - 1);
    }
    const auto& scratch =
        wrap ? zel::fuzz::prepare("input.tar.gz",
                                  reinterpret_cast<const std::uint8_t*>(wrapped.data()),
                                  wrapped.size())
             : zel::fuzz::prepare("input.tar.gz", data + 1, size - 1);
    (void)zel::installer::install_archive(scratch.archive, scratch.destination);
    zel::fuzz::check_confined(scratch);
    return 0;
}
