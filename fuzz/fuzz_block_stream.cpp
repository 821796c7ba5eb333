// Fuzzes the check of a download block by block and the reading of its
// checked front. The input picks a block size, a file, what the server sends
// instead (the file with bytes changed, cut short or extended) and how the
// body is chunked. The block list is the true file's. After every chunk the
// checked front must be the true file's bytes, and a reader of the front,
// which reads the file as it is being written, must only ever get them; the
// stream ends only when everything sent was the true file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "downloader/block_check.h"
#include "downloader/verified_stream.h"

namespace {

using zel::downloader::BlockChecker;
using zel::downloader::BlockDigests;
using zel::downloader::VerifiedFileSource;
using zel::downloader::VerifiedPrefix;

// A tiny reader of the input: bytes run out into zeros.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::size_t left() const { return size - at; }
};

void check(bool holds) {
    if (!holds)
        std::abort();
}

const std::filesystem::path& scratch_file() {
    static const std::filesystem::path path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::filesystem::path dir = tmp != nullptr ? tmp : "/tmp";
        dir /= "zel-fuzz-blocks-" + std::to_string(::getpid());
        std::filesystem::create_directories(dir);
        return dir / "download";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    const std::size_t block = 1 + in.byte() % 64;
    const std::size_t length = in.byte() % 200;
    std::string file(length, '\0');
    for (char& c : file)
        c = static_cast<char>(in.byte());
    // What is sent: the file, then each edit (change a byte, cut, append).
    std::string sent = file;
    const int edits = in.byte() % 4;
    for (int i = 0; i < edits; ++i) {
        const std::uint8_t kind = in.byte() % 3;
        const std::size_t where = sent.empty() ? 0 : in.byte() % sent.size();
        if (kind == 0 && !sent.empty())
            sent[where] = static_cast<char>(sent[where] ^ (1 + in.byte() % 255));
        else if (kind == 1)
            sent.resize(where);
        else
            sent.push_back(static_cast<char>(in.byte()));
    }

    BlockDigests blocks{block, {}};
    for (std::size_t at = 0; at < file.size(); at += block)
        blocks.sha256.push_back(zel::sha256_hex(std::string_view(file).substr(at, block)));

    const auto& path = scratch_file();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    auto prefix = std::make_shared<VerifiedPrefix>();
    VerifiedFileSource reader(prefix, path);
    std::string got;
    std::vector<std::uint8_t> buffer(1 + in.byte() % 32);
    // Reads only what is published, so that a read never has to wait here.
    std::uint64_t published = 0;
    const auto read_published = [&] {
        while (got.size() < published) {
            auto n = reader.read(buffer);
            check(n.has_value() && *n > 0);
            got.append(reinterpret_cast<const char*>(buffer.data()), *n);
            check(got.size() <= published);
        }
        check(std::string_view(file).starts_with(got));
    };

    BlockChecker checker(blocks);
    std::size_t at = 0;
    bool matched = true;
    while (at < sent.size() && matched) {
        const std::size_t chunk = std::min<std::size_t>(1 + in.byte() % 96, sent.size() - at);
        const auto piece =
            std::span(reinterpret_cast<const std::uint8_t*>(sent.data()) + at, chunk);
        check(::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(at)) ==
              static_cast<ssize_t>(chunk));
        at += chunk;
        matched = checker.feed(piece);
        // Written first, then checked, as the downloader's two threads may
        // report them in either order.
        prefix->set_written(at);
        prefix->set_checked(checker.checked());
        published = std::min<std::uint64_t>(checker.checked(), at);
        check(checker.checked() % block == 0);
        check(checker.checked() <= file.size());
        check(sent.compare(0, checker.checked(), file, 0, checker.checked()) == 0);
        read_published();
    }
    if (matched && checker.finish()) {
        prefix->set_checked(checker.checked());
        published = checker.checked();
        read_published();
    } else {
        matched = false;
    }
    check(checker.checked() <= file.size());
    check(sent.compare(0, checker.checked(), file, 0, checker.checked()) == 0);
    ::close(fd);
    // The whole digest decides the end; a wrong file never ends the stream.
    const bool whole = zel::sha256_hex(sent) == zel::sha256_hex(file);
    if (matched && whole) {
        prefix->end();
        check(got == file);
        auto n = reader.read(buffer);
        check(n.has_value() && *n == 0);
    } else {
        prefix->fail("mismatch");
        auto n = reader.read(buffer);
        check(!n.has_value());
    }
    return 0;
}
