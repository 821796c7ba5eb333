// The publishing itself: validate everything first, then copy the files into
// content-addressed folders (safe to cache forever) and replace the two
// manifests atomically (they must be served uncached).
#include "publish.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "checks.h"
#include "common/ascii.h"
#include "common/file_io.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "config/config.h"
#include "delta/delta.h"
#include "delta_maker/delta_maker.h"
#include "installer/component_install.h"
#include "platform/platform.h"
#include "rollout.h"
#include "signing.h"
#include "version_check/manifest.h"
#include "version_check/signature.h"

namespace zel::publish {

namespace {

using version_check::ComponentManifest;
using version_check::LauncherPlatformEntry;
using version_check::LauncherVersionManifest;
using version_check::ValidityWindow;
using version_check::VersionManifest;

// The ending the published file name keeps. Archives need one the installer
// recognises; single files keep theirs when it is plain.
Result<std::string> published_extension(const ComponentInput& c) {
    const std::string name = ascii_lower(c.file.filename().string());
    if (c.type == "archive") {
        for (const char* suffix : {".tar.gz", ".tgz", ".zip"}) {
            if (name.ends_with(suffix))
                return std::string(suffix);
        }
        return fail(fmt::format(
            "component \"{}\": an archive must be a .zip, .tgz or .tar.gz file, not \"{}\"", c.id,
            c.file.filename().string()));
    }
    std::string extension = config::download_extension(name);
    bool plain =
        extension.size() <= 16 && std::all_of(extension.begin(), extension.end(), [](char ch) {
            return ch == '.' || std::isalnum(static_cast<unsigned char>(ch));
        });
    return plain ? extension : std::string();
}

bool plain_id(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && std::all_of(id.begin(), id.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' || ch == '.';
    });
}

// Every text that goes into a manifest must be UTF-8: the JSON writer would
// otherwise give up half-way, after files were already copied.
Status check_utf8(const std::optional<std::string>& text, std::string_view what) {
    if (text && !is_valid_utf8(*text))
        return fail(fmt::format("{} is not valid UTF-8", what));
    return {};
}

struct FileFacts {
    std::string sha256;
    std::uint64_t size = 0;
};

Result<FileFacts> read_facts(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        const bool missing = !fs::exists(fs::symlink_status(file, ec));
        return fail(fmt::format("{} is not a regular file{}", display_path(file),
                                missing ? ": it does not exist" : ""));
    }
    UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) {
        return fail(fmt::format("Cannot open {}: {}", display_path(file), os_error(errno)));
    }
    auto digest = fd_sha256(in.get());
    if (!digest) {
        return fail(fmt::format("Cannot read {}: {}", display_path(file), digest.error()));
    }
    return FileFacts{.sha256 = std::move(digest->sha256), .size = digest->size};
}

// A manifest is written whole to "<name>.tmp" beside it, then renamed over it:
// the server never serves a half-written one.
Status write_atomically(const fs::path& path, const std::string& text) {
    fs::path temp = path;
    temp += ".tmp";
    if (auto replaced = replace_file_atomically(path, text, temp); !replaced) {
        return fail(fmt::format("Cannot replace {}: {}", display_path(path), replaced.error()));
    }
    std::error_code ec;
    fs::permissions(path, fs::perms(0644), ec);  // served to everyone, whatever the umask
    return {};
}

// Published files are readable by everyone, whatever the source's mode or
// the umask: the web server's unprivileged workers must read them. The
// folders made for them below `out` are searchable by everyone for the same
// reason.
Status put_file(const fs::path& from, const fs::path& out, const fs::path& url,
                fs::perms mode = fs::perms(0644)) {
    const fs::path to = out / url;
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    fs::path dir = out;
    for (const auto& step : url.parent_path()) {
        dir /= step;
        if (!ec)
            fs::permissions(dir, fs::perms(0755), ec);
    }
    if (!ec)
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (!ec)
        fs::permissions(to, mode, ec);
    if (ec) {
        return fail(fmt::format("Cannot copy {} to {}: {}", display_path(from), display_path(to),
                                os_error(ec)));
    }
    return {};
}

