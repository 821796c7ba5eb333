// Unpacking a ZIP from its front while it arrives (ZipStream): whatever it
// gives must be the tree extraction of the complete file gives, and where it
// cannot follow, it must say so and leave the caller to extract as before.
#include "archive/zip_stream.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/stream_compare.h"
#include "archive/texts.h"
#include "common/unique_fd.h"
#include "confined/space_budget.h"
#include "support/chunked_source.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace zel::archive {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zel::testing::build_zip;
using zel::testing::ChunkedSource;
using zel::testing::extract_streaming;
using zel::testing::extract_whole;
using zel::testing::HOST_MSDOS;
using zel::testing::read_file;
using zel::testing::streams_like_extraction;
using zel::testing::TempDir;
using zel::testing::ZipItem;
using zel::testing::ZipOptions;

// Unix modes sit in the upper 16 bits of the external attributes: 0100644 is a regular file,
// rw-r--r--.
constexpr std::uint32_t UNIX_FILE = 0100644u << 16;
// A regular file with execute bits, rwxr-xr-x; the cases expect the stream to carry this mode over
// as whole extraction does.
constexpr std::uint32_t UNIX_EXECUTABLE = 0100755u << 16;
// Type bits 0120000 mark a symbolic link; the entry's data is the link's target, as in
// "lib/link.so" whose data is "real.so".
constexpr std::uint32_t UNIX_LINK = 0120777u << 16;

// Text that every method compresses, longer than one read of the decoders.
std::string text(std::size_t size, char seed = 'a') {
    // Whole lines are appended until the size is reached, then the last one is cut, so the result
    // is exactly `size` bytes.
    std::string out;
    for (std::size_t i = 0; out.size() < size; ++i) {
        out += fmt::format("{} line {} of the test data {}\n", seed, i, i * 7919 % 1000);
    }
    out.resize(size);
    return out;
}

// Bytes that do not compress, so that entries span many chunks.
std::string noise(std::size_t size) {
    // A xorshift generator with a fixed seed, so every run builds the same bytes and a failure can
    // be repeated.
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Each byte is the low 8 bits of the state after one step.
        c = static_cast<char>(x);
    }
    return out;
}

// One committed Deflate64 fixture (7-Zip's), rebuilt with the builder so
// that its sizes can also come after its data.
ZipItem deflate64_item(bool descriptor) {
    // The payload is taken as it stands from the fixture, so the Deflate64 stream is one that
    // another tool wrote rather than one this code produced.
    const std::string zip =
        read_file(fs::path(ZEL_SOURCE_DIR) / "tests/installer/fixtures/deflate64_7z.zip");
    auto le16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<std::uint8_t>(zip[at]) |
                                        static_cast<std::uint8_t>(zip[at + 1]) << 8);
    };
    auto le32 = [&](std::size_t at) { return le16(at) | le16(at + 2) << 16; };
    // A local header is 30 fixed bytes followed by the name (length at offset 26) and the extra
    // field (length at offset 28); the data starts after both.
    const std::size_t data_at = 30 + le16(26) + le16(28);
    // The compressed size is the 32-bit field at offset 18 of the fixture's first local header;
    // le32 joins two little-endian halves.
    const std::string payload = zip.substr(data_at, le32(18));
    // The expected content comes from extracting the whole fixture; if that fails, EXPECT only
    // records it, and the .at below throws for a missing name.
    const auto whole = extract_whole(zip);
    EXPECT_TRUE(whole.ok());
    return {.name = "d64.bin",
            .data = whole.tree.at("d64.bin").content,
            .method = 9,
            .payload = payload,
            .descriptor = descriptor};
}

// Every method, with its sizes in the local header and, where the method
// ends its own stream, after its data.
std::vector<ZipItem> every_method(bool descriptor) {
    // One item per method number, each with its own name, size and seed, plus the Deflate64 item,
    // so a mix-up between entries shows.
    std::vector<ZipItem> items;
    const std::uint16_t methods[] = {0, 8, 12, 14, 20, 93, 95};
    for (const std::uint16_t method : methods) {
        // Stored and LZMA entries with their sizes after the data are left out; the fallback test
        // expects the stream to refuse exactly those.
        if ((method == 0 || method == 14) && descriptor) {
            continue;  // see GivesUpWhereItCannotFollow
        }
        // The size grows with the method number, and the seed letter is 'a' + method % 26: method
        // 12, for example, gives 70012 bytes seeded 'm'.
        items.push_back({.name = fmt::format("m{}/data.txt", method),
                         .data = text(70000 + method, static_cast<char>('a' + method % 26)),
                         .method = method,
                         .external_attributes = UNIX_FILE,
                         .descriptor = descriptor});
    }
    items.push_back(deflate64_item(descriptor));
    return items;
}

