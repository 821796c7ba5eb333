// Applying delta packages (format in delta.h) that package_reader has read
// and checked. Applying runs in the launcher on a downloaded package, so
// every file-system step below the installed and the output trees is taken
// without following links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "confined/confined_path.h"
#include "confined/space_budget.h"
#include "delta/delta.h"
#include "delta/format.h"
#include "delta/package_reader.h"
#include "delta/texts.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace zel::delta {

namespace {

std::string cannot_apply(const fs::path& destination, std::string_view detail) {
    return fmt::format(texts::CANNOT_UPDATE, display_path(destination), detail);
}

struct ZstdDCtx {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    ~ZstdDCtx() { ZSTD_freeDCtx(ctx); }
};

// Writes, hashes and counts what is rebuilt for one file; refuses anything
// beyond the listed size as it arrives.
class Sink {
  public:
    Sink(int fd, std::uint64_t limit) : fd_(fd), limit_(limit) {}
    Status put(const void* data, std::size_t n) {
        if (n > limit_ - written_) {
            return fail(std::string(texts::LARGER_THAN_LISTED));
        }
        if (auto written = write_all(fd_, data, n); !written) {
            return written;
        }
        sha_.update(data, n);
        written_ += n;
        return {};
    }
    std::uint64_t written() const { return written_; }
    std::string digest() { return sha_.hex_digest(); }

  private:
    int fd_;
    std::uint64_t limit_;
    std::uint64_t written_ = 0;
    Sha256 sha_;
};

class Applier {
  public:
    Applier(const fs::path& delta, int delta_fd, const Package& package, const fs::path& shown,
            ApplyStats* stats = nullptr, const KnownDigest* known = nullptr)
        : delta_(delta),
          delta_fd_(delta_fd),
          package_(package),
          shown_(shown),
          stats_(stats),
          known_(known),
          in_(BUFFER),
          out_(BUFFER) {}

    // The old file `from` (empty: the installed file itself, `old_name` in
    // `old_dir_fd`) opened for reading, or why it cannot be used.
    Result<UniqueFd> open_old(int old_dir_fd, const std::string& from, const std::string& name) {
        UniqueFd parent;
        int dir = old_dir_fd;
        std::string leaf = name;
        if (!from.empty()) {
            auto opened =
                confined::open_directory_below(old_dir_fd, shown_, parent_of(from), false);
            if (!opened) {
                return fail(cannot_apply(shown_, fmt::format(texts::INSTALLED_MISSING, from)));
            }
            parent = std::move(*opened);
            dir = parent.get();
            leaf = name_of(from);
        }
        UniqueFd fd(open_retrying(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return fail(cannot_apply(
                shown_, fmt::format(texts::INSTALLED_MISSING, from.empty() ? name : from)));
        }
        return fd;
    }

    Status copy_old(int old_fd, Sink& sink, const std::string& from) {
        for (std::uint64_t at = 0;;) {
            auto n = pread_full(old_fd, in_.data(), in_.size(), at);
            if (!n) {
                return fail(cannot_apply(shown_, n.error()));
            }
            if (*n == 0) {
                return {};
            }
            if (auto st = sink.put(in_.data(), *n); !st) {
                return fail(cannot_apply(shown_, changed(from)));
            }
            at += *n;
        }
    }

    std::string changed(const std::string& from) const {
        return fmt::format(texts::INSTALLED_CHANGED, from.empty() ? display_path(shown_) : from);
    }

    // Decodes the entry's frame, with `prefix` as the patch base when given.
    Status decode(const Entry& e, Sink& sink, const std::string* prefix) {
        return decode(e, e.offset, e.length, sink, prefix);
    }

    // Decodes the one frame at `offset` (`length` bytes) of the entry's data.
    Status decode(const Entry& e, std::uint64_t offset, std::uint64_t length, Sink& sink,
                  const std::string* prefix) {
        ZstdDCtx d;
        if (d.ctx == nullptr ||
            ZSTD_isError(ZSTD_DCtx_setParameter(d.ctx, ZSTD_d_windowLogMax, MAX_WINDOW_LOG)) ||
            (prefix != nullptr &&
             ZSTD_isError(ZSTD_DCtx_refPrefix(d.ctx, prefix->data(), prefix->size())))) {
            return fail(cannot_apply(shown_, os_error(ENOMEM)));
        }
        const std::uint64_t end = package_.data_start + offset + length;
        std::uint64_t pos = package_.data_start + offset;
        ZSTD_inBuffer input{in_.data(), 0, 0};
        std::size_t ret = 1;
        bool flushing = false;
        for (;;) {
            if (!flushing && input.pos == input.size) {
                if (pos == end) {
                    break;
                }
                const std::size_t want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(in_.size(), end - pos));
                auto n = pread_full(delta_fd_, in_.data(), want, pos);
                if (!n || *n != want) {
                    return fail(invalid(delta_, n ? texts::TRUNCATED : n.error()));
                }
                input = {in_.data(), want, 0};
                pos += want;
            }
            ZSTD_outBuffer output{out_.data(), out_.size(), 0};
            ret = ZSTD_decompressStream(d.ctx, &output, &input);
            if (ZSTD_isError(ret)) {
                return fail(cannot_apply(shown_, fmt::format(texts::PATCH_DOES_NOT_APPLY, name(e),
                                                             ZSTD_getErrorName(ret))));
            }
            if (auto st = sink.put(out_.data(), output.pos); !st) {
                return fail(
                    cannot_apply(shown_, fmt::format(texts::ENTRY_IS, name(e), st.error())));
            }
            flushing = output.pos == output.size;
            // 0: the frame is decoded and all of it flushed, even when the
            // output buffer happens to be exactly full.
            if (ret == 0) {
                if (input.pos != input.size || pos != end) {
                    return fail(invalid(delta_, fmt::format(texts::TRAILING_BYTES, e.path)));
                }
                break;
            }
        }
        if (ret != 0) {
            return fail(cannot_apply(shown_, fmt::format(texts::PATCH_TRUNCATED, name(e))));
        }
        return {};
    }