// A private folder for unpacked trees and deltas, removed with everything in it.
class Scratch {
  public:
    static Result<std::unique_ptr<Scratch>> create() {
        auto made = make_temp_directory("zel-publish-");
        if (!made) {
            return fail(fmt::format("Cannot create a temporary folder: {}", made.error()));
        }
        return std::unique_ptr<Scratch>(new Scratch(*made));
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    explicit Scratch(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// Files from this size take seconds to unpack or compare: the user is told.
constexpr std::uint64_t SLOW_FILE_BYTES = 32ull << 20;

// The earlier published files of one component below `dir`, newest first,
// one per distinct content, the new file's own content left out.
std::vector<std::pair<fs::path, FileFacts>> earlier_files(const fs::path& dir,
                                                          const std::set<std::string>& names,
                                                          const std::string& new_sha256,
                                                          int depth) {
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator
             it(dir, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        if (names.contains(it->path().filename().native()) && it->is_regular_file(ec) &&
            !it->is_symlink(ec)) {
            found.emplace_back(it->last_write_time(ec), it->path());
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a > b; });
    std::vector<std::pair<fs::path, FileFacts>> out;
    std::set<std::string> seen{new_sha256};
    for (const auto& [time, path] : found) {
        if (static_cast<int>(out.size()) >= depth) {
            break;
        }
        auto facts = read_facts(path);
        if (facts && seen.insert(facts->sha256).second) {
            out.emplace_back(path, std::move(*facts));
        }
    }
    return out;
}

// Makes the deltas of one component from its earlier published files into
// `scratch`; yields them with the files to copy and one line each for the
// outcome.
struct MadeDeltas {
    std::vector<version_check::DeltaManifest> deltas;
    std::vector<std::pair<fs::path, fs::path>> copies;  // scratch file, URL
    std::vector<std::string> lines;
};

Result<MadeDeltas> make_deltas(const ComponentInput& c, const FileFacts& facts,
                               const std::string& extension, const Release& release,
                               const fs::path& scratch) {
    MadeDeltas made;
    // ".tgz" and ".tar.gz" are one kind: the installer unpacks both alike.
    std::set<std::string> names{c.id + extension};
    if (extension == ".tgz" || extension == ".tar.gz") {
        names = {c.id + ".tgz", c.id + ".tar.gz"};
    }
    const auto earlier = earlier_files(*release.previous, names, facts.sha256, release.delta_depth);
    if (earlier.empty()) {
        made.lines.push_back(
            fmt::format("{} {}: no earlier version of {} found", c.id, c.version, c.id));
        return made;
    }
    const fs::path work = scratch / c.id;
    const bool archive = c.type == "archive";
    // The trees compared are those the launcher unpacks, by the launcher's
    // own installer: the new one is in `work` / "new" already.
    const bool tar = extension != ".zip";
    for (std::size_t i = 0; i < earlier.size(); ++i) {
        const auto& [old_file, old_facts] = earlier[i];
        const fs::path delta_file = work / fmt::format("{}.delta", i);
        if (release.progress && facts.size >= SLOW_FILE_BYTES) {
            release.progress(fmt::format("{} {}: making the delta from {} ({} MB)...", c.id,
                                         c.version, old_facts.sha256.substr(0, 16),
                                         facts.size >> 20));
        }
        // Large files take seconds to compare: a line every few seconds.
        std::function<void(const installer::delta::MakeProgress&)> told;
        if (release.progress) {
            told = [&](const installer::delta::MakeProgress& p) {
                release.progress(fmt::format("{} {}: delta from {}: {} of {} MB compared ({})",
                                             c.id, c.version, old_facts.sha256.substr(0, 16),
                                             p.done >> 20, p.total >> 20,
                                             p.path.empty() ? c.id : std::string(p.path)));
            };
        }
        Result<installer::delta::MakeStats> stats;
        if (archive) {
            const std::string old_name = fmt::format("old-{}", i);
            if (auto ok = installer::install_archive(old_file, work, old_name); !ok) {
                return fail(fmt::format("component \"{}\": {}: {}", c.id, display_path(old_file),
                                        ok.error()));
            }
            stats = installer::delta::make_tree(work / old_name, work / "new", delta_file,
                                                {.keep_times = tar,
                                                 .chunks = true,
                                                 .frame_cache = scratch / "frames",
                                                 .progress = told});
            std::error_code ec;
            fs::remove_all(work / old_name, ec);
        } else {
            std::error_code ec;
            fs::create_directories(work, ec);
            stats = installer::delta::make_file(
                old_file, c.file, delta_file,
                {.chunks = true, .frame_cache = scratch / "frames", .progress = told});
        }
        if (!stats) {
            return fail(fmt::format("component \"{}\": {}", c.id, stats.error()));
        }
        const std::string from16 = old_facts.sha256.substr(0, 16);
        if (stats->index_too_large) {
            made.lines.push_back(fmt::format(
                "{} {}: no delta from {} ({} entries, over the launcher's {} entries or {} "
                "bytes of index)",
                c.id, c.version, from16, stats->entries, installer::delta::MAX_ENTRIES,
                installer::delta::MAX_INDEX_BYTES));
            continue;
        }
        if (installer::delta::delta_too_large(stats->bytes, facts.size)) {
            made.lines.push_back(fmt::format("{} {}: no delta from {} ({} bytes, over {} % of {})",
                                             c.id, c.version, from16, stats->bytes,
                                             installer::delta::MAX_DELTA_PERCENT, facts.size));
            continue;
        }
        auto delta_facts = read_facts(delta_file);
        if (!delta_facts) {
            return fail(delta_facts.error());
        }
        std::string url = fmt::format("files/{}/{}/{}.delta", release.platform,
                                      delta_facts->sha256.substr(0, 16), c.id);
        made.deltas.push_back({old_facts.sha256, url, delta_facts->sha256, delta_facts->size});
        made.copies.emplace_back(delta_file, url);
        made.lines.push_back(fmt::format("{} {} delta from {} -> {} ({} bytes instead of {})", c.id,
                                         c.version, from16, url, delta_facts->size, facts.size));
    }
    return made;
}

// The manifest, and with a key its signature beside it.
Status write_manifest(const fs::path& path, const std::string& text, const SigningKey* key) {
    if (key != nullptr) {
        fs::path signature = path;
        signature += ".sig";
        if (auto ok = write_atomically(signature, key->sign(text) + "\n"); !ok)
            return ok;
    }
    return write_atomically(path, text);
}

// "published" (now) and "expires" of a signed manifest.
ValidityWindow validity_from_now(int valid_days) {
    using namespace std::chrono;
    const auto now = time_point_cast<seconds>(system_clock::now());
    return ValidityWindow{version_check::format_rfc3339(now),
                          version_check::format_rfc3339(now + days{valid_days})};
}

template <class Manifest, class Parse>
Result<std::optional<Manifest>> read_existing(const fs::path& path, Parse parse) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return std::optional<Manifest>();
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = parse(text);
    if (!parsed) {
        return fail(
            fmt::format("the existing {} cannot be read: {}", display_path(path), parsed.error()));
    }
    return std::optional<Manifest>(std::move(*parsed));
}

bool is_under(const std::string& destination, std::string_view dir) {
    fs::path normal = fs::path(destination).lexically_normal();
    auto first = normal.begin();
    return first != normal.end() && *first == dir;
}

// Where the launcher will look for what it starts, and whether this
// platform's components put something there.
std::vector<std::string> launch_target_warnings(const std::vector<ComponentManifest>& components) {
    auto has = [&](auto predicate) {
        return std::any_of(components.begin(), components.end(), predicate);
    };
    std::vector<std::string> warnings;
    const std::string bundle = std::string(config::APP_NAME) + ".app";
    if (!has([](const ComponentManifest& c) { return is_under(c.destination, "app"); })) {
        warnings.push_back(fmt::format(
            "no component installs under \"app\": the launcher starts app/{}/Contents/MacOS/{}",
            bundle, config::APP_NAME));
    }
    if (!has([](const ComponentManifest& c) { return is_under(c.destination, "jre"); })) {
        warnings.push_back(
            "no component installs under \"jre\": the application is pointed at jre/bin/java");
    }
    if (!has([](const ComponentManifest& c) {
            auto normal = fs::path(c.destination).lexically_normal();
            return (c.type == "archive" && normal == "java") ||
                   normal == "java/electron-backend.jar";
        })) {
        warnings.push_back(
            "no component provides \"java/electron-backend.jar\": the application is pointed at "
            "that file");
    }
    return warnings;
}

}  // namespace

Result<Outcome> publish(const Release& release, const fs::path& out) {
    // Everything is checked before anything is written.
    if (release.components.empty() && !release.launcher && !release.signing_key &&
        !writes_rollout(release)) {
        return fail("nothing to publish: give at least one --component or --launcher");
    }
    // The platform names folders below `out` and goes into every URL.
    if (!plain_id(release.platform)) {
        return fail(fmt::format(
            "--platform \"{}\" is not usable: use letters, digits, \"-\", \"_\" and \".\"",
            lossy_utf8(release.platform)));
    }
    const std::pair<const std::optional<std::string>&, std::string_view> texts[] = {
        {release.app_version, "--app-version"},
        {release.release_date, "--release-date"},
        {release.release_notes, "--release-notes"},
        {release.launcher_version, "--launcher-version"},
    };
    for (const auto& [text, what] : texts) {
        if (auto ok = check_utf8(text, what); !ok)
            return fail(ok.error());
    }
    std::optional<SigningKey> key;
    if (release.signing_key) {
        if (auto ok = check_not_public_key(*release.signing_key); !ok)
            return fail(ok.error());
        auto loaded = SigningKey::load(*release.signing_key);
        if (!loaded)
            return fail(loaded.error());
        key.emplace(std::move(*loaded));
        if (auto ok = check_same_key(out, *key, release.rotate_key); !ok)
            return fail(ok.error());
    } else {
        // A release must not lose its signature by accident: launchers built
        // with keys would stop updating.
        for (const char* signature : {"version.json.sig", "launcher-version.json.sig"}) {
            std::error_code ec;
            if (fs::exists(out / signature, ec)) {
                return fail(fmt::format(
                    "{} holds a signed release ({}): give --signing-key to publish into it",
                    display_path(out), signature));
            }
        }
    }
    if (release.previous) {
        std::error_code ec;
        if (!fs::is_directory(*release.previous, ec)) {
            return fail(fmt::format("--previous {}: the directory does not exist",
                                    display_path(*release.previous)));
        }
    }
    std::set<std::string> ids;
    for (const auto& c : release.components) {
        if (!plain_id(c.id)) {
            return fail(fmt::format(
                "component id \"{}\" is not usable: use letters, digits, \"-\", \"_\" and \".\"",
                lossy_utf8(c.id)));
        }
        for (const auto& [text, what] :
             {std::pair{&c.version, "version="}, std::pair{&c.destination, "destination="}}) {
            if (auto ok = check_utf8(*text, what); !ok)
                return fail(fmt::format("component \"{}\": {}", c.id, ok.error()));
        }
        if (!ids.insert(c.id).second) {
            return fail(fmt::format("component id \"{}\" is given twice", c.id));
        }
        if (c.version.empty()) {
            return fail(fmt::format("component \"{}\" has no version", c.id));
        }
        if (c.type != "archive" && c.type != "file") {
            return fail(
                fmt::format("component \"{}\": type must be \"archive\" or \"file\", not \"{}\"",
                            c.id, c.type));
        }
        if (auto ok = config::check_destination(c.destination); !ok) {
            return fail(fmt::format("component \"{}\": {}", c.id, ok.error()));
        }
        auto extension = published_extension(c);
        if (!extension)
            return fail(extension.error());
        if (auto ok = config::check_download_name(c.id, c.id + *extension); !ok) {
            return fail(fmt::format("component \"{}\": {}", c.id, ok.error()));
        }
    }

    auto versions =
        read_existing<VersionManifest>(out / "version.json", version_check::parse_version_manifest);
    if (!versions)
        return fail(versions.error());
    auto launchers = read_existing<LauncherVersionManifest>(out / "launcher-version.json",
                                                            version_check::parse_launcher_manifest);
    if (!launchers)
        return fail(launchers.error());

    Outcome outcome;
    VersionManifest manifest = versions->value_or(VersionManifest{});
    const bool write_versions =
        !release.components.empty() || release.app_version || versions->has_value();
    if (release.app_version) {
        manifest.version = *release.app_version;
    } else if (write_versions && !versions->has_value()) {
        return fail("--app-version is needed for the first release in a directory");
    }
    if (release.release_date)
        manifest.release_date = *release.release_date;
    if (release.release_notes)
        manifest.release_notes = *release.release_notes;

    std::vector<std::pair<fs::path, fs::path>> copies;
    std::unique_ptr<Scratch> scratch;
    std::vector<std::pair<fs::path, fs::path>> delta_copies;
    std::vector<std::string> delta_lines;
    auto& list = manifest.platforms[release.platform].components;
    std::vector<std::string> content_warnings;
    for (const auto& c : release.components) {
        auto facts = read_facts(c.file);
        if (!facts)
            return fail(facts.error());
        std::string url = fmt::format("files/{}/{}/{}{}", release.platform,
                                      facts->sha256.substr(0, 16), c.id, *published_extension(c));
        ComponentManifest entry{c.id,        c.version, url,           facts->sha256,
                                facts->size, c.type,    c.destination, {}};
        if (!scratch) {
            auto created = Scratch::create();
            if (!created)
                return fail(created.error());
            scratch = std::move(*created);
        }
        // The launcher's own installer reads the archive; the tree it leaves
        // is checked here and compared for the deltas.
        const fs::path tree = scratch->path() / c.id / "new";
        if (c.type == "archive") {
            if (release.progress && facts->size >= SLOW_FILE_BYTES) {
                release.progress(fmt::format("{} {}: unpacking {} MB as the launcher will...", c.id,
                                             c.version, facts->size >> 20));
            }
            if (auto ok = unpack_as_launcher(c, tree); !ok)
                return fail(ok.error());
        }
        auto checked = check_contents(c, tree);
        if (!checked)
            return fail(checked.error());
        content_warnings.insert(content_warnings.end(), checked->begin(), checked->end());
        if (release.previous && release.delta_depth > 0) {
            auto made = make_deltas(c, *facts, *published_extension(c), release, scratch->path());
            if (!made)
                return fail(made.error());
            entry.deltas = std::move(made->deltas);
            for (auto& [from, delta_url] : made->copies)
                delta_copies.emplace_back(from, delta_url);
            for (auto& line : made->lines)
                delta_lines.push_back(std::move(line));
        }
        auto same_id =
            std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == c.id; });
        if (same_id != list.end()) {
            *same_id = entry;
        } else {
            list.push_back(entry);
        }
        copies.emplace_back(c.file, url);
        outcome.published.push_back(fmt::format("{} {} -> {}", c.id, c.version, url));
    }
    if (auto ok = check_overlaps(list, release.components); !ok)
        return fail(ok.error());
    copies.insert(copies.end(), delta_copies.begin(), delta_copies.end());
    for (auto& line : delta_lines)
        outcome.published.push_back(std::move(line));
    if (writes_rollout(release)) {
        auto rollout = apply_rollout(release, manifest);
        if (!rollout)
            return fail(rollout.error());
        outcome.published.push_back(std::move(*rollout));
    }

    std::optional<LauncherVersionManifest> launcher_manifest = *launchers;
    std::optional<fs::path> launcher_url;
    if (release.launcher) {
        auto facts = read_facts(release.launcher->file);
        if (!facts)
            return fail(facts.error());
        if (!release.launcher_version && !launcher_manifest) {
            return fail("--launcher-version is needed for the first launcher in a directory");
        }
        if (!launcher_manifest)
            launcher_manifest.emplace();
        if (release.launcher_version)
            launcher_manifest->version = *release.launcher_version;
        std::string url = fmt::format("launcher/{}/{}/zel_launcher", release.platform,
                                      facts->sha256.substr(0, 16));
        launcher_manifest->platforms[release.platform] =
            LauncherPlatformEntry{url, facts->sha256, facts->size};
        copies.emplace_back(release.launcher->file, url);
        launcher_url = url;
        outcome.published.push_back(fmt::format("launcher -> {}", url));
    }

    if (key && !write_versions && !launcher_manifest) {
        return fail("nothing to sign: the directory holds no manifest yet");
    }
    // Launchers with keys refuse a signed launcher version they cannot compare.
    if (key && launcher_manifest && !version_check::numeric_version(launcher_manifest->version)) {
        return fail(fmt::format(
            "launcher version \"{}\" cannot be signed: launchers with keys take only versions of "
            "dot-separated numbers, such as 2026.0.8",
            launcher_manifest->version));
    }
    std::optional<ValidityWindow> validity;
    if (key)
        validity = validity_from_now(release.valid_days);

    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec) {
        return fail(fmt::format("cannot create {}: {}", display_path(out), os_error(ec)));
    }
    for (const auto& [from, url] : copies) {
        const auto mode = url == launcher_url ? fs::perms(0755) : fs::perms(0644);
        if (auto ok = put_file(from, out, url, mode); !ok)
            return fail(ok.error());
    }
    if (write_versions) {
        if (auto ok = write_manifest(out / "version.json",
                                     version_check::serialize_version_manifest(manifest, validity),
                                     key ? &*key : nullptr);
            !ok)
            return fail(ok.error());
        for (auto& w : launch_target_warnings(list))
            outcome.warnings.push_back(std::move(w));
        for (auto& w : content_warnings)
            outcome.warnings.push_back(std::move(w));
    }
    if (launcher_manifest) {
        if (auto ok = write_manifest(
                out / "launcher-version.json",
                version_check::serialize_launcher_manifest(*launcher_manifest, validity),
                key ? &*key : nullptr);
            !ok) {
            return fail(ok.error());
        }
    }
    if (key) {
        if (auto ok = write_atomically(out / SIGNING_KEY_RECORD, key->public_key_base64() + "\n");
            !ok)
            return fail(ok.error());
        outcome.published.push_back(fmt::format("signatures (key {}) valid from {} to {}",
                                                key->public_key_base64(), validity->published,
                                                validity->expires));
    }
    return outcome;
}

