/*
 * Carries out the two unpackings that the comparison tests set side by side. extract_whole opens,
 * weighs and extracts the complete ZIP. extract_streaming feeds ZipStream the bytes in chunks and
 * then calls finish with the complete file. streams_like_extraction runs both and reports any
 * difference as test failures. Each path first collects the hasher's digests and a snapshot of the
 * destination, and only then calls make_removable. That order is required because make_removable
 * rewrites every permission the snapshot records.
 */
#include "archive/stream_compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive/file_hasher.h"
#include "archive/zip_extract.h"
#include "archive/zip_reader.h"
#include "archive/zip_stream.h"
#include "common/unique_fd.h"
#include "confined/space_budget.h"
#include "support/chunked_source.h"
#include "support/temp_dir.h"

namespace zel::testing {

// The mode is printed in octal and the content is cut to 40 bytes, with "..." when it is longer,
// so a failed tree comparison stays readable.
void PrintTo(const Node& node, std::ostream* os) {
    *os << node.kind << " " << std::oct << node.mode << std::dec << " \""
        << node.content.substr(0, 40) << (node.content.size() > 40 ? "...\"" : "\"");
}

namespace {

// Uses lstat, so a link is recorded by its target and never followed. Only the low twelve mode
// bits are kept, which are the permission, set-id and sticky bits.
Tree snapshot(const fs::path& root) {
    Tree out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat st {};
        // An entry that cannot be stated is reported as a failure, and the walk continues.
        if (::lstat(it->path().c_str(), &st) != 0) {
            ADD_FAILURE() << "cannot stat " << it->path();
            continue;
        }
        Node node{.mode = static_cast<unsigned>(st.st_mode & 07777)};
        if (S_ISLNK(st.st_mode)) {
            node.kind = 'l';
            node.content = fs::read_symlink(it->path()).native();
        } else if (S_ISDIR(st.st_mode)) {
            node.kind = 'd';
        } else {
            node.kind = 'f';
            // A file left without read permission is compared by its size.
            node.content =
                (st.st_mode & 0400) != 0 ? read_file(it->path()) : std::to_string(st.st_size);
        }
        // Keys are paths relative to `root`, and the map keeps them sorted. Two trees therefore
        // compare equal whatever order the walk visited them in.
        out.emplace(fs::relative(it->path(), root).native(), std::move(node));
    }
    return out;
}

// `hashed` keeps every hand-over in order, repeats included. `digests` keeps only the last digest
// for a repeated path, because each later assignment overwrites the earlier one.
void take_digests(archive::FileHasher& hasher, Unpacked& out) {
    for (auto& d : hasher.finish()) {
        out.hashed.push_back(d.path);
        out.digests[d.path] = d.sha256;
    }
}

// Files left unreadable would stop the temporary folder's removal.
void make_removable(const fs::path& root) {
    // The recursive iterator opens a directory only on the increment after its entry is visited.
    // Because the chmod happens first, a directory left 0500 or 0000 can still be entered and
    // cleared.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // Links are skipped because chmod acts on a link's target, which could lie outside `root`.
        if (!it->is_symlink()) {
            ::chmod(it->path().c_str(), it->is_directory() ? 0755 : 0644);
        }
    }
}