// One archive to stream: a label for the trace, the builder's items, and the builder's options,
// left at their defaults when omitted.
struct Case {
    const char* what;
    std::vector<ZipItem> items;
    ZipOptions options = {};
};

// Each archive here is one the stream must unpack to the same tree that extracting the complete
// file gives.
std::vector<Case> streamable_cases() {
    std::vector<ZipItem> unsigned_descriptors = every_method(true);
    // The same items, with descriptors written without their optional leading signature, so the
    // reader must recognise them from the sizes alone.
    for (ZipItem& item : unsigned_descriptors) {
        item.descriptor_signature = false;
    }
    // The cases below cover every method, ZIP64, modes, hostile names, links, a repeated name,
    // large entries, an empty archive, and a comment after the end record.
    return {
        {"every method, sizes in the local headers", every_method(false)},
        {"every method that ends its own stream, sizes after the data", every_method(true)},
        {"sizes after the data without the descriptor's signature", unsigned_descriptors},
        {"ZIP64, sizes in the local headers", every_method(false), {.zip64 = true}},
        {"ZIP64, sizes after the data", every_method(true), {.zip64 = true}},
        {"modes from the central directory",
         {
             {.name = "bin/run", .data = "#!/bin/sh\n", .external_attributes = UNIX_EXECUTABLE},
             {.name = "ro.txt", .data = "ro", .method = 8, .external_attributes = 0100444u << 16},
             {.name = "setuid", .data = "s", .external_attributes = 0104755u << 16},
             {.name = "dos-ro.txt", .data = "d", .host = HOST_MSDOS, .external_attributes = 0x01},
             {.name = "dos.txt", .data = "d", .host = HOST_MSDOS, .external_attributes = 0x20},
             {.name = "plain.txt", .data = "no attributes"},
         }},
        {"folders, names confined below the destination",
         {
             {.name = "d/", .external_attributes = 040755u << 16},
             {.name = "d/e/f.txt", .data = "f", .method = 8, .descriptor = true},
             {.name = "../../outside.txt", .data = "o"},
             {.name = "/etc/x", .data = "x"},
             {.name = "back\\slash.txt", .data = "b"},
             {.name = std::string("cut\0rest", 8), .data = "c"},
             {.name = "empty-folder/", .method = 8, .descriptor = true},
         }},
        {"links inside the tree",
         {
             {.name = "lib/real.so", .data = noise(300), .external_attributes = UNIX_EXECUTABLE},
             {.name = "lib/link.so", .data = "real.so", .external_attributes = UNIX_LINK},
             {.name = "up",
              .data = "lib/real.so",
              .method = 8,
              .external_attributes = UNIX_LINK,
              .descriptor = true},
             {.name = "lib/sub/back", .data = "../real.so", .external_attributes = UNIX_LINK},
         }},
        {"a repeated name: the last entry wins, the mode before it stays",
         {
             {.name = "same.txt", .data = "first", .external_attributes = UNIX_EXECUTABLE},
             {.name = "other.txt", .data = "between"},
             {.name = "same.txt", .data = "second, longer", .method = 8, .descriptor = true},
         }},
        {"entries far larger than the buffers",
         {
             {.name = "stored.bin", .data = noise(700000)},
             {.name = "deflated.bin", .data = noise(600000), .method = 8, .descriptor = true},
             {.name = "text.txt", .data = text(3 << 20), .method = 93, .descriptor = true},
         }},
        {"no entries at all", {}},
        {"a comment after the end record", {{.name = "a", .data = "a"}}, {.comment = "PK made"}},
    };
}

// The chunkings a download may hand over: single bytes, odd sizes that
// split every header and descriptor, and large pieces.
const std::vector<std::vector<std::size_t>> CHUNKINGS = {{1}, {7, 13, 3}, {4096}, {1 << 20}};

// Every streamable case is tried under every chunking in CHUNKINGS.
TEST(ZipStream, GivesTheTreeExtractionGivesForEveryFormOfEntry) {
    for (const Case& c : streamable_cases()) {
        const std::string zip = build_zip(c.items, c.options);
        for (const auto& chunks : CHUNKINGS) {
            // Single-byte chunks are skipped for archives over 1 MiB, since they only make the run
            // longer.
            if (chunks[0] == 1 && zip.size() > (1 << 20)) {
                continue;  // byte by byte, a few megabytes tell nothing more
            }
            SCOPED_TRACE(fmt::format("{}, chunks of {}", c.what, chunks[0]));
            // On a mismatch the message is the streaming helper's own explanation, from a second
            // streaming run of the same bytes.
            EXPECT_TRUE(streams_like_extraction(zip, chunks))
                << extract_streaming(zip, chunks).why();
        }
    }
}