std::string usage() {
    return R"(Usage: zel-publish [OPTIONS] OUTPUT_DIR

Adds a release of the KESTRALVINE ZEL Client to OUTPUT_DIR, a directory that any
static web server can serve as the launcher's update base URL. The component
files and the launcher executable are copied below OUTPUT_DIR (files/ and
launcher/, in folders named by their digest, so they never change once
published), and version.json and launcher-version.json are written with their
SHA-256 digests, sizes and relative URLs. Entries of other platforms, and
components that this call does not name, are kept.

Nothing is written when the release is refused: every archive is unpacked with
the launcher's own installer first (an archive it cannot read is refused with
its error), the application's archive must hold the executable the launcher
starts, and no destination may equal or contain another.

Options (each also as --option=VALUE):
  --component FIELDS       a component, repeatable. FIELDS is
                           id=ID,version=VERSION,type=archive|file,destination=DEST,file=PATH
                           (file= comes last and takes the rest, commas included).
                           Archives must be .zip, .tgz or .tar.gz files; DEST is
                           relative to the launcher's data directory.
  --app-version VERSION    the release version of the application as a whole
                           (needed for the first release in OUTPUT_DIR)
  --release-date TEXT      informational
  --release-notes TEXT     informational
  --launcher PATH          the launcher executable for this platform
  --launcher-version V     its version (needed for the first launcher in OUTPUT_DIR)
  --platform KEY           the platform to publish for (default: mac-x64)
  --signing-key FILE       sign both manifests with this Ed25519 private key:
                           adds "published" and "expires" and writes
                           version.json.sig and launcher-version.json.sig.
                           Without other options it re-signs what OUTPUT_DIR
                           holds (renewing "expires"). A signed OUTPUT_DIR
                           cannot be published into without it, nor be
                           signed with another key than the one that signed it.
  --rotate-key             sign with --signing-key although OUTPUT_DIR is
                           signed by another key: only once the installed
                           launchers are built with the new key as well
  --valid-days N           days until a signed manifest expires (default: 365);
                           launchers built with keys refuse it after that
  --previous DIR           earlier published files of the components, anywhere
                           below DIR and named as published (ID plus extension,
                           e.g. OUTPUT_DIR/files/PLATFORM): each component
                           that changed gets a delta (files/.../ID.delta) from
                           each of the newest earlier versions, listed under
                           "deltas" in its entry; launchers with that version
                           installed download only the delta. A delta over
                           60 % of the full file is not published.
  --delta-depth N          how many earlier versions get a delta (default: 3)
  --rollout N              offer the release to N % of the installations for
                           now (0 to 100; default: 100). Each installation
                           has a bucket per release from its random id; it
                           takes the release when its bucket is below N, and
                           once started, completes it whatever N becomes.
                           Without --component or --app-version it re-writes
                           the rollout of the release OUTPUT_DIR holds (with
                           --signing-key when it is signed): widen, halt (0)
                           or narrow it without rebuilding anything.
  --critical               offer the release to every installation at once,
                           whatever --rollout says (a security fix). Every
                           publish writes exactly what it is given: without
                           --critical the release is not critical.
  --version                show zel-publish's version
  -h, --help               show this help

