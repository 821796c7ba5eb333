// The ZIP reader on damaged and hostile structures: every one must end in a
// clean error of the right category, never a crash, a hang or a read outside
// the file; plus the ZIP64 and end-record search paths.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/stream_compare.h"
#include "archive/zip_reader.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace zel::archive::zip {
namespace {

using ::testing::StartsWith;
using zel::testing::build_zip;
using zel::testing::TempDir;
using zel::testing::write_file;
using zel::testing::ZipOptions;

// The reader's chunk of compressed data (zip_decoders.h, private).
constexpr std::size_t READ_CHUNK_FOR_TEST = 256 * 1024;

void set32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (8 * i));
}
void set16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}

// Opens the archive and reads every entry to its end; the first error.
Status read_all(const std::string& bytes) {
    static TempDir tmp;
    write_file(tmp / "a.zip", bytes);
    const int fd = ::open((tmp / "a.zip").c_str(), O_RDONLY | O_CLOEXEC);
    auto archive = Archive::open(fd);
    Status result;
    if (!archive) {
        result = fail(archive.error());
    } else {
        std::vector<std::uint8_t> buf(4096);
        for (auto c = archive->entries(); !c.done() && result;) {
            auto e = c.next();
            if (!e) {
                result = fail(e.error());
                break;
            }
            auto r = archive->open_entry(*e);
            if (!r) {
                result = fail(r.error());
                break;
            }
            for (;;) {
                auto n = (*r)->read(buf);
                if (!n) {
                    result = fail(n.error());
                    break;
                }
                if (*n == 0)
                    break;
            }
        }
    }
    ::close(fd);
    return result;
}