// Where the stream is expected to give up: during unpack, while bytes arrive, or in finish, once
// the central directory can be checked.
enum class Step { Unpack, Finish };

// An archive the stream must refuse, the step that refuses it, and text the refusal must contain.
struct Fallback {
    const char* what;
    std::string zip;
    Step fails_in;
    // Matched with HasSubstr, so a case may give only the distinctive part of a longer message.
    std::string reason;  // part of the failure's text
};

// Two separate Zstandard frames placed back to back in one payload; that case expects the sizes
// after the entry to disagree with what the stream decoded.
std::string zstd_frames(const std::string& a, const std::string& b) {
    std::uint16_t flags = 0;
    return zel::testing::zip_compress(93, a, flags) + zel::testing::zip_compress(93, b, flags);
}

// For each archive the stream cannot follow, every chunking must fail in the expected step, and
// the comparison with whole extraction must never report a match.
TEST(ZipStream, GivesUpWhereItCannotFollowAndNeverGivesAnotherTree) {
    const std::string data = text(5000);
    const Fallback cases[] = {
        {"stored, with its sizes after its data",
         build_zip({{.name = "a", .data = data, .descriptor = true}}), Step::Unpack,
         "entry a is stored, with its sizes after its data"},
        {"encrypted",
         build_zip({{.name = "a", .data = "x", .flags = 1, .payload = "0123456789ab"}}),
         Step::Unpack, "entry a is encrypted"},
        {"an unknown method",
         build_zip({{.name = "a", .data = "x", .method = 99, .payload = "??"}}), Step::Unpack,
         "entry a uses compression method 99"},
        {"a self-extracting stub in front",
         "MZ\x90 stub that runs the archive\n" + build_zip({{.name = "a", .data = "x"}}),
         Step::Unpack, std::string(texts::STREAM_PREFIX)},
        // Decoded with its size unknown, where extraction knows it.
        {"LZMA, sizes after the data",
         build_zip({{.name = "a", .data = data, .method = 14, .descriptor = true}}), Step::Unpack,
         "LZMA entry a has its sizes after its data"},
        {"a descriptor with another CRC-32",
         build_zip({{.name = "a", .data = data, .method = 8, .crc = 1234, .descriptor = true}}),
         Step::Unpack, "the sizes after entry a do not match its data"},
        {"two Zstandard frames, sizes after the data",
         build_zip({{.name = "a",
                     .data = data + data,
                     .method = 93,
                     .payload = zstd_frames(data, data),
                     .descriptor = true}}),
         Step::Unpack, "the sizes after entry a do not match its data"},
        {"a folder holding data, sizes after it",
         build_zip({{.name = "d/", .data = "not empty", .method = 8, .descriptor = true}}),
         Step::Unpack, "folder entry d/ holds data"},
        {"a file below a name that is a link",
         build_zip({{.name = "l", .data = "d", .external_attributes = UNIX_LINK},
                    {.name = "l/x", .data = "x"}}),
         Step::Unpack, "Cannot create parent dir: "},
        {"a link, then a file of its name",
         build_zip({{.name = "t", .data = "t"},
                    {.name = "l", .data = "t", .external_attributes = UNIX_LINK},
                    {.name = "l", .data = "overwrites the link"}}),
         Step::Finish, "link l shares its path with another entry"},
        {"a file, then a link of its name",
         build_zip({{.name = "t", .data = "t"},
                    {.name = "l", .data = "a file"},
                    {.name = "l", .data = "t", .external_attributes = UNIX_LINK}}),
         Step::Finish, "link l shares its path with another entry"},
        {"a name written again after a read-only copy",
         build_zip({{.name = "r", .data = "1", .external_attributes = 0100444u << 16},
                    {.name = "r", .data = "2"}}),
         Step::Finish, "r is written twice, in an archive with read-only files or links"},
        // A file system that ignores case takes "L" and "l" for one name.
        {"a name written twice in an archive with links",
         build_zip({{.name = "t", .data = "t"},
                    {.name = "l", .data = "t", .external_attributes = UNIX_LINK},
                    {.name = "t", .data = "again"}}),
         Step::Finish, "t is written twice, in an archive with read-only files or links"},
        {"a link leading outside",
         build_zip({{.name = "l", .data = "../../etc/passwd", .external_attributes = UNIX_LINK}}),
         Step::Finish,
         "Cannot read ZIP: invalid Zip archive: link l points outside the destination"},
        {"a directory whose records overlap", zel::testing::overlapping_zip(), Step::Finish,
         "Overlapping entries"},
    };
    // Each case runs under every chunking, since a refusal must not depend on where the bytes are
    // split.
    for (const Fallback& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& chunks : CHUNKINGS) {
            const auto streamed = extract_streaming(c.zip, chunks);
            // Either unpack or finish fails; ok() covers both.
            ASSERT_FALSE(streamed.ok());
            if (c.fails_in == Step::Unpack) {
                // An Unpack case must already fail in unpack, before the central directory is
                // read.
                ASSERT_FALSE(streamed.unpacked);
                EXPECT_THAT(streamed.unpacked.error(), HasSubstr(c.reason));
            } else {
                // A Finish case must unpack without error; only the check against the central
                // directory refuses it.
                ASSERT_TRUE(streamed.unpacked) << streamed.unpacked.error();
                ASSERT_FALSE(streamed.finished);
                EXPECT_THAT(streamed.finished.error(), HasSubstr(c.reason));
            }
        }
        // The comparison helper must report false as well, so a caller falls back to whole
        // extraction instead of keeping a streamed tree.
        EXPECT_FALSE(streams_like_extraction(c.zip));
    }
}