Published files are readable by everyone (mode 0644, the launcher 0755),
whatever the mode of their source.

To roll back, publish the old files again under a higher --app-version (and
sign them with fresh dates): launchers with keys refuse an older signed
version.json, so a restored backup of OUTPUT_DIR is refused as a replay.

       zel-publish verify DIR --public-key KEY [--public-key KEY] [--platform KEY]

Checks DIR as a launcher built with the public KEY (or two during a rotation)
would: the signatures of both manifests, "published" and "expires" (and the days
left), and that every file they name is there, readable by others, and of the
listed digest and size, including each delta and the earlier file it starts from.
Exits with 1 and names each problem when one is found.

       zel-publish keygen FILE

Writes a new Ed25519 private key to FILE (PEM, mode 0600; an existing file is
never overwritten) and prints its public key, the base64 of its raw 32 bytes,
as one line: build the launcher with -DZEL_UPDATE_PUBLIC_KEYS=<that line>.

Where the launcher looks for what it starts:
  app/KESTRALVINE ZEL Client.app/Contents/MacOS/KESTRALVINE ZEL Client  (destination "app")
  jre/bin/java                                  (destination "jre")
  java/electron-backend.jar                     (destination "java/electron-backend.jar")
  ui/index.html, optional                       (destination "ui")