    std::string name(const Entry& e) const {
        return e.path.empty() ? display_path(shown_) : e.path;
    }

    // Follows the steps of a "chunks" entry: ranges of the installed file and
    // frames of the delta, each streamed through the fixed buffers.
    Status rebuild_from_chunks(const Entry& e, int old_fd, Sink& sink) {
        struct stat st {};
        if (::fstat(old_fd, &st) != 0) {
            return fail(cannot_apply(shown_, changed(e.from)));
        }
        const auto old_size = static_cast<std::uint64_t>(st.st_size);
        std::uint64_t frame = 0;
        for (const ChunkOp& op : e.ops) {
            const std::uint64_t before = sink.written();
            if (op.copy) {
                if (op.at + op.size > old_size) {
                    return fail(cannot_apply(shown_, changed(e.from)));
                }
                for (std::uint64_t done = 0; done < op.size;) {
                    const std::size_t want = static_cast<std::size_t>(
                        std::min<std::uint64_t>(in_.size(), op.size - done));
                    auto n = pread_full(old_fd, in_.data(), want, op.at + done);
                    if (!n || *n != want) {
                        return fail(cannot_apply(shown_, changed(e.from)));
                    }
                    if (auto put = sink.put(in_.data(), want); !put) {
                        return fail(cannot_apply(
                            shown_, fmt::format(texts::ENTRY_IS, name(e), put.error())));
                    }
                    done += want;
                }
            } else {
                if (auto decoded = decode(e, e.offset + frame, op.length, sink, nullptr);
                    !decoded) {
                    return decoded;
                }
                frame += op.length;
            }
            if (sink.written() - before != op.size) {
                return fail(cannot_apply(shown_, fmt::format(texts::NOT_AS_LISTED, name(e))));
            }
        }
        return {};
    }

    // Writes the entry's content into `sink` from where its source says.
    Status write_content(const Entry& e, int old_dir_fd, const std::string& old_name, Sink& sink) {
        if (e.source == Source::Data) {
            return decode(e, sink, nullptr);
        }
        auto old = open_old(old_dir_fd, e.from, old_name);
        if (!old) {
            return fail(old.error());
        }
        switch (e.source) {
            case Source::Old:
                return copy_old(old->get(), sink, e.from);
            case Source::Chunks:
                return rebuild_from_chunks(e, old->get(), sink);
            case Source::Patch:
            case Source::Data:
                break;
        }
        return patch(e, old->get(), sink);
    }

    // Decodes a patch against the installed file open on `old_fd`, which
    // must be the one the patch was made from.
    Status patch(const Entry& e, int old_fd, Sink& sink) {
        struct stat st {};
        if (::fstat(old_fd, &st) != 0 ||
            static_cast<std::uint64_t>(st.st_size) > MAX_PATCHED_FILE) {
            return fail(cannot_apply(shown_, changed(e.from)));
        }
        auto base = read_whole(old_fd, static_cast<std::uint64_t>(st.st_size));
        if (!base) {
            return fail(cannot_apply(shown_, base.error()));
        }
        if (sha256_hex(*base) != e.from_sha256) {
            return fail(cannot_apply(shown_, changed(e.from)));
        }
        return decode(e, sink, &*base);
    }

