// Fuzzes unpacking a ZIP as it arrives: the input is fed to ZipStream in
// pieces whose sizes the input's length chooses, then finish() runs over the
// complete input. Streaming may give up; but where it succeeds, extraction
// of the complete file must succeed too and give the same tree (kinds,
// permission bits, bytes, link targets) and the same digests. Any
// difference, crash, sanitizer report or write outside the destination is a
// finding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "archive/file_hasher.h"
#include "archive/zip_extract.h"
#include "archive/zip_reader.h"
#include "archive/zip_stream.h"
#include "common/byte_source.h"
#include "common/unique_fd.h"
#include "confined/space_budget.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

// A ByteSource over the fuzz input that never hands out more than `piece_` bytes per read, so
// ZipStream sees the archive arrive in small, uneven chunks.
class Pieces final : public zel::ByteSource {
  public:
    Pieces(const std::uint8_t* data, std::size_t size, std::size_t piece)
        : data_(data), size_(size), piece_(piece) {}

    zel::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        // n is the smallest of the caller's buffer, the bytes left and the piece size. With 30
        // input bytes the piece is 1 + 30 % 13 = 5, so reads yield 5 bytes six times and then 0,
        // which marks the end of input.
        const std::size_t n = std::min({out.size(), size_ - at_, piece_});
        std::memcpy(out.data(), data_ + at_, n);
        at_ += n;
        return n;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t piece_;
    // Offset of the next byte to hand out; it never passes `size_`.
    std::size_t at_ = 0;
};

// Kind, permission bits and bytes or target of every path below `root`.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) {
            continue;
        }
        // The permission bits are written in decimal, so 0644 becomes "420 ".
        std::string node = std::to_string(st.st_mode & 07777) + " ";
        if (S_ISLNK(st.st_mode)) {
            node += "l " + fs::read_symlink(it->path(), ec).native();
        } else if (S_ISDIR(st.st_mode)) {
            node += "d";
        } else {
            node += "f ";
            // A file that cannot be opened contributes no bytes instead of stopping the snapshot.
            zel::UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            char buffer[65536];
            for (ssize_t n; fd.valid() && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) {
                node.append(buffer, static_cast<std::size_t>(n));
            }
        }
        out.emplace(fs::relative(it->path(), root).native(), std::move(node));
    }
    return out;
}

// Keyed by path, so the comparison ignores the order in which the hasher recorded files; a
// repeated path keeps its last digest.
std::map<std::string, std::string> digests(zel::archive::FileHasher& hasher) {
    std::map<std::string, std::string> out;
    for (auto& d : hasher.finish()) {
        out[d.path] = d.sha256;
    }
    return out;
}

// Errors from removing or creating are ignored; a failed open yields an invalid descriptor.
zel::UniqueFd fresh_dir(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    return zel::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "streaming and extraction differ: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& scratch = zel::fuzz::prepare("input.zip", data, size);
    const fs::path streamed_dir = scratch.destination / "streamed";
    const fs::path extracted_dir = scratch.destination / "extracted";
    // The same descriptor feeds both the streaming finish() and the later whole-file extraction.
    zel::UniqueFd archive_fd(::open(scratch.archive.c_str(), O_RDONLY | O_CLOEXEC));

    zel::UniqueFd streamed_fd = fresh_dir(streamed_dir);
    auto budget = zel::confined::SpaceBudget::of(streamed_fd.get(), streamed_dir);
    // This copy is taken before streaming spends any of the budget.
    const auto budget_at_start = budget;
    zel::archive::FileHasher streamed_hasher;
    bool streamed = false;
    {
        zel::archive::ZipStream stream(streamed_fd.get(), streamed_dir, budget);
        // The piece size ranges from 1 to 13 and depends only on the input length.
        Pieces source(data, size, 1 + size % 13);
        // finish() runs only when unpack() succeeded.
        streamed = stream.unpack(source) &&
                   stream.finish(archive_fd.get(), budget_at_start, &streamed_hasher);
    }
    const auto streamed_digests = digests(streamed_hasher);
    // A refused stream is not a finding; only a stream that succeeded must be matched by
    // extraction.
    if (streamed) {
        zel::UniqueFd extracted_fd = fresh_dir(extracted_dir);
        auto extraction_budget = zel::confined::SpaceBudget::of(extracted_fd.get(), extracted_dir);
        zel::archive::FileHasher hasher;
        auto archive = zel::archive::zip::Archive::open(archive_fd.get());
        // The archive is weighed against the budget before anything is extracted.
        const bool extracted = archive && zel::archive::weigh_zip(*archive, extraction_budget) &&
                               zel::archive::extract_zip(*archive, extracted_fd.get(),
                                                         extracted_dir, extraction_budget, &hasher);
        if (!extracted) {
            finding("streamed where extraction refuses");
        }
        if (snapshot(streamed_dir) != snapshot(extracted_dir)) {
            finding("another tree");
        }
        if (digests(hasher) != streamed_digests) {
            finding("other digests");
        }
    }
    // Runs whether or not streaming succeeded, after both trees have been written.
    zel::fuzz::check_confined(scratch);
    std::error_code ec;
    fs::remove_all(streamed_dir, ec);
    fs::remove_all(extracted_dir, ec);
    return 0;
}