Example:
  zel-publish --app-version 1.0.0 \
    --component id=jre,version=17.0.9,type=archive,destination=jre,file=jre.tar.gz \
    --component id=backend,version=1.0.0,type=file,destination=java/electron-backend.jar,file=backend.jar \
    --component id=app,version=1.0.0,type=archive,destination=app,file=app.zip \
    --launcher build/zel_launcher --launcher-version 2026.0.8 \
    public/
)";
}

namespace {

Result<ComponentInput> parse_component(std::string_view fields_text) {
    ComponentInput c;
    std::map<std::string, std::string> fields;
    while (!fields_text.empty()) {
        auto eq = fields_text.find('=');
        if (eq == std::string_view::npos) {
            return fail(fmt::format("--component: \"{}\" is not KEY=VALUE", fields_text));
        }
        std::string key(fields_text.substr(0, eq));
        fields_text.remove_prefix(eq + 1);
        std::string value;
        if (key == "file") {
            value = std::string(fields_text);
            fields_text = {};
        } else {
            auto comma = fields_text.find(',');
            value = std::string(fields_text.substr(0, comma));
            fields_text = comma == std::string_view::npos ? std::string_view()
                                                          : fields_text.substr(comma + 1);
        }
        if (!fields.emplace(key, value).second) {
            return fail(fmt::format("--component: \"{}\" is given twice", key));
        }
    }
    for (const char* required : {"id", "version", "type", "destination", "file"}) {
        if (!fields.contains(required)) {
            return fail(fmt::format("--component: \"{}=\" is missing", required));
        }
    }
    if (fields.size() != 5) {
        return fail("--component: only id, version, type, destination and file are known");
    }
    c.id = fields["id"];
    c.version = fields["version"];
    c.type = fields["type"];
    c.destination = fields["destination"];
    c.file = fields["file"];
    return c;
}

const std::set<std::string, std::less<>> PUBLISH_OPTIONS = {
    "--component",  "--app-version",      "--release-date", "--release-notes",
    "--launcher",   "--launcher-version", "--platform",     "--signing-key",
    "--valid-days", "--previous",         "--delta-depth",  "--rollout"};

// The option at args[i] and its value, given as "--opt=value" or as the
// next argument (then `i` moves past it). A value that is itself one of the
// options means the value was left out.
Result<std::pair<std::string, std::string>> option_value(
    std::span<const std::string> args, std::size_t& i,
    const std::set<std::string, std::less<>>& known) {
    const std::string& arg = args[i];
    const std::size_t eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    if (!known.contains(name)) {
        return fail(fmt::format("unknown option {}", name));
    }
    if (eq != std::string::npos) {
        return std::pair{std::move(name), arg.substr(eq + 1)};
    }
    if (i + 1 >= args.size() || known.contains(args[i + 1]) || args[i + 1] == "--rotate-key") {
        return fail(fmt::format("{} needs a value", name));
    }
    return std::pair{std::move(name), args[++i]};
}

Result<Invocation> parse_verify(std::span<const std::string> args) {
    Invocation invocation;
    invocation.command = Command::Verify;
    invocation.release.platform = std::string(config::PLATFORM_KEY);
    static const std::set<std::string, std::less<>> known = {"--public-key", "--platform"};
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-h" || args[i] == "--help") {
            invocation.command = Command::Help;
            return invocation;
        }
        if (!args[i].starts_with("--")) {
            positional.push_back(args[i]);
            continue;
        }
        auto taken = option_value(args, i, known);
        if (!taken)
            return fail(taken.error());
        if (taken->first == "--public-key") {
            invocation.public_keys.push_back(taken->second);
        } else {
            invocation.release.platform = taken->second;
        }
    }
    if (positional.size() != 1) {
        return fail("verify takes exactly one DIR");
    }
    if (invocation.public_keys.empty()) {
        return fail("verify needs --public-key (the key the launcher is built with)");
    }
    invocation.out = positional[0];
    return invocation;
}

}  // namespace

