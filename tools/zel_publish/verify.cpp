// Verifying a published directory as a freshly installed launcher would see
// it: the signature and date checks are the launcher's own, run against a
// throwaway record of accepted manifests; files are checked as the web
// server's unprivileged workers and the launcher's digest check meet them.
#include "verify.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "platform/platform.h"
#include "version_check/manifest.h"
#include "version_check/signature.h"

namespace zel::publish {

namespace {

namespace fs = std::filesystem;
using version_check::TimePoint;

std::optional<std::string> read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // Reads the whole file in binary mode, so signatures are checked over the exact bytes; nullopt
    // means only that the file could not be opened, while an empty file yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Verifier {
  public:
    // dir and keys are kept by reference, so a Verifier must not outlive the arguments it was
    // built from; the record path is copied.
    Verifier(const fs::path& dir, const std::vector<std::string>& keys, fs::path accepted)
        : dir_(dir), keys_(keys), accepted_(std::move(accepted)) {}

    // The manifest's text when its signature and dates would be accepted.
    std::optional<std::string> manifest(const std::string& name, bool required) {
        // A missing required manifest is a problem, but a missing optional one is only reported,
        // and in both cases no signature is looked for.
        const auto text = read_text(dir_ / name);
        if (!text) {
            if (required) {
                problem(fmt::format("{} is missing", name));
            } else {
                line(fmt::format("{}: none (launchers are not updated)", name));
            }
            return std::nullopt;
        }
        const auto signature = read_text(dir_ / (name + ".sig"));
        if (!signature) {
            problem(fmt::format("{}.sig is missing: the launcher refuses {}", name, name));
            return std::nullopt;
        }
        if (auto ok = version_check::verify_signature(*text, *signature, keys_); !ok) {
            problem(fmt::format("bad signature in {}.sig: {}", name, ok.error()));
            return std::nullopt;
        }
        // The clock is read once per manifest and cut to microseconds; accepted_ names a file
        // inside an empty scratch folder, so the date checks run as for a launcher that has
        // recorded no earlier manifest.
        const version_check::ManifestTrust trust{
            keys_,
            std::chrono::time_point_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now()),
            accepted_};
        if (auto ok = version_check::accept_manifest_dates(name, *text, trust); !ok) {
            problem(ok.error());
            return std::nullopt;
        }
        const auto doc = nlohmann::json::parse(*text, nullptr, false);
        const auto expires = version_check::parse_rfc3339(doc.value("expires", ""));
        // Whole days until expiry, rounded down, so 36 hours left prints as 1 day.
        const auto days = std::chrono::floor<std::chrono::days>(*expires - trust.now).count();
        line(fmt::format("{}: signature good, published {}, expires {} (in {} days)", name,
                         doc.value("published", ""), doc.value("expires", ""), days));
        return text;
    }

