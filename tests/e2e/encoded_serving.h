// A server or CDN that compresses what nobody asked it to: the bytes of a
// published file sent with "Content-Encoding: gzip", either compressed (as
// for the manifests) or as they are (as a CDN labels a .tar.gz).
#pragma once

#include <zlib.h>

#include <filesystem>
#include <string>

#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace zel::e2e {

inline std::string gzip_of(const std::string& text) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Serves "/<name>" from `root` as it is at the time of the request,
// gzip-compressed when `compress`, labelled gzip either way.
inline void serve_gzip_labelled(testing::HttpTestServer& server, const std::filesystem::path& root,
                                const std::string& name, bool compress) {
    server.route("/" + name, [root, name, compress](const testing::HttpRequestRecord&) {
        std::error_code ec;
        if (!std::filesystem::exists(root / name, ec))
            return testing::HttpResponse::status_only(404);
        const std::string bytes = testing::read_file(root / name);
        testing::HttpResponse response =
            testing::HttpResponse::text(compress ? gzip_of(bytes) : bytes);
        response.headers.emplace_back("Content-Encoding", "gzip");
        return response;
    });
}

}  // namespace zel::e2e