// The central directory of a built ZIP (no ZIP64, no comment) as records
// that a test may change, drop or move, and the bytes in front of it.
struct Directory {
    // Every byte before the central directory: the local headers and the entries' data.
    std::string locals;
    // Each central-directory record, raw and in directory order, so a test can edit, swap, drop or
    // move them.
    std::vector<std::string> records;

    // Reads with memcpy, so an unaligned offset is fine; the value is in host byte order.
    static std::uint32_t get32(const std::string& s, std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, s.data() + at, 4);
        return v;
    }
    static void set32(std::string& s, std::size_t at, std::uint32_t v) {
        std::memcpy(s.data() + at, &v, 4);
    }

    // Assumes the end record is the last 22 bytes, with no archive comment and no ZIP64 records.
    explicit Directory(const std::string& zip) {
        const std::size_t eocd = zip.size() - 22;
        // The end record's 32-bit field at offset 16 is the directory's offset from the start of
        // the file.
        const std::size_t cd_offset = get32(zip, eocd + 16);
        locals = zip.substr(0, cd_offset);
        for (std::size_t at = cd_offset; at < eocd;) {
            // A record is 46 fixed bytes plus the name, extra and comment lengths at offsets 28,
            // 30 and 32; masking a 32-bit read with 0xFFFF keeps the 16-bit field, so "a.txt" with
            // no extra field and no comment gives 51 bytes.
            const std::size_t size = 46 + (get32(zip, at + 28) & 0xFFFF) +
                                     (get32(zip, at + 30) & 0xFFFF) +
                                     (get32(zip, at + 32) & 0xFFFF);
            records.push_back(zip.substr(at, size));
            at += size;
        }
    }

    // With `after` between the directory and its end record.
    std::string zip(const std::string& after = "") const {
        // Rebuilds the file from the parts as they are now, so edited or moved records give a
        // consistent end record.
        std::string out = locals;
        std::string directory;
        for (const std::string& r : records) {
            directory += r;
        }
        out += directory + after;
        std::string end(22, '\0');
        set32(end, 0, 0x06054b50);
        const auto count = static_cast<std::uint32_t>(records.size());
        // The count goes into both 16-bit fields, the entries on this disk and the total: 2
        // records give 0x00020002.
        set32(end, 8, count | count << 16);
        // The size counts only the records; the bytes in `after` lie between the directory and the
        // end record and are not part of it.
        set32(end, 12, static_cast<std::uint32_t>(directory.size()));
        // The directory offset is the length of `locals`, so dropping bytes from `locals` moves
        // the directory to match.
        set32(end, 16, static_cast<std::uint32_t>(locals.size()));
        return out + end;
    }
};