    // The file behind a relative URL: there, readable by everyone, and with
    // the listed digest and size.
    void file(const std::string& url, const std::string& sha256, std::uint64_t size) {
        // Entries beginning with "http" are left to their server and are not counted in files_.
        if (url.starts_with("http")) {
            line(fmt::format("{}: absolute URL, not checked", url));
            return;
        }
        const fs::path relative = fs::path(url).lexically_normal();
        // lexically_normal folds dot segments first, so "files/../../x" becomes "../x" and is
        // refused by its leading "..", while "files/./a.zip" is accepted as "files/a.zip".
        if (relative.is_absolute() || relative.empty() || *relative.begin() == "..") {
            problem(fmt::format("{}: not a path below the directory", url));
            return;
        }
        fs::path path = dir_;
        // Every step is checked with stat, which follows symlinks: each directory on the way needs
        // the others' execute bit and the final file needs the others' read bit. For
        // "files/k/a.zip", files and k need o+x, and a.zip with mode 0640 is refused.
        for (auto step = relative.begin(); step != relative.end(); ++step) {
            path /= *step;
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) {
                problem(fmt::format("{} is missing", url));
                return;
            }
            const bool last = std::next(step) == relative.end();
            const mode_t needed = last ? S_IROTH : S_IXOTH;
            if ((st.st_mode & needed) == 0) {
                problem(fmt::format(
                    "{} is not readable by others ({} has mode {:04o}): the web server's "
                    "workers answer 403 for it",
                    url, display_path(path), st.st_mode & 07777));
                return;
            }
        }
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        // errno is read right after a failed open, before any other call can change it.
        auto digest = fd.valid() ? fd_sha256(fd.get()) : Result<FileDigest>(fail(os_error(errno)));
        if (!digest) {
            problem(fmt::format("{} cannot be read: {}", url, digest.error()));
            return;
        }
        // Both size and digest must match; the digest is compared as a string, so it must be
        // spelled exactly as fd_sha256 writes it.
        if (digest->size != size || digest->sha256 != sha256) {
            problem(fmt::format(
                "{} does not match its entry: {} bytes, SHA-256 {}; listed {} bytes, {}", url,
                digest->size, digest->sha256, size, sha256));
            return;
        }
        // Only files that pass every check are counted.
        ++files_;
    }

    void deltas(const version_check::ComponentManifest& c, const std::string& platform_key) {
        for (const auto& d : c.deltas) {
            // A delta's "from" must be a well-formed digest other than the component's own; a
            // delta from the current file to itself is refused without checking its file.
            if (!is_sha256_hex(d.from) || d.from == c.sha256) {
                problem(
                    fmt::format("component \"{}\": the delta {} has \"from\" {}, not an "
                                "earlier version's digest",
                                c.id, d.url, d.from));
                continue;
            }
            file(d.url, d.sha256, d.size);
            // The earlier file, when it is still published, must be the one
            // the delta starts from.
            const fs::path earlier = dir_ / "files" / platform_key / d.from.substr(0, 16);
            std::error_code ec;
            // A missing or unreadable folder ends the loop without a problem, since the earlier
            // version may no longer be published.
            for (fs::directory_iterator it(earlier, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().native();
                // Only the component's own full files count: names beginning with its id and a
                // dot, other than .delta files.
                if (!name.starts_with(c.id + ".") || name.ends_with(".delta")) {
                    continue;
                }
                UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC));
                auto digest =
                    fd.valid() ? fd_sha256(fd.get()) : Result<FileDigest>(fail(os_error(errno)));
                // An earlier file that cannot be opened or hashed is passed over silently; only a
                // readable one with another digest is a problem.
                if (digest && digest->sha256 != d.from) {
                    problem(fmt::format(
                        "component \"{}\": the delta {} starts from {}, but the earlier file "
                        "{} has SHA-256 {}",
                        c.id, d.url, d.from, display_path(it->path()), digest->sha256));
                }
            }
        }
    }

    void line(std::string text) { report_.lines.push_back(std::move(text)); }
    void problem(std::string text) { report_.problems.push_back(std::move(text)); }
    // Appends the count of files that passed, then hands over the report; the Verifier is left
    // empty after this.
    VerifyReport take() {
        line(fmt::format("{} files checked", files_));
        return std::move(report_);
    }

  private:
    const fs::path& dir_;
    const std::vector<std::string>& keys_;
    fs::path accepted_;
    VerifyReport report_;
    std::size_t files_ = 0;
};

}  // namespace

Result<VerifyReport> verify(const fs::path& dir, const std::vector<std::string>& public_keys,
                            const std::string& platform_key) {
    std::error_code ec;
    // An error while checking counts as no directory, and this is the only way verify fails rather
    // than reporting problems.
    if (!fs::is_directory(dir, ec)) {
        return fail(fmt::format("{}: the directory does not exist", display_path(dir)));
    }
    // A fresh launcher has accepted nothing yet: its record lives and dies here.
    auto made = make_temp_directory("zel-verify-");
    if (!made) {
        return fail(fmt::format("Cannot create a temporary folder: {}", made.error()));
    }
    const fs::path scratch = *made;
    // The scratch folder is removed on every return path after this point, and errors while
    // removing it are ignored. Because the Verifier is declared after this guard, it is destroyed
    // before the folder is removed.
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } remove{scratch};
    Verifier v(dir, public_keys, remove.path / "accepted-manifests.json");

    // version.json is required, and its files are checked only when it parses and lists the
    // platform; every component's file and deltas are checked in turn.
    if (auto text = v.manifest("version.json", true)) {
        auto manifest = version_check::parse_version_manifest(*text);
        if (!manifest) {
            v.problem(fmt::format("version.json cannot be read: {}", manifest.error()));
        } else if (auto components = manifest->platforms.find(platform_key);
                   components == manifest->platforms.end()) {
            v.problem(fmt::format("version.json has no platform {}", platform_key));
        } else {
            for (const auto& c : components->second.components) {
                v.file(c.url, c.sha256, c.size);
                v.deltas(c, platform_key);
            }
        }
    }
    // launcher-version.json is optional, and a manifest without an entry for this platform adds no
    // problem.
    if (auto text = v.manifest("launcher-version.json", false)) {
        auto manifest = version_check::parse_launcher_manifest(*text);
        if (!manifest) {
            v.problem(fmt::format("launcher-version.json cannot be read: {}", manifest.error()));
        } else if (auto entry = manifest->platforms.find(platform_key);
                   entry != manifest->platforms.end()) {
            v.file(entry->second.url, entry->second.sha256, entry->second.size);
        }
    }
    // Problems do not make the result a failure; the caller reads them from the report.
    return v.take();
}

}  // namespace zel::publish