TEST(ZipReader, HostileStructuresFailCleanly) {
    const std::string one = build_zip({{.name = "a.txt", .data = "hello", .method = 8}});
    const std::size_t eocd = one.size() - 22;
    const std::size_t cd = eocd - (46 + 5);
    auto patched = [&](auto edit) {
        std::string s = one;
        edit(s);
        return s;
    };
    struct Case {
        const char* what;
        std::string bytes;
        std::string prefix;
    } cases[] = {
        {"directory offset beyond file",
         patched([&](std::string& s) { set32(s, eocd + 16, 0x7FFFFFF0); }),
         "invalid Zip archive: Could not find EOCD"},
        {"directory size beyond end record",
         patched([&](std::string& s) { set32(s, eocd + 12, 0xFFFF); }),
         "invalid Zip archive: Could not find EOCD"},
        {"absurd entry count", patched([&](std::string& s) {
             set16(s, eocd + 8, 0xFFFF);
             set16(s, eocd + 10, 0xFFFF);
         }),
         "invalid Zip archive: Invalid central directory size or offset"},
        {"count larger than records", patched([&](std::string& s) {
             set16(s, eocd + 8, 1);
             set16(s, eocd + 10, 1);
             set32(s, eocd + 12, 46 + 5);
             set16(s, cd + 28, 200);  // name runs past the directory
         }),
         "invalid Zip archive: Central directory record extends beyond the directory"},
        {"bad directory signature", patched([&](std::string& s) { s[cd] = 'X'; }),
         "invalid Zip archive: Invalid Central Directory header"},
        {"local header offset beyond file",
         patched([&](std::string& s) { set32(s, cd + 42, 0x7FFFFFFF); }),
         "invalid Zip archive: Invalid local file header offset"},
        {"local header offset into the directory",
         patched([&](std::string& s) { set32(s, cd + 42, cd); }),
         "invalid Zip archive: Invalid local file header"},
        {"compressed size beyond file",
         patched([&](std::string& s) { set32(s, cd + 20, 0x7FFFFFFF); }),
         "invalid Zip archive: Entry data extends beyond the end of the archive"},
        {"huge local extra length", patched([&](std::string& s) { set16(s, 28, 0xFFFF); }),
         "invalid Zip archive: Entry data extends beyond the end of the archive"},
        {"zip64 marker without extra field",
         patched([&](std::string& s) { set32(s, cd + 24, 0xFFFFFFFF); }),
         "invalid Zip archive: Missing ZIP64 extra field"},
        {"declared size of 4 GiB", patched([&](std::string& s) { set32(s, cd + 24, 0xFFFFFFFE); }),
         "invalid Zip archive: Entry data is shorter than its recorded size"},
        {"zip64 locator to nowhere",
         [&] {
             std::string s = build_zip({{.name = "a", .data = "a"}}, ZipOptions{.zip64 = true});
             set32(s, s.size() - 22 - 20 + 8, 0x7FFFFFFF);
             return s;
         }(),
         "invalid Zip archive: Invalid ZIP64 end of central directory locator"},
        {"zip64 record with absurd count",
         [&] {
             std::string s = build_zip({{.name = "a", .data = "a"}}, ZipOptions{.zip64 = true});
             const std::size_t rec = s.size() - 22 - 20 - 56;
             for (std::size_t at : {rec + 24, rec + 32}) {
                 set32(s, at, 0xFFFFFFFF);
                 set32(s, at + 4, 0xFFFFFFFF);
             }
             return s;
         }(),
         "invalid Zip archive: Invalid central directory size or offset"},
        {"lzma with huge dictionary",
         [&] {
             std::uint16_t flags = 0;
             std::string payload = zel::testing::zip_compress(14, std::string(1 << 20, 'x'), flags);
             set32(payload, 5, 0xFFFFFFFF);  // 4 GiB dictionary, clamped to the entry size
             return build_zip({{.name = "a",
                                .data = std::string(1 << 20, 'x'),
                                .method = 14,
                                .flags = flags,
                                .payload = payload}});
         }(),
         ""},
        {"lzma bad properties",
         build_zip({{.name = "a",
                     .data = "x",
                     .method = 14,
                     .payload = std::string("\x10\x04\x05\x00\xff\0\0\1\0", 9)}}),
         "invalid Zip archive: Invalid LZMA properties"},
        {"xz garbage",
         build_zip({{.name = "a", .data = "x", .method = 95, .payload = std::string(64, 'g')}}),
         "invalid Zip archive: Invalid XZ data"},
        {"zstd garbage",
         build_zip({{.name = "a", .data = "x", .method = 93, .payload = "garbage!"}}),
         "invalid Zip archive: Invalid Zstandard data"},
        {"bzip2 garbage",
         build_zip({{.name = "a", .data = "x", .method = 12, .payload = "garbage!"}}),
         "invalid Zip archive: Invalid bzip2 data"},
        {"deflate64 garbage",
         build_zip(
             {{.name = "a", .data = "x", .method = 9, .payload = std::string("\xff\xff", 2)}}),
         "invalid Zip archive: Invalid Deflate64 data"},
        {"records sharing one entry's bytes", zel::testing::overlapping_zip(40),
         "invalid Zip archive: Overlapping entries"},
        {"record pointing into another entry's data",
         [&] {
             // A stored entry whose data is itself a whole local entry, and a
             // second record that points at that inner entry.
             const std::string inner = build_zip({{.name = "b", .data = "hello"}});
             const std::string local_b = inner.substr(0, 30 + 1 + 5);
             return build_zip({{.name = "a", .data = local_b},
                               {.name = "b", .data = "hello", .offset = 30 + 1}});
         }(),
         "invalid Zip archive: Overlapping entries"},
        {"records out of file order but apart",
         [&] {
             std::string s = build_zip({{.name = "a", .data = "1"}, {.name = "b", .data = "2"}});
             const std::size_t first = s.size() - 22 - 2 * 47;
             const std::string a = s.substr(first, 47);
             s.replace(first, 47, s.substr(first + 47, 47));
             s.replace(first + 47, 47, a);
             return s;
         }(),
         ""},
        {"deflate64 cut short",
         build_zip({{.name = "a", .data = "xyz", .method = 9, .payload = std::string("\x4b", 1)}}),
         "invalid Zip archive: Invalid Deflate64 data: unexpected end of data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = read_all(c.bytes);
        if (c.prefix.empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_THAT(r.error(), StartsWith(c.prefix));
        }
    }
}

// Bytes in front of an archive whose offsets leave them out, as a
// self-extracting stub leaves them: refused as a damaged directory before.
// The shapes are those of other readers' test archives (zero padding, a
// stub full of signature look-alikes, an executable stub), each read in full
// with its sizes and CRC-32s checked, so every entry's bytes are found.
TEST(ZipReaderFault10, BytesInFrontOfTheArchiveAreFound) {
    const std::string two = build_zip(
        {{.name = "a.txt", .data = "hello", .method = 8}, {.name = "b/c.txt", .data = "second"}});
    const std::string one = build_zip({{.name = "a.txt", .data = "hello", .method = 8}});
    const std::string stub = "MZ\x90" + std::string(509, 'x');
    // The stub's length added to every offset, as "zip -A" does.
    auto adjusted = [&] {
        const std::size_t eocd = one.size() - 22;
        const std::size_t cd = eocd - (46 + 5);
        std::string s = stub + one;
        set32(s, stub.size() + cd + 42, static_cast<std::uint32_t>(stub.size()));
        set32(s, stub.size() + eocd + 16, static_cast<std::uint32_t>(stub.size() + cd));
        return s;
    };
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"zero padding in front", std::string(1024, '\0') + two},
        {"signature look-alikes in front", std::string("PK\3\4PK\1\2PK\5\6PK\6\7", 16) + two},
        {"executable stub, offsets left out", stub + two},
        {"executable stub, offsets adjusted", adjusted()},
        {"stub in front of a ZIP64 archive",
         stub + build_zip({{.name = "a", .data = "a"}, {.name = "b", .data = "bb"}},
                          ZipOptions{.zip64 = true})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = read_all(c.bytes);
        EXPECT_TRUE(r) << r.error();
    }
}