// Each case edits one thing in the directory that a stream, reading only local headers, cannot
// see; finish must name the first record that differs.
TEST(ZipStream, FinishRefusesACentralDirectoryThatDisagreesWithTheLocalHeaders) {
    const std::string base =
        build_zip({{.name = "a.txt", .data = text(3000, 'a'), .method = 8},
                   {.name = "b.txt", .data = text(2000, 'b'), .method = 8, .descriptor = true}});
    struct Disagreement {
        const char* what;
        std::string zip;
        std::string detail;
    };
    std::vector<Disagreement> cases;
    {
        Directory d(base);
        // Offset 46 is the first byte of the record's name.
        d.records[0][46] = 'z';  // "z.txt" in the directory, "a.txt" in the stream
        cases.push_back({"another name", d.zip(), "record 0 (z.txt) differs in its name"});
    }
    {
        Directory d(base);
        // Offset 16 holds the CRC-32; flipping its lowest bit is enough to make it differ.
        Directory::set32(d.records[1], 16, Directory::get32(d.records[1], 16) ^ 1);
        cases.push_back({"another CRC-32", d.zip(), "record 1 (b.txt) differs in its CRC-32"});
    }
    {
        Directory d(base);
        // Offset 24 holds the uncompressed size, 3001 against the 3000 bytes actually written.
        Directory::set32(d.records[0], 24, 3001);
        cases.push_back({"another size", d.zip(), "record 0 (a.txt) differs in its size"});
    }
    {
        Directory d(base);
        // Offset 10 holds the method, whose low byte is enough to change deflate into bzip2.
        d.records[1][10] = 12;  // bzip2 in the directory, deflate in the stream
        cases.push_back({"another method", d.zip(), "record 1 (b.txt) differs in its method"});
    }
    {
        Directory d(base);
        // Swapping records makes record 0 point at b's local header; the refusal names the offset.
        std::swap(d.records[0], d.records[1]);
        cases.push_back({"another order", d.zip(), "record 0 (b.txt) differs in its offset"});
    }
    {
        // Extraction takes the directory's order, so the first copy wins there.
        Directory d(
            build_zip({{.name = "same", .data = "first"}, {.name = "same", .data = "last"}}));
        // The directory now lists "last" before "first", so extraction writes "first" last and
        // keeps it, while the stream kept "last".
        std::swap(d.records[0], d.records[1]);
        cases.push_back(
            {"a repeated name in another order", d.zip(), "record 0 (same) differs in its offset"});
    }
    {
        // b's local header lies after the directory: a reader of the
        // complete file finds it, the stream stops before it.
        Directory d(base);
        // Offset 42 holds the record's local header offset.
        const std::size_t b_offset = Directory::get32(d.records[1], 42);
        // b's local header and data are cut from `locals` and placed after the directory, where
        // only a reader of the complete file looks.
        const std::string b_local = d.locals.substr(b_offset);
        d.locals.resize(b_offset);
        std::size_t directory_size = 0;
        for (const auto& r : d.records) {
            directory_size += r.size();
        }
        // The moved bytes begin right after the directory, which now begins at b_offset, so their
        // new offset is b_offset plus the directory's unchanged size.
        Directory::set32(d.records[1], 42, static_cast<std::uint32_t>(b_offset + directory_size));
        cases.push_back(
            {"a record only in the directory", d.zip(b_local), "2 records for 1 entries"});
    }
    {
        Directory d(base);
        // The directory loses b's record, while the stream still meets b's local header.
        d.records.pop_back();
        cases.push_back({"an entry only in the stream", d.zip(), "1 records for 2 entries"});
    }
    for (const Disagreement& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case unpacks without error; only finish compares the stream with the directory.
        const auto streamed = extract_streaming(c.zip, {4096});
        ASSERT_TRUE(streamed.unpacked) << streamed.unpacked.error();
        ASSERT_FALSE(streamed.finished);
        // The full message is checked: the format in texts with this case's detail filled in.
        EXPECT_EQ(streamed.finished.error(), fmt::format(texts::STREAM_DISAGREES, c.detail));
        // The comparison helper must not report a match for these archives either.
        EXPECT_FALSE(streams_like_extraction(c.zip));
    }
    // The disagreements that extraction does not refuse give it another
    // tree than the stream's: these are what the comparison exists for.
    EXPECT_TRUE(extract_whole(cases[0].zip).tree.contains("z.txt"));
    // cases[5], the repeated name: the directory's order makes extraction keep "first".
    EXPECT_EQ(extract_whole(cases[5].zip).tree.at("same").content, "first");
    // cases[6]: whole extraction finds b.txt through the moved offset, though the stream never
    // reached it.
    EXPECT_TRUE(extract_whole(cases[6].zip).tree.contains("b.txt"));
    // cases[7]: the directory has no record for b.txt, so whole extraction leaves it out, while
    // the stream wrote it.
    EXPECT_FALSE(extract_whole(cases[7].zip).tree.contains("b.txt"));
}