    // Rebuilds one file as `out_name` in `out_dir_fd`.
    Status rebuild_file(const Entry& e, int old_dir_fd, const std::string& old_name, int out_dir_fd,
                        const std::string& out_name) {
        UniqueFd out(open_retrying(out_dir_fd, out_name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
        if (!out.valid()) {
            return fail(
                cannot_apply(shown_, fmt::format(texts::ENTRY_ERROR, name(e), os_error(errno))));
        }
        Sink sink(out.get(), e.size);
        if (auto st = write_content(e, old_dir_fd, old_name, sink); !st) {
            return st;
        }
        if (sink.written() != e.size || sink.digest() != e.sha256) {
            return fail(cannot_apply(shown_, e.source == Source::Old
                                                 ? changed(e.from)
                                                 : fmt::format(texts::NOT_AS_LISTED, name(e))));
        }
        if (::fchmod(out.get(), e.mode) != 0) {
            return fail(cannot_apply(shown_, os_error(errno)));
        }
        if (e.mtime) {
            const timespec times[2] = {*e.mtime, *e.mtime};
            if (::futimens(out.get(), times) != 0) {
                return fail(cannot_apply(shown_, os_error(errno)));
            }
        }
        if (out.close() != 0) {
            return fail(cannot_apply(shown_, os_error(errno)));
        }
        return {};
    }

    // Whether the new tree may take the installed file `st` for entry `e`
    // without writing it: nothing but the name may differ. The mode and the
    // time are compared with the installed file as it is, not as the delta
    // says it was, since writing them would reach the installed inode.
    static bool only_the_name_differs(const Entry& e, const struct stat& st) {
        if ((st.st_mode & 07777) != e.mode || static_cast<std::uint64_t>(st.st_size) != e.size) {
            return false;
        }
        return !e.mtime || platform::same_time(platform::modification_time(st), *e.mtime);
    }

    // Whether the caller proves that the installed file `from`, as `now`
    // describes it, has the content `sha256`.
    bool proven(const std::string& from, const struct stat& now, std::string_view sha256) const {
        if (known_ == nullptr || !*known_) {
            return false;
        }
        const auto digest = (*known_)(from, now);
        return digest && *digest == sha256;
    }

    // Reads the installed file open on `fd` whole and checks it against the
    // entry's size and digest; the file must not change while it is read.
    Status check_content(const Entry& e, int fd, const struct stat& before) {
        Sha256 sha;
        std::uint64_t size = 0;
        for (;;) {
            auto n = pread_full(fd, in_.data(), in_.size(), size);
            if (!n) {
                return fail(cannot_apply(shown_, n.error()));
            }
            if (*n == 0) {
                break;
            }
            sha.update(in_.data(), *n);
            size += *n;
            if (size > e.size) {
                break;
            }
        }
        struct stat after {};
        if (size != e.size || sha.hex_digest() != e.sha256 || ::fstat(fd, &after) != 0 ||
            after.st_size != before.st_size ||
            !platform::same_time(platform::modification_time(after),
                                 platform::modification_time(before)) ||
            !platform::same_time(platform::change_time(after), platform::change_time(before))) {
            return fail(cannot_apply(shown_, changed(e.from)));
        }
        return {};
    }

    // Gives the new tree the installed file e.from as `leaf` in `dir` by a
    // clone or a hard link, when only its name sets the two apart. The
    // installed file is checked against the listed digest first, as soundly
    // as a copy would be: read whole (and unchanged while read), unless the
    // caller proves its digest.
    // False: the caller writes the file anew (a copy). An installed file
    // already given to the new tree under another name is copied, so that
    // the new tree's files stay as separate as a fresh installation's.
    Result<bool> share_old(const Entry& e, int installed_fd, int dir, const std::string& leaf) {
        auto parent =
            confined::open_directory_below(installed_fd, shown_, parent_of(e.from), false);
        if (!parent) {
            return fail(cannot_apply(shown_, fmt::format(texts::INSTALLED_MISSING, e.from)));
        }
        const std::string from_leaf = name_of(e.from);
        UniqueFd old(
            open_retrying(parent->get(), from_leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
        struct stat before {};
        if (!old.valid() || ::fstat(old.get(), &before) != 0 || !S_ISREG(before.st_mode)) {
            return fail(cannot_apply(shown_, fmt::format(texts::INSTALLED_MISSING, e.from)));
        }
        const std::pair<dev_t, ino_t> inode{before.st_dev, before.st_ino};
        if (!only_the_name_differs(e, before) || shared_.contains(inode)) {
            return false;
        }
        const bool proven_digest = proven(e.from, before, e.sha256);
        if (!proven_digest) {
            if (auto st = check_content(e, old.get(), before); !st) {
                return fail(st.error());
            }
        }
        auto shared = platform::share_file(old.get(), parent->get(), from_leaf.c_str(), dir,
                                           leaf.c_str(), ways_);
        if (!shared) {
            return false;  // EXDEV, EMLINK, EPERM ...
        }
        if (*shared == platform::Sharing::Link) {
            // The file system has no clones: none of the tree's other files
            // (all on it) needs to try again.
            ways_.clone = false;
        }
        shared_.insert(inode);
        if (stats_ != nullptr) {
            ++(*shared == platform::Sharing::Clone ? stats_->cloned : stats_->linked);
            stats_->proven += proven_digest ? 1 : 0;
        }
        return true;
    }

    // What stands at `name` in `dir_fd` is what the entry lists.
    Status check(const Entry& e, int dir_fd, const std::string& leaf) {
        struct stat st {};
        const auto mismatch = [&] {
            return fail(cannot_apply(shown_, fmt::format(texts::NOT_AS_LISTED, name(e))));
        };
        if (::fstatat(dir_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return mismatch();
        }
        switch (e.kind) {
            case Kind::Dir:
                return S_ISDIR(st.st_mode) ? Status{} : mismatch();
            case Kind::File:
                if (!S_ISREG(st.st_mode) || (st.st_mode & 0777) != e.mode ||
                    static_cast<std::uint64_t>(st.st_size) != e.size) {
                    return mismatch();
                }
                return {};
            case Kind::Link: {
                if (!S_ISLNK(st.st_mode)) {
                    return mismatch();
                }
                std::string target(MAX_LINK_TARGET + 1, '\0');
                const ssize_t n = ::readlinkat(dir_fd, leaf.c_str(), target.data(), target.size());
                if (n < 0 || static_cast<std::size_t>(n) != e.target.size() ||
                    target.compare(0, e.target.size(), e.target) != 0) {
                    return mismatch();
                }
                return {};
            }
        }
        return mismatch();
    }

    // Refuses a rebuild that would not fit in the free space, as the
    // installer refuses a ZIP that claims more than there is. Weighed before
    // anything is written; while writing, the sink keeps every file to the
    // size weighed here. With `share`, an unchanged file counts as the name
    // it will most likely be (a clone or link); one that has to be copied
    // after all takes its room from the budget when it is.
    Status check_free_space(int out_fd, bool share) {
        budget_ = confined::SpaceBudget::of(out_fd, shown_);
        confined::SpaceBudget::Load total;
        for (const Entry& e : package_.entries) {
            total += e.kind == Kind::Dir                ? budget_.directory()
                     : e.kind == Kind::Link             ? budget_.symlink(e.target.size())
                     : share && e.source == Source::Old ? budget_.hard_link()
                                                        : budget_.file(e.size);
        }
        if (auto fits = budget_.take(total); !fits) {
            return fail(cannot_apply(shown_, fits.error()));
        }
        return {};
    }

    Status tree(int installed_fd, int out_fd) {
        if (auto st = check_free_space(out_fd, true); !st) {
            return st;
        }
        Parents parents(out_fd, shown_);
        for (const Entry& e : package_.entries) {
            auto dir = parents.of(e.path);
            if (!dir) {
                return fail(dir.error());
            }
            if (auto st = place(e, installed_fd, *dir); !st) {
                return st;
            }
        }
        for (const Entry& e : package_.entries) {
            auto dir = parents.of(e.path);
            if (!dir) {
                return fail(dir.error());
            }
            if (auto st = check(e, *dir, name_of(e.path)); !st) {
                return st;
            }
            if (e.kind == Kind::File && stats_ != nullptr) {
                stats_->digests.push_back({e.path, e.sha256});
            }
        }
        parents.close();
        return set_directory_modes(out_fd);
    }

  private:
    // The parent in the new tree of the entries last written, kept open:
    // entries come directory by directory.
    class Parents {
      public:
        Parents(int out_fd, const fs::path& shown) : out_fd_(out_fd), shown_(shown) {}

        Result<int> of(const std::string& path) {
            const std::string wanted = parent_of(path);
            if (!parent_.valid() || path_ != wanted) {
                auto opened = confined::open_directory_below(out_fd_, shown_, wanted, false);
                if (!opened) {
                    return fail(cannot_apply(shown_, fmt::format(texts::ENTRY_ERROR, path,
                                                                 os_error(opened.error().err))));
                }
                parent_ = std::move(*opened);
                path_ = wanted;
            }
            return parent_.get();
        }

        void close() { parent_.close(); }

      private:
        int out_fd_;
        const fs::path& shown_;
        std::string path_ = "\x01";
        UniqueFd parent_;
    };

    // Writes one entry of the new tree in its parent `dir`.
    Status place(const Entry& e, int installed_fd, int dir) {
        const std::string leaf = name_of(e.path);
        switch (e.kind) {
            case Kind::Dir:
                if (::mkdirat(dir, leaf.c_str(), 0700) != 0) {
                    return fail(cannot_apply(
                        shown_, fmt::format(texts::ENTRY_ERROR, e.path, os_error(errno))));
                }
                return {};
            case Kind::Link:
                if (::symlinkat(e.target.c_str(), dir, leaf.c_str()) != 0) {
                    return fail(cannot_apply(
                        shown_, fmt::format(texts::ENTRY_ERROR, e.path, os_error(errno))));
                }
                if (e.mtime) {
                    const timespec times[2] = {*e.mtime, *e.mtime};
                    ::utimensat(dir, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);  // best effort
                }
                return {};
            case Kind::File:
                break;
        }
        if (e.source == Source::Old) {
            auto shared = share_old(e, installed_fd, dir, leaf);
            if (!shared) {
                return fail(shared.error());
            }
            if (*shared) {
                return {};
            }
            if (auto room = budget_.take(budget_.file(e.size)); !room) {
                return fail(cannot_apply(shown_, room.error()));
            }
        }
        if (auto st = rebuild_file(e, installed_fd, {}, dir, leaf); !st) {
            return st;
        }
        if (stats_ != nullptr) {
            stats_->written.push_back(e.path);
        }
        return {};
    }

    // Directory modes and times last, deepest first, so that none is made
    // read-only or touched before what it holds is in place.
    Status set_directory_modes(int out_fd) {
        for (auto it = package_.entries.rbegin(); it != package_.entries.rend(); ++it) {
            if (it->kind != Kind::Dir) {
                continue;
            }
            auto opened = confined::open_directory_below(out_fd, shown_, it->path, false);
            if (!opened || ::fchmod(opened->get(), it->mode) != 0) {
                return fail(cannot_apply(
                    shown_, fmt::format(texts::ENTRY_ERROR, it->path,
                                        os_error(opened ? errno : opened.error().err))));
            }
            if (it->mtime) {
                const timespec times[2] = {*it->mtime, *it->mtime};
                if (::futimens(opened->get(), times) != 0) {
                    return fail(cannot_apply(
                        shown_, fmt::format(texts::ENTRY_ERROR, it->path, os_error(errno))));
                }
            }
        }
        return {};
    }

    const fs::path& delta_;
    int delta_fd_;
    const Package& package_;
    const fs::path& shown_;
    ApplyStats* stats_;
    const KnownDigest* known_;
    confined::SpaceBudget budget_;
    // The installed inodes the new tree shares already.
    std::set<std::pair<dev_t, ino_t>> shared_;
    platform::SharingWays ways_;
    std::vector<std::uint8_t> in_;
    std::vector<std::uint8_t> out_;
};

}  // namespace

Status apply_tree(const fs::path& delta, int installed_fd, int out_fd, const fs::path& shown,
                  ApplyStats* stats, const KnownDigest& known) {
    auto opened = open_package(delta);
    if (!opened) {
        return fail(opened.error());
    }
    auto& [fd, package] = *opened;
    if (!package.tree) {
        return fail(invalid(delta, texts::NOT_OF_A_DIRECTORY));
    }
    Applier applier(delta, fd.get(), package, shown, stats, &known);
    return applier.tree(installed_fd, out_fd);
}

Status apply_file(const fs::path& delta, int installed_dir_fd, const std::string& installed_name,
                  int out_dir_fd, const std::string& out_name, const fs::path& shown) {
    auto opened = open_package(delta);
    if (!opened) {
        return fail(opened.error());
    }
    auto& [fd, package] = *opened;
    if (package.tree) {
        return fail(invalid(delta, texts::NOT_OF_A_FILE));
    }
    Applier applier(delta, fd.get(), package, shown);
    const Entry& e = package.entries.front();
    if (auto st = applier.check_free_space(out_dir_fd, false); !st) {
        return st;
    }
    if (auto st = applier.rebuild_file(e, installed_dir_fd, installed_name, out_dir_fd, out_name);
        !st) {
        return st;
    }
    return applier.check(e, out_dir_fd, out_name);
}

}  // namespace zel::delta