// "Multi-disk ZIP files are not supported" was said of archives that are
// not split at all.
TEST(ZipReaderFault9, TextsSayWhatIsWrong) {
    const std::string one = build_zip({{.name = "a.txt", .data = "hello", .method = 8}});
    // A comment on the last entry that ends in a ZIP64 locator's signature
    // and nonsense, right where a locator would stand.
    auto comment_with_locator = [&] {
        const std::size_t eocd = one.size() - 22;
        const std::size_t cd = eocd - (46 + 5);
        std::string comment = std::string("note: PK\6\7") + std::string(16, '\x07');
        std::string s = one;
        set16(s, cd + 32, static_cast<std::uint16_t>(comment.size()));
        set32(s, eocd + 12, static_cast<std::uint32_t>(46 + 5 + comment.size()));
        s.insert(eocd, comment);
        return s;
    };
    // PKWARE's central directory encryption: a ZIP64 record of version 6.2
    // with masked fields, and a directory that is no longer readable.
    auto encrypted_directory = [] {
        std::string s = build_zip({{.name = "a", .data = "a"}}, ZipOptions{.zip64 = true});
        const std::size_t rec = s.size() - 22 - 20 - 56;
        set16(s, rec + 14, 62);
        set32(s, rec + 16, 0xFFFFFFFF);
        set32(s, rec + 20, 0xFFFFFFFF);
        std::size_t cd = 0;
        for (int i = 0; i < 4; ++i)
            cd |= static_cast<std::size_t>(static_cast<unsigned char>(s[rec + 48 + i])) << (8 * i);
        for (std::size_t i = cd; i < rec; ++i)
            s[i] = static_cast<char>(s[i] ^ 0x5A);
        return s;
    };
    const struct {
        const char* what;
        std::string bytes;
        const char* error;  // nullptr: read
    } cases[] = {
        {"locator look-alike in an entry's comment", comment_with_locator(), nullptr},
        {"encrypted central directory", encrypted_directory(),
         "unsupported Zip archive: Encrypted central directory is not supported"},
        {"split archive", build_zip({{.name = "a", .data = "a"}}, ZipOptions{.disk = 1}),
         "unsupported Zip archive: Multi-disk ZIP files are not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = read_all(c.bytes);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(ZipReader, TruncationAtEveryLengthFailsCleanly) {
    // Cutting a valid archive anywhere must give an error or (for cuts inside
    // the comment) success, never a crash or a hang.
    const std::string full =
        build_zip({{.name = "d/", .data = ""},
                   {.name = "d/a.txt", .data = std::string(3000, 'a') + "tail", .method = 8},
                   {.name = "b.bin", .data = "bbbbbbbbbbbbbbbb", .method = 12}},
                  ZipOptions{.zip64 = true});
    for (std::size_t len = 0; len < full.size(); ++len) {
        SCOPED_TRACE(len);
        EXPECT_FALSE(read_all(full.substr(0, len)));
    }
    EXPECT_TRUE(read_all(full));
}

TEST(ZipReader, EntryModeTable) {
    struct Case {
        std::uint16_t made_by;
        std::uint32_t attributes;
        std::optional<std::uint32_t> mode;
    } cases[] = {
        {0x0314, 0, std::nullopt},
        {0x0314, 0100755u << 16, 0100755},
        {0x0314, 0x20, 0},  // Unix host: upper 16 bits, even when zero
        {0x0014, 0x01, 0100664 & 0555},
        {0x0014, 0x10, 040775},
        {0x0014, 0x11, 040775 & 0555},
        {0x0014, 0x20, 0100664},
        {0x0A14, 0x20, std::nullopt},
        {0x1314, 0100644u << 16, std::nullopt},
    };
    for (const Case& c : cases) {
        Entry e;
        e.version_made_by = c.made_by;
        e.external_attributes = c.attributes;
        EXPECT_EQ(e.mode(), c.mode) << std::hex << c.made_by << " " << c.attributes;
    }
}

// liblzma, told the size, refuses a valid stream with an end marker when a
// chunk of its input ends in the marker's last bytes: entries whose data
// passed a 256 KiB read boundary there failed with "Invalid LZMA data".
TEST(ZipReader, LzmaEndMarkerSplitByAReadChunkIsRead) {
    // Noise, which LZMA stores at a steady rate of a little over a byte per byte.
    auto noise = [](std::size_t size) {
        std::string out(size, '\0');
        std::uint32_t x = 2463534242u;
        for (char& c : out) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        return out;
    };
    const std::string all = noise(READ_CHUNK_FOR_TEST);
    auto payload_of = [](const std::string& data) {
        std::uint16_t flags = 0;
        return zel::testing::zip_compress(14, data, flags);
    };
    // Sizes whose stream, after the 9-byte LZMA header, ends 1 to 6 bytes
    // after the first read boundary.
    const std::size_t overhead = payload_of(all).size() - 9 - all.size();
    int found = 0;
    for (std::size_t size = all.size() - overhead - 8; size < all.size(); ++size) {
        const std::string data = all.substr(0, size);
        const std::string payload = payload_of(data);
        const std::size_t end = payload.size() - 9;
        if (end > READ_CHUNK_FOR_TEST + 32) {
            break;
        }
        if (end <= READ_CHUNK_FOR_TEST || end > READ_CHUNK_FOR_TEST + 6) {
            continue;
        }
        ++found;
        SCOPED_TRACE(end - READ_CHUNK_FOR_TEST);
        const std::string zip = build_zip(
            {{.name = "a", .data = data, .method = 14, .flags = 0x0002, .payload = payload}});
        const Status r = read_all(zip);
        EXPECT_TRUE(r) << r.error();
        // Unpacked as it arrives, byte by byte, the decoder is cut alike.
        EXPECT_TRUE(zel::testing::streams_like_extraction(zip, {1}));
    }
    EXPECT_GT(found, 0);
}

}  // namespace
}  // namespace zel::archive::zip