// Two parts: a source that simply ends early, and one whose read fails; each must fail unpack and
// leave nothing beside the destination.
TEST(ZipStream, ACutOrFailingSourceFailsTheUnpackingAndWritesOnlyBelowTheDestination) {
    const std::string zip = build_zip({
        {.name = "one/a.txt", .data = text(9000), .method = 8, .descriptor = true},
        {.name = "two/b.bin", .data = noise(5000)},
        {.name = "c.txt", .data = text(4000, 'c'), .method = 12},
    });
    // The directory's offset, read from the end record; every cut point below falls at or before
    // it, so some entry data or header is always missing.
    const std::size_t directory = Directory::get32(zip, zip.size() - 22 + 16);
    // Cuts at the start, inside the first local header, inside the first entry's data, in the
    // middle, just before the directory, and at it.
    const std::size_t points[] = {
        0, 2, 20, 40, 400, directory / 2, directory - 30, directory - 1, directory};
    for (const std::size_t at : points) {
        SCOPED_TRACE(fmt::format("cut at {}", at));
        // 1000-byte chunks, so many of the cuts fall inside a chunk.
        const auto cut = extract_streaming(zip.substr(0, at), {1000});
        ASSERT_FALSE(cut.unpacked);
        // Cut in a header or between entries, the stream says so; cut in
        // an entry's data, its decoder does, as extraction's would.
        const std::string& error = cut.unpacked.error();
        // Either prefix is accepted, because it depends on whether the cut falls in a header or
        // inside a decoder's input.
        EXPECT_TRUE(error.starts_with("The ZIP cannot be unpacked as it arrives: it ends") ||
                    error.starts_with("Cannot extract file: invalid Zip archive: "))
            << error;
    }
    // The fail points include the last byte, so a failure there must still fail the whole unpack.
    for (const std::size_t at :
         {std::size_t{0}, std::size_t{40}, directory / 2, directory, zip.size() - 1}) {
        SCOPED_TRACE(fmt::format("fails at {}", at));
        TempDir tmp;
        const fs::path dest = tmp / "dest";
        fs::create_directories(dest);
        // The destination is opened as a directory, and its descriptor is what the stream and the
        // budget are given.
        UniqueFd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto budget = confined::SpaceBudget::of(fd.get(), dest);
        ZipStream stream(fd.get(), dest, budget);
        ChunkedSource source(zip, {1000});
        // The check below expects the unpack error to contain the source's own error text.
        source.fail_after = at;
        const Status unpacked = stream.unpack(source);
        ASSERT_FALSE(unpacked);
        EXPECT_THAT(unpacked.error(), HasSubstr(source.error));
        // After a failed unpack, finish refuses whatever archive it is given.
        EXPECT_FALSE(stream.finish(fd.get(), budget, nullptr));
        // The destination must be the only entry in the temporary directory, so nothing was
        // written next to it.
        for (const auto& e : fs::directory_iterator(tmp.path())) {
            EXPECT_EQ(e.path(), dest) << "written beside the destination";
        }
    }
}

// Hands out the archive up to `gate`; a read beyond it is refused unless
// `ready` holds by then. A condition, not a timer: an unpacker that asked for
// bytes after an entry before writing it would stall a real download whose
// server sends the rest only once the entry is there.
class GatedSource final : public ByteSource {
  public:
    // `ready` is called at most once, on the first read that starts at the gate.
    GatedSource(std::string data, std::size_t gate, std::function<bool()> ready)
        : data_(std::move(data)), gate_(gate), ready_(std::move(ready)) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        // Only the read that begins exactly at the gate asks; reads before it stop at the gate, so
        // none can pass it without asking.
        if (at_ == gate_ && !opened_) {
            if (!ready_()) {
                return fail("asked for bytes after the entry before it was written");
            }
            // Once opened, the rest of the archive is handed out without asking again.
            opened_ = true;
        }
        const std::size_t end = opened_ ? data_.size() : gate_;
        // At most 64 KiB per read; at the end, end - at_ is zero and the 0 returned marks the end
        // of the data. With the gate at 100 and at_ at 90, a read returns 10 bytes, and the next
        // read starts at the gate.
        const std::size_t n = std::min({out.size(), end - at_, std::size_t{65536}});
        std::memcpy(out.data(), data_.data() + at_, n);
        at_ += n;
        return n;
    }

  private:
    // The whole archive; only the bytes before gate_ can be read until ready_ holds.
    std::string data_;
    std::size_t gate_;
    std::function<bool()> ready_;
    // The position of the next byte to hand out.
    std::size_t at_ = 0;
    // Set once ready_ has held, and never cleared.
    bool opened_ = false;
};