Result<Invocation> parse_command_line(std::span<const std::string> args) {
    Invocation invocation;
    invocation.release.platform = std::string(config::PLATFORM_KEY);
    if (!args.empty() && args[0] == "keygen") {
        if (args.size() == 2 && (args[1] == "-h" || args[1] == "--help")) {
            invocation.command = Command::Help;
            return invocation;
        }
        if (args.size() != 2 || args[1].empty())
            return fail("keygen takes exactly one FILE");
        invocation.command = Command::Keygen;
        invocation.out = args[1];
        return invocation;
    }
    if (!args.empty() && args[0] == "verify") {
        return parse_verify(args.subspan(1));
    }
    bool valid_days_given = false;
    bool delta_depth_given = false;
    std::vector<std::string> positional;
    // The option that took the last argument as its value, for the message
    // when OUTPUT_DIR is missing.
    std::string last_taken;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& full = args[i];
        if (full == "-h" || full == "--help") {
            invocation.command = Command::Help;
            return invocation;
        }
        if (full == "--version") {
            invocation.command = Command::Version;
            return invocation;
        }
        if (full == "--rotate-key") {
            invocation.release.rotate_key = true;
            continue;
        }
        if (full == "--critical") {
            invocation.release.critical = true;
            continue;
        }
        if (!full.starts_with("--")) {
            positional.push_back(full);
            continue;
        }
        auto taken = option_value(args, i, PUBLISH_OPTIONS);
        if (!taken)
            return fail(taken.error());
        const auto& [arg, value] = *taken;
        last_taken = i + 1 == args.size() && !full.contains('=') ? arg : std::string();
        Release& r = invocation.release;
        if (arg == "--component") {
            auto c = parse_component(value);
            if (!c)
                return fail(c.error());
            r.components.push_back(std::move(*c));
        } else if (arg == "--app-version") {
            r.app_version = value;
        } else if (arg == "--release-date") {
            r.release_date = value;
        } else if (arg == "--release-notes") {
            r.release_notes = value;
        } else if (arg == "--launcher") {
            r.launcher = LauncherInput{value};
        } else if (arg == "--launcher-version") {
            r.launcher_version = value;
        } else if (arg == "--platform") {
            if (value.empty())
                return fail("--platform must not be empty");
            r.platform = value;
        } else if (arg == "--signing-key") {
            r.signing_key = fs::path(value);
        } else if (arg == "--valid-days") {
            int days = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), days);
            if (ec != std::errc() || end != value.data() + value.size() || days < 1 || days > 36500)
                return fail("--valid-days must be a whole number of days from 1 to 36500");
            r.valid_days = days;
            valid_days_given = true;
        } else if (arg == "--rollout") {
            auto percent = parse_rollout_percent(value);
            if (!percent)
                return fail(percent.error());
            r.rollout = *percent;
        } else if (arg == "--previous") {
            r.previous = fs::path(value);
        } else if (arg == "--delta-depth") {
            int depth = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), depth);
            if (ec != std::errc() || end != value.data() + value.size() || depth < 0 || depth > 16)
                return fail("--delta-depth must be a whole number from 0 to 16");
            r.delta_depth = depth;
            delta_depth_given = true;
        } else {
            return fail(fmt::format("unknown option {}", arg));
        }
    }
    if (positional.empty() && !last_taken.empty()) {
        return fail(fmt::format("give OUTPUT_DIR: the last argument, \"{}\", is the value of {}",
                                args.back(), last_taken));
    }
    if (positional.size() != 1) {
        return fail("give exactly one OUTPUT_DIR");
    }
    if (invocation.release.rotate_key && !invocation.release.signing_key) {
        return fail("--rotate-key needs --signing-key");
    }
    if (valid_days_given && !invocation.release.signing_key) {
        return fail("--valid-days needs --signing-key");
    }
    if (delta_depth_given && !invocation.release.previous) {
        return fail("--delta-depth needs --previous");
    }
    invocation.out = positional[0];
    return invocation;
}

}  // namespace zel::publish
