// Not streamed yet: every ZIP is unpacked from the complete archive.
#include "archive/zip_stream.h"

namespace zel::archive {

struct ZipStream::State {};

ZipStream::ZipStream(int, std::filesystem::path, confined::SpaceBudget&)
    : state_(std::make_unique<State>()) {}
ZipStream::~ZipStream() = default;
ZipStream::ZipStream(ZipStream&&) noexcept = default;
ZipStream& ZipStream::operator=(ZipStream&&) noexcept = default;

Status ZipStream::unpack(ByteSource&) {
    return fail("ZIP streaming is not built");
}

Status ZipStream::finish(int, const confined::SpaceBudget&, FileHasher*) {
    return fail("ZIP streaming is not built");
}

}  // namespace zel::archive