// With both kinds of entry, the first file must be complete on disk before the stream asks for any
// byte past its compressed data.
TEST(ZipStream, AnEntryIsWrittenBeforeAnyByteAfterItsDataIsAskedFor) {
    // 700000 bytes of noise, far larger than one read of the stream, so the file is written over
    // many reads before the gate.
    const std::string first = noise(700000);
    for (const bool descriptor : {false, true}) {
        SCOPED_TRACE(descriptor ? "sizes after the data" : "sizes in the local header");
        const std::string zip = build_zip({
            {.name = "first.bin", .data = first, .method = 8, .descriptor = descriptor},
            {.name = "second.txt", .data = "after the gate"},
        });
        // The gate: the end of the first entry's compressed data, before the
        // second's local header and, with sizes after the data, the 16 bytes
        // of the first one's descriptor.
        const std::size_t data_end =
            Directory::get32(Directory(zip).records[1], 42) - (descriptor ? 16 : 0);
        TempDir tmp;
        const fs::path dest = tmp / "dest";
        fs::create_directories(dest);
        UniqueFd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto budget = confined::SpaceBudget::of(fd.get(), dest);
        ZipStream stream(fd.get(), dest, budget);
        // The condition asks for the whole content, not just the file's existence, so a file still
        // being written counts as not ready.
        GatedSource source(zip, data_end, [&] {
            return fs::exists(dest / "first.bin") && read_file(dest / "first.bin") == first;
        });
        const Status unpacked = stream.unpack(source);
        EXPECT_TRUE(unpacked) << unpacked.error();
        // The second entry is written too, so the stream went on past the gate.
        EXPECT_EQ(read_file(dest / "second.txt"), "after the gate");
    }
}