// Creates the destination and any missing parents, then opens it as a directory descriptor for the
// unpackers.
UniqueFd open_dir(const fs::path& dir) {
    fs::create_directories(dir);
    return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

// If opening fails, that error becomes `unpacked` and nothing else runs. If weighing refuses the
// archive, extraction is skipped. `finished` is never assigned on this path.
Unpacked extract_whole(const std::string& zip) {
    TempDir tmp;
    write_file(tmp / "c.zip", zip);
    const fs::path dest = tmp / "dest";
    UniqueFd dest_fd = open_dir(dest);
    UniqueFd zip_fd(::open((tmp / "c.zip").c_str(), O_RDONLY | O_CLOEXEC));
    Unpacked out;
    archive::FileHasher hasher;
    auto opened = archive::zip::Archive::open(zip_fd.get());
    if (!opened) {
        out.unpacked = fail(opened.error());
    } else {
        // The same budget object is passed to weigh_zip and then to extract_zip.
        auto budget = confined::SpaceBudget::of(dest_fd.get(), dest);
        out.unpacked = archive::weigh_zip(*opened, budget);
        if (out.unpacked) {
            out.unpacked = archive::extract_zip(*opened, dest_fd.get(), dest, budget, &hasher);
        }
    }
    // Digests and the tree are taken whether unpacking succeeded or failed.
    take_digests(hasher, out);
    out.tree = snapshot(dest);
    make_removable(dest);
    return out;
}

// The destination sits two levels down, beside a neighbour file. This lets the directory checks at
// the end catch anything written next to it.
Unpacked extract_streaming(const std::string& zip, const std::vector<std::size_t>& chunks) {
    TempDir tmp;
    write_file(tmp / "neighbour.txt", "kept");
    const fs::path dest = tmp / "stage" / "dest";
    UniqueFd dest_fd = open_dir(dest);
    Unpacked out;
    archive::FileHasher hasher;
    {
        // The budget, stream and source live in this inner scope, so they are destroyed before the
        // digests and the tree are read.
        auto budget = confined::SpaceBudget::of(dest_fd.get(), dest);
        // This copy records the budget before unpacking, and it is handed to finish.
        const auto at_start = budget;
        archive::ZipStream stream(dest_fd.get(), dest, budget);
        ChunkedSource source(zip, chunks);
        out.unpacked = stream.unpack(source);
        if (out.unpacked) {
            // A successful unpack must have pulled every byte of the source.
            EXPECT_EQ(source.delivered(), zip.size()) << "the source was not read to its end";
            // The complete archive is written only now, for finish to read. This is why the
            // directory check below accepts c.zip.
            write_file(tmp / "c.zip", zip);
            UniqueFd zip_fd(::open((tmp / "c.zip").c_str(), O_RDONLY | O_CLOEXEC));
            out.finished = stream.finish(zip_fd.get(), at_start, &hasher);
        }
    }
    take_digests(hasher, out);
    out.tree = snapshot(dest);
    make_removable(dest);
    // Nothing beside the destination: the neighbour, the archive, the stage.
    for (const auto& e : fs::directory_iterator(tmp.path())) {
        // Only the neighbour file, the archive and the stage may remain beside the destination.
        const std::string name = e.path().filename().native();
        EXPECT_TRUE(name == "neighbour.txt" || name == "c.zip" || name == "stage") << name;
    }
    // Inside the stage, only the destination may remain.
    for (const auto& e : fs::directory_iterator(tmp / "stage")) {
        EXPECT_EQ(e.path().filename(), "dest");
    }
    EXPECT_EQ(read_file(tmp / "neighbour.txt"), "kept");
    return out;
}

bool streams_like_extraction(const std::string& zip, const std::vector<std::size_t>& chunks) {
    const Unpacked whole = extract_whole(zip);
    const Unpacked streamed = extract_streaming(zip, chunks);
    // If streaming gives up, nothing is compared and no failure is recorded. The false return says
    // the ZIP did not stream.
    if (!streamed.ok()) {
        return false;
    }
    // Once streaming has succeeded, extraction must succeed too. The tree, the order of hand-overs
    // and the digests must all match.
    EXPECT_TRUE(whole.ok()) << "streamed where extraction refuses: "
                            << (whole.unpacked ? "" : whole.unpacked.error());
    EXPECT_EQ(streamed.tree, whole.tree) << "streamed into another tree";
    EXPECT_EQ(streamed.hashed, whole.hashed) << "the hasher was handed other files";
    EXPECT_EQ(streamed.digests, whole.digests) << "the hasher saw other contents";
    return true;
}

}  // namespace zel::testing