// The most that may still be taken from `budget`, found with check().
std::uint64_t room_left(const confined::SpaceBudget& budget) {
    std::uint64_t low = 0;
    // 2^62 is taken as more than any file system reports; the test skips when even this passes.
    std::uint64_t high = std::uint64_t{1} << 62;
    while (low < high) {
        // Rounding mid up keeps the loop finite: with high = low + 1, mid is high, and either
        // branch makes them equal.
        const std::uint64_t mid = low + (high - low + 1) / 2;
        // check only asks; nothing is taken from the budget during the search.
        if (budget.check({.bytes = mid, .inodes = 0})) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return low;
}

// Both ways the 6 MiB entry can meet the limit must end in the budget's refusal, with the 1 MiB
// entry kept.
TEST(ZipStream, TheBudgetReachedWhileStreamingIsTheBudgetsRefusal) {
    struct Case {
        const char* what;
        bool descriptor;
    } cases[] = {
        {"refused before the entry is written, from its local header's size", false},
        {"refused while it grows, its sizes after its data", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path dest = tmp / "dest";
        fs::create_directories(dest);
        UniqueFd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto budget = confined::SpaceBudget::of(fd.get(), dest);
        // A budget that accepts 2^62 bytes has no real limit to reach.
        if (budget.check({.bytes = std::uint64_t{1} << 62, .inodes = 0})) {
            GTEST_SKIP() << "this file system reports no free space figures";
        }
        // Room for the first entry and a little more, not for the second.
        const std::uint64_t keep = 3 << 20;
        // Takes all the room but `keep`, so the stream's own needs meet the limit partway through
        // the archive.
        ASSERT_TRUE(budget.take({.bytes = room_left(budget) - keep, .inodes = 0}));
        // Noise does not shrink when deflated, so written sizes are close to the compressed data
        // the stream reads.
        const std::string zip = build_zip({
            {.name = "fits.bin", .data = noise(1 << 20), .method = 8, .descriptor = c.descriptor},
            {.name = "too-big.bin",
             .data = noise(6 << 20),
             .method = 8,
             .descriptor = c.descriptor},
        });
        ZipStream stream(fd.get(), dest, budget);
        // 64 KiB chunks, so the second entry grows over many reads before the limit is reached.
        ChunkedSource source(zip, {65536});
        const Status unpacked = stream.unpack(source);
        ASSERT_FALSE(unpacked);
        EXPECT_THAT(unpacked.error(),
                    StartsWith("Not enough disk space to unpack into " + dest.string() + ": "));
        // The refusal must come from the budget itself, not from a full file system.
        EXPECT_TRUE(budget.refused());
        EXPECT_EQ(fs::file_size(dest / "fits.bin"), 1u << 20);
        if (fs::exists(dest / "too-big.bin")) {
            // Whatever was written of the refused entry stays within the room that was left.
            EXPECT_LE(fs::file_size(dest / "too-big.bin"), keep);
        }
    }
}

// A ZIP of one entry of `size` zero bytes, deflated as it is read and never
// held whole, its sizes after its data.
class GeneratedZip final : public ByteSource {
  public:
    // Raw deflate (window bits -15, so no zlib header) at level 1; the local header sets bit 3, so
    // its CRC-32 and sizes stay zero.
    explicit GeneratedZip(std::uint64_t size) : left_(size) {
        deflateInit2(&z_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        // Version 20 at offset 4, the sizes-after-data flag at 6, method 8 at 8, name length 4 at
        // 26, and the name "zero".
        std::string header(30, '\0');
        Directory::set32(header, 0, 0x04034b50);
        header[4] = 20;
        header[6] = 0x08;  // sizes after the data
        header[8] = 8;     // deflate
        header[26] = 4;
        pending_ = header + "zero";
    }
    // Releases the deflate state.
    ~GeneratedZip() override { deflateEnd(&z_); }

    // Produces until there are bytes to hand out or the archive has ended; after that, an empty
    // buffer returns 0, the end of the data.
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        while (pending_.empty() && !ended_) {
            produce();
        }
        const std::size_t n = std::min(out.size(), pending_.size());
        std::memcpy(out.data(), pending_.data(), n);
        pending_.erase(0, n);
        return n;
    }

  private:
    void produce() {
        // One shared 64 KiB buffer of zeros is the input for every piece.
        static const std::string zeros(1 << 16, '\0');
        std::string chunk(1 << 16, '\0');
        // At most 64 KiB per call; a 160 MiB entry takes 2560 calls.
        const std::size_t in =
            static_cast<std::size_t>(std::min<std::uint64_t>(left_, zeros.size()));
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z_.avail_in = static_cast<uInt>(in);
        // The CRC-32 is carried over the input as it is read, for the descriptor at the end.
        crc_ = static_cast<std::uint32_t>(crc32_z(crc_, z_.next_in, in));
        left_ -= in;
        do {
            z_.next_out = reinterpret_cast<Bytef*>(chunk.data());
            z_.avail_out = static_cast<uInt>(chunk.size());
            // Z_FINISH on the last piece ends the deflate stream; earlier pieces leave zlib free
            // to hold output back.
            deflate(&z_, left_ == 0 ? Z_FINISH : Z_NO_FLUSH);
            pending_.append(chunk.data(), chunk.size() - z_.avail_out);
        } while (z_.avail_out == 0);
        if (left_ == 0) {
            std::string descriptor(16, '\0');
            Directory::set32(descriptor, 0, 0x08074b50);
            Directory::set32(descriptor, 4, crc_);
            // total_out and total_in are the compressed and uncompressed sizes, cut to 32 bits;
            // 160 MiB fits.
            Directory::set32(descriptor, 8, static_cast<std::uint32_t>(z_.total_out));
            Directory::set32(descriptor, 12, static_cast<std::uint32_t>(z_.total_in));
            // An end record with no entries and an empty directory; the test checks only what
            // unpack wrote.
            std::string end(22, '\0');
            Directory::set32(end, 0, 0x06054b50);
            pending_ += descriptor + end;
            ended_ = true;
        }
    }

    z_stream z_{};
    // Uncompressed bytes not yet fed to deflate.
    std::uint64_t left_;
    std::uint32_t crc_ = 0;
    // Bytes produced but not yet handed out.
    std::string pending_;
    // Set once the descriptor and end record are in pending_; after that, produce is no longer
    // called.
    bool ended_ = false;
};

// ru_maxrss is the peak resident size so far, in KiB on Linux; it only grows, so the difference
// between two readings is how far the peak rose in between.
long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(ZipStream, ALargeEntryFlowsThroughFixedBuffers) {
    TempDir tmp;
    const fs::path dest = tmp / "dest";
    fs::create_directories(dest);
    UniqueFd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto budget = confined::SpaceBudget::of(fd.get(), dest);
    // 160 MiB of zeros: deflate makes them small, and the source never holds them whole, so any
    // growth in memory comes from the stream.
    constexpr std::uint64_t size = std::uint64_t{160} << 20;
    const long before = peak_rss_kib();
    {
        // The stream and the source go out of scope before the peak is read again; the peak
        // already covers their lifetime.
        ZipStream stream(fd.get(), dest, budget);
        GeneratedZip source(size);
        // The generated archive has an empty directory, so only unpack is called here.
        ASSERT_TRUE(stream.unpack(source));
    }
    // Holding the entry, or any part of it in proportion to its size, would
    // show as a peak of 160 MiB more; the buffers and decoder take about one.
    // AddressSanitizer keeps freed memory in quarantine (256 MiB), so the
    // peak tells nothing there.
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(peak_rss_kib() - before, 24 * 1024);
#else
    (void)before;
#endif
    // The file on disk has the full size, so all 160 MiB passed through the stream.
    EXPECT_EQ(fs::file_size(dest / "zero"), size);
}

}  // namespace
}  // namespace zel::archive
