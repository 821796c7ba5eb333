// The publishing itself, in three steps: every input is checked before any
// work (check_inputs), the release is worked out in a scratch folder
// (plan_release), and only then is the output directory written
// (write_release): the files into content-addressed folders (safe to cache
// forever), then the two manifests, each replaced atomically (they must be
// served uncached). A refused release never reaches the third step.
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
#include <nlohmann/json.hpp>

#include "checks.h"
#include "common/ascii.h"
#include "common/file_io.h"
#include "common/os_error.h"
#include "common/sha256.h"
#include "common/strict_json.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "config/config.h"
#include "delta/delta.h"
#include "delta_maker/delta_maker.h"
#include "installer/component_install.h"
#include "launcher_checks.h"
#include "platform/platform.h"
#include "repack.h"
#include "rollout.h"
#include "signing.h"
#include "version_check/manifest.h"
#include "version_check/signature.h"
#include "version_check/version_check.h"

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
    std::optional<version_check::BlockList> blocks;
};

// The whole file's digest and, for a file the launcher downloads as a
// component or delta, each block's, in one pass over the file.
Result<FileDigest> digest_with_blocks(int fd, version_check::BlockList& blocks) {
    const std::uint64_t block = version_check::PUBLISHED_BLOCK_SIZE;
    blocks.size = block;
    auto buffer = std::make_unique<char[]>(block);
    Sha256 whole;
    std::uint64_t offset = 0;
    for (;;) {
        auto n = pread_full(fd, buffer.get(), block, offset);
        if (!n)
            return fail(n.error());
        if (*n == 0)
            break;
        whole.update(buffer.get(), *n);
        blocks.sha256.push_back(sha256_hex(std::string_view(buffer.get(), *n)));
        offset += *n;
        if (*n < block)
            break;
    }
    return FileDigest{.sha256 = whole.hex_digest(), .size = offset};
}

enum class Blocks { Without, Listed };

Result<FileFacts> read_facts(const fs::path& file, Blocks listed = Blocks::Without) {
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
    std::optional<version_check::BlockList> blocks;
    if (listed == Blocks::Listed)
        blocks.emplace();
    auto digest = blocks ? digest_with_blocks(in.get(), *blocks) : fd_sha256(in.get());
    if (!digest) {
        return fail(fmt::format("Cannot read {}: {}", display_path(file), digest.error()));
    }
    return FileFacts{
        .sha256 = std::move(digest->sha256), .size = digest->size, .blocks = std::move(blocks)};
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
                               const fs::path& previous, const fs::path& scratch) {
    MadeDeltas made;
    // ".tgz" and ".tar.gz" are one kind: the installer unpacks both alike.
    std::set<std::string> names{c.id + extension};
    if (extension == ".tgz" || extension == ".tar.gz") {
        names = {c.id + ".tgz", c.id + ".tar.gz"};
    }
    const auto earlier = earlier_files(previous, names, facts.sha256, release.delta_depth);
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
        std::function<void(const delta_maker::MakeProgress&)> told;
        if (release.progress) {
            told = [&](const delta_maker::MakeProgress& p) {
                release.progress(fmt::format("{} {}: delta from {}: {} of {} MB compared ({})",
                                             c.id, c.version, old_facts.sha256.substr(0, 16),
                                             p.done >> 20, p.total >> 20,
                                             p.path.empty() ? c.id : std::string(p.path)));
            };
        }
        Result<delta_maker::MakeStats> stats;
        if (archive) {
            const std::string old_name = fmt::format("old-{}", i);
            if (auto ok = installer::install_archive(old_file, work, old_name); !ok) {
                return fail(fmt::format("component \"{}\": {}: {}", c.id, display_path(old_file),
                                        ok.error()));
            }
            stats = delta_maker::make_tree(work / old_name, work / "new", delta_file,
                                           {.keep_times = tar,
                                            .chunks = true,
                                            .frame_cache = scratch / "frames",
                                            .progress = told});
            std::error_code ec;
            fs::remove_all(work / old_name, ec);
        } else {
            std::error_code ec;
            fs::create_directories(work, ec);
            stats = delta_maker::make_file(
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
                c.id, c.version, from16, stats->entries, delta::MAX_ENTRIES,
                delta::MAX_INDEX_BYTES));
            continue;
        }
        if (delta::delta_too_large(stats->bytes, facts.size)) {
            made.lines.push_back(fmt::format("{} {}: no delta from {} ({} bytes, over {} % of {})",
                                             c.id, c.version, from16, stats->bytes,
                                             delta::MAX_DELTA_PERCENT, facts.size));
            continue;
        }
        auto delta_facts = read_facts(delta_file, Blocks::Listed);
        if (!delta_facts) {
            return fail(delta_facts.error());
        }
        std::string url = fmt::format("files/{}/{}/{}.delta", release.platform,
                                      delta_facts->sha256.substr(0, 16), c.id);
        made.deltas.push_back({old_facts.sha256, url, delta_facts->sha256, delta_facts->size,
                               std::move(delta_facts->blocks)});
        made.copies.emplace_back(delta_file, url);
        made.lines.push_back(
            fmt::format("{} {} delta from {} -> {} ({} bytes instead of {}, {} % of the full file)",
                        c.id, c.version, from16, url, delta_facts->size, facts.size,
                        facts.size == 0 ? 0 : delta_facts->size * 100 / facts.size));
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

// The edit distance of two short names, to tell a typo from another place.
std::size_t distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                               diagonal + (ascii_lower(std::string(1, a[i - 1])) ==
                                                   ascii_lower(std::string(1, b[j - 1]))
                                               ? 0
                                               : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The components whose destination looks like a typo of the folder `dir`
// ("jer" for "jre"), named for the warning that nothing installs there.
std::string typos_of(std::string_view dir, const std::vector<ComponentManifest>& components) {
    std::string named;
    for (const auto& c : components) {
        const fs::path normal = fs::path(c.destination).lexically_normal();
        const std::string top = normal.empty() ? std::string() : normal.begin()->string();
        if (top != dir && distance(top, dir) <= 2 && top.size() + 1 >= dir.size()) {
            named += fmt::format("{}component \"{}\" installs under \"{}\"",
                                 named.empty() ? "" : ", ", c.id, c.destination);
        }
    }
    return named.empty() ? named : fmt::format(" ({}: a typo?)", named);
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
            "no component installs under \"app\": the launcher starts app/{}/Contents/MacOS/{}{}",
            bundle, config::APP_NAME, typos_of("app", components)));
    }
    if (!has([](const ComponentManifest& c) { return is_under(c.destination, "jre"); })) {
        warnings.push_back(fmt::format(
            "no component installs under \"jre\": the application is pointed at jre/bin/java{}",
            typos_of("jre", components)));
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

namespace {

// What the checks of the inputs found, for the plan to use.
struct Inputs {
    std::optional<SigningKey> key;
    bool rotating = false;  // the directory's signatures are of another key
    std::optional<VersionManifest> versions;
    std::optional<LauncherVersionManifest> launchers;
    std::optional<LauncherBuild> launcher_build;
    // "published" of the directory's newest signed manifest, when there is one.
    std::optional<std::string> directory_published;
    std::vector<std::string> warnings;
};

// The newest "published" of the directory's manifests.
std::optional<std::string> directory_published(const fs::path& out) {
    std::optional<std::pair<version_check::TimePoint, std::string>> newest;
    for (const char* name : {"version.json", "launcher-version.json"}) {
        auto text = read_whole_file(out / name, 16 << 20);
        if (!text)
            continue;
        auto doc = nlohmann::json::parse(*text, nullptr, false);
        if (!doc.is_object() || !doc.contains("published") || !doc["published"].is_string())
            continue;
        const std::string published = doc["published"].get<std::string>();
        auto when = version_check::parse_rfc3339(published);
        if (when && (!newest || *when > newest->first))
            newest.emplace(*when, published);
    }
    if (!newest)
        return std::nullopt;
    return newest->second;
}

// The launcher build published in `out` for `platform`, if one is; an
// entry whose file cannot be read cannot be vouched for.
Result<std::optional<std::pair<fs::path, LauncherBuild>>> published_launcher(
    const std::optional<LauncherVersionManifest>& launchers, const fs::path& out,
    const std::string& platform) {
    if (!launchers || !launchers->platforms.contains(platform))
        return std::nullopt;
    const fs::path file = out / launchers->platforms.at(platform).url;
    auto build = read_launcher_build(file, executable::target_of_platform(platform));
    if (!build) {
        return fail(fmt::format("the launcher published in {} cannot be checked: {}",
                                display_path(out), build.error()));
    }
    return std::optional(std::pair{file, std::move(*build)});
}

// Refuses a rotation to `new_key` that installations could not follow: the
// launcher they run (the one published in `out`) and the one given must both
// trust it.
Status check_rotation(const Release& release, const fs::path& out, const Inputs& in,
                      const std::string& new_key) {
    auto found = published_launcher(in.launchers, out, release.platform);
    if (!found)
        return fail(fmt::format("--rotate-key: {}", found.error()));
    const auto& published = *found;
    const std::string why =
        " Every installation would be locked out: ship a launcher built with both keys "
        "(-DZEL_UPDATE_PUBLIC_KEYS='old;new'), signed with the old key, and rotate once "
        "installations have taken it";
    if (published) {
        const std::string what = fmt::format("--rotate-key: the launcher published in {} ({})",
                                             display_path(out), display_path(published->first));
        if (auto ok = check_launcher_trusts(what, published->second, new_key); !ok)
            return fail(ok.error() + "." + why);
    }
    if (in.launcher_build) {
        const std::string what =
            fmt::format("--rotate-key: --launcher {}", display_path(release.launcher->file));
        if (auto ok = check_launcher_trusts(what, *in.launcher_build, new_key); !ok)
            return fail(ok.error() + "." + why);
    }
    return {};
}

// Refuses a launcher version lower than the published one: launchers with
// keys refuse it, and every installation already on the higher one would
// never update again.
Status check_launcher_version(const Release& release, const Inputs& in) {
    if (!release.launcher_version || !in.launchers)
        return {};
    const std::string& given = *release.launcher_version;
    const std::string& published = in.launchers->version;
    if (!version_check::numeric_version(given) || !version_check::numeric_version(published) ||
        version_check::compare_numeric_versions(given, published) >= 0) {
        return {};
    }
    return fail(fmt::format(
        "--launcher-version {} is lower than the launcher version {} published: launchers "
        "with keys refuse a lower version, so every installation already on {} would never "
        "update again. To withdraw a bad launcher, publish the good build under a higher "
        "version than {}",
        given, published, published, published));
}

// The texts of the command line: the platform names folders below `out` and
// goes into every URL; every text goes into a manifest.
Status check_texts(const Release& release) {
    if (release.components.empty() && !release.launcher && !release.signing_key &&
        !writes_rollout(release)) {
        return fail("nothing to publish: give at least one --component or --launcher");
    }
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
    return {};
}

// The signing key, and the directory's signatures it must match.
Status check_signing(const Release& release, const fs::path& out, Inputs& in) {
    if (release.signing_key) {
        if (auto ok = check_not_public_key(*release.signing_key); !ok)
            return fail(ok.error());
        auto loaded = SigningKey::load(*release.signing_key);
        if (!loaded)
            return fail(loaded.error());
        in.key.emplace(std::move(*loaded));
        auto rotating = check_same_key(out, *in.key, release.rotate_key);
        if (!rotating)
            return fail(rotating.error());
        in.rotating = *rotating;
        return {};
    }
    // A release must not lose its signature by accident: launchers built
    // with keys would stop updating.
    for (const char* signature : {"version.json.sig", "launcher-version.json.sig"}) {
        std::error_code ec;
        if (fs::exists(out / signature, ec)) {
            return fail(
                fmt::format("{} holds a signed release ({}): give --signing-key to publish into it",
                            display_path(out), signature));
        }
    }
    return {};
}

// Each component's fields, then that every file is there: before any of
// them is unpacked, which takes a while.
Status check_components(const Release& release) {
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
        if (c.strip && c.type != "archive") {
            return fail(fmt::format("component \"{}\": strip=1 is for archives only", c.id));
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
    for (const auto& c : release.components) {
        std::error_code ec;
        if (!fs::is_regular_file(c.file, ec)) {
            const bool missing = !fs::exists(fs::symlink_status(c.file, ec));
            return fail(fmt::format("component \"{}\": {} is not a regular file{}", c.id,
                                    display_path(c.file), missing ? ": it does not exist" : ""));
        }
    }
    return {};
}

// The launcher build given: a program of the platform's kind that trusts
// the release's key, and none that installations could not follow.
Status check_launcher_input(const Release& release, const fs::path& out, Inputs& in) {
    if (release.launcher) {
        const fs::path& file = release.launcher->file;
        if (auto facts = read_facts(file); !facts)
            return fail(facts.error());
        auto build = read_launcher_build(file, executable::target_of_platform(release.platform));
        if (!build)
            return fail(fmt::format("--launcher {}", build.error()));
        auto platform_warnings =
            check_launcher_platform(file, *build, release.platform, release.launcher_of_this_build);
        if (!platform_warnings)
            return fail(platform_warnings.error());
        in.warnings = std::move(*platform_warnings);
        const std::optional<std::string> signing =
            in.key ? std::optional(in.key->public_key_base64()) : std::nullopt;
        if (auto ok = check_launcher_trusts(fmt::format("--launcher {}", display_path(file)),
                                            *build, signing);
            !ok)
            return fail(ok.error());
        in.launcher_build = std::move(*build);
    }
    if (in.key && in.rotating) {
        if (auto ok = check_rotation(release, out, in, in.key->public_key_base64()); !ok)
            return fail(ok.error());
    }
    return check_launcher_version(release, in);
}

// Every input, before any work: the texts, the key and the directory's
// signatures and clock, every file named, and the launcher build.
Result<Inputs> check_inputs(const Release& release, const fs::path& out) {
    Inputs in;
    if (auto ok = check_texts(release); !ok)
        return fail(ok.error());
    if (auto ok = check_signing(release, out, in); !ok)
        return fail(ok.error());
    if (release.previous) {
        std::error_code ec;
        if (!fs::is_directory(*release.previous, ec)) {
            return fail(fmt::format("--previous {}: the directory does not exist",
                                    display_path(*release.previous)));
        }
    }
    if (auto ok = check_components(release); !ok)
        return fail(ok.error());
    auto versions =
        read_existing<VersionManifest>(out / "version.json", version_check::parse_version_manifest);
    if (!versions)
        return fail(versions.error());
    in.versions = std::move(*versions);
    auto launchers = read_existing<LauncherVersionManifest>(out / "launcher-version.json",
                                                            version_check::parse_launcher_manifest);
    if (!launchers)
        return fail(launchers.error());
    in.launchers = std::move(*launchers);
    if (auto ok = check_launcher_input(release, out, in); !ok)
        return fail(ok.error());
    if (in.key)
        in.directory_published = directory_published(out);
    return in;
}

// What will be written: the manifests, and every file to copy from its
// source or from the scratch folder, which holds all the work.
struct Plan {
    VersionManifest manifest;
    bool write_versions = false;
    std::optional<LauncherVersionManifest> launcher_manifest;
    std::vector<std::pair<fs::path, fs::path>> copies;  // from, URL below out
    std::optional<fs::path> launcher_url;
    std::optional<ValidityWindow> validity;
    std::vector<std::string> content_warnings;
    std::unique_ptr<Scratch> scratch;
    Outcome outcome;
};

// The earlier files deltas start from: --previous, or what the directory
// already published for this platform.
std::optional<fs::path> delta_sources(const Release& release, const fs::path& out) {
    if (release.no_deltas || release.delta_depth == 0)
        return std::nullopt;
    if (release.previous)
        return release.previous;
    std::error_code ec;
    const fs::path published = out / "files" / release.platform;
    if (fs::is_directory(published, ec))
        return published;
    return std::nullopt;
}

// One component: its published file (repacked with strip=1), its unpacked
// tree checked, its deltas; all in scratch.
Status plan_component(const Release& release, const fs::path& out, const ComponentInput& given,
                      Plan& plan) {
    ComponentInput c = given;
    const std::string extension = *published_extension(c);
    const fs::path work = plan.scratch->path() / c.id;
    if (c.strip) {
        std::error_code ec;
        fs::create_directories(work, ec);
        const fs::path repacked = work / ("stripped" + extension);
        if (auto ok = repack_without_top_folder(c.file, repacked, extension == ".zip"); !ok)
            return fail(fmt::format("component \"{}\": strip=1: {}", c.id, ok.error()));
        c.file = repacked;
    }
    auto facts = read_facts(c.file, Blocks::Listed);
    if (!facts)
        return fail(facts.error());
    const std::string url = fmt::format("files/{}/{}/{}{}", release.platform,
                                        facts->sha256.substr(0, 16), c.id, extension);
    ComponentManifest entry{c.id,   c.version,     url, facts->sha256, facts->size,
                            c.type, c.destination, {},  facts->blocks};
    // The launcher's own installer reads the archive; the tree it leaves is
    // checked here and compared for the deltas.
    const fs::path tree = work / "new";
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
    plan.content_warnings.insert(plan.content_warnings.end(), checked->begin(), checked->end());
    std::vector<std::string> delta_lines;
    if (auto sources = delta_sources(release, out)) {
        auto made = make_deltas(c, *facts, extension, release, *sources, plan.scratch->path());
        if (!made)
            return fail(made.error());
        entry.deltas = std::move(made->deltas);
        plan.copies.insert(plan.copies.end(), made->copies.begin(), made->copies.end());
        delta_lines = std::move(made->lines);
    } else {
        const std::string why = release.no_deltas ? std::string("--no-deltas")
                                : release.delta_depth == 0
                                    ? std::string("--delta-depth 0")
                                    : "nothing published before in " + display_path(out);
        delta_lines.push_back(fmt::format("{} {}: no delta: {}", c.id, c.version, why));
    }
    auto& list = plan.manifest.platforms[release.platform].components;
    auto same_id =
        std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == c.id; });
    if (same_id != list.end()) {
        *same_id = entry;
    } else {
        list.push_back(entry);
    }
    plan.copies.emplace_back(c.file, url);
    plan.outcome.published.push_back(fmt::format("{} {} -> {}", c.id, c.version, url));
    for (auto& line : delta_lines)
        plan.outcome.published.push_back(std::move(line));
    return {};
}

// The signing clock: a "published" older than the directory's would be
// refused by every installation that took the directory's release.
Status check_release_clock(const Release& release, const Inputs& in, const ValidityWindow& now,
                           Outcome& outcome) {
    if (!in.directory_published)
        return {};
    auto theirs = version_check::parse_rfc3339(*in.directory_published);
    auto ours = version_check::parse_rfc3339(now.published);
    if (!theirs || !ours || *ours >= *theirs)
        return {};
    const std::string held_back = fmt::format(
        "installations that took the release published at {} refuse this one as \"an old release "
        "is being served again\" until {} has passed",
        *in.directory_published, *in.directory_published);
    if (!release.allow_older_release) {
        return fail(fmt::format(
            "this release would be published at {}, before the release in the directory "
            "(published at {}): that release was signed with a clock that ran ahead, or this "
            "computer's clock is behind. Check the clock; --allow-older-release signs it anyway, "
            "and then {}",
            now.published, *in.directory_published, held_back));
    }
    outcome.warnings.push_back(
        fmt::format("--allow-older-release: published at {}; {}", now.published, held_back));
    return {};
}

// The launcher's entry when a build is given.
Status plan_launcher(const Release& release, const Inputs& in, Plan& plan) {
    plan.launcher_manifest = in.launchers;
    if (release.launcher) {
        auto facts = read_facts(release.launcher->file);
        if (!facts)
            return fail(facts.error());
        if (!release.launcher_version && !plan.launcher_manifest) {
            return fail("--launcher-version is needed for the first launcher in a directory");
        }
        if (!plan.launcher_manifest)
            plan.launcher_manifest.emplace();
        if (release.launcher_version)
            plan.launcher_manifest->version = *release.launcher_version;
        std::string url = fmt::format("launcher/{}/{}/zel_launcher", release.platform,
                                      facts->sha256.substr(0, 16));
        plan.launcher_manifest->platforms[release.platform] =
            LauncherPlatformEntry{url, facts->sha256, facts->size};
        plan.copies.emplace_back(release.launcher->file, url);
        plan.launcher_url = url;
        plan.outcome.published.push_back(fmt::format("launcher -> {}", url));
    }
    return {};
}

// The dates of a signed release, and what they mean for installations.
Status plan_signing(const Release& release, const Inputs& in, Plan& plan) {
    if (!plan.write_versions && !plan.launcher_manifest) {
        return fail("nothing to sign: the directory holds no manifest yet");
    }
    // Launchers with keys refuse a signed launcher version they cannot compare.
    if (plan.launcher_manifest &&
        !version_check::numeric_version(plan.launcher_manifest->version)) {
        return fail(fmt::format(
            "launcher version \"{}\" cannot be signed: launchers with keys take only versions of "
            "dot-separated numbers, such as 2026.0.8",
            plan.launcher_manifest->version));
    }
    plan.validity = validity_from_now(release.valid_days);
    if (auto ok = check_release_clock(release, in, *plan.validity, plan.outcome); !ok)
        return fail(ok.error());
    // A build refuses every manifest published before its floor: one
    // configured after this signing would refuse the release it came in.
    if (in.launcher_build && in.launcher_build->keys) {
        auto floor = version_check::parse_rfc3339(in.launcher_build->keys->release_floor);
        auto published = version_check::parse_rfc3339(plan.validity->published);
        if (floor && published && *floor > *published) {
            plan.outcome.warnings.push_back(fmt::format(
                "--launcher {} has the release floor {}, after this release's \"published\" "
                "{}: installations that take it refuse this release as an old one until it is "
                "signed again after {}",
                display_path(release.launcher->file), in.launcher_build->keys->release_floor,
                plan.validity->published, in.launcher_build->keys->release_floor));
        }
    }
    return {};
}

// The whole release, worked out in scratch: nothing below `out` changes.
Result<Plan> plan_release(const Release& release, const fs::path& out, Inputs& in) {
    Plan plan;
    plan.manifest = in.versions.value_or(VersionManifest{});
    plan.write_versions =
        !release.components.empty() || release.app_version || in.versions.has_value();
    if (release.app_version) {
        plan.manifest.version = *release.app_version;
    } else if (plan.write_versions && !in.versions.has_value()) {
        return fail("--app-version is needed for the first release in a directory");
    }
    if (release.release_date)
        plan.manifest.release_date = *release.release_date;
    if (release.release_notes)
        plan.manifest.release_notes = *release.release_notes;
    plan.outcome.warnings = in.warnings;

    if (!release.components.empty()) {
        auto created = Scratch::create();
        if (!created)
            return fail(created.error());
        plan.scratch = std::move(*created);
    }
    for (const auto& c : release.components) {
        if (auto ok = plan_component(release, out, c, plan); !ok)
            return fail(ok.error());
    }
    if (auto ok = check_overlaps(plan.manifest.platforms[release.platform].components,
                                 release.components);
        !ok)
        return fail(ok.error());
    if (writes_rollout(release)) {
        auto rollout = apply_rollout(release, plan.manifest);
        if (!rollout)
            return fail(rollout.error());
        plan.outcome.published.push_back(std::move(*rollout));
    }

    if (auto ok = plan_launcher(release, in, plan); !ok)
        return fail(ok.error());
    if (in.key) {
        if (auto ok = plan_signing(release, in, plan); !ok)
            return fail(ok.error());
    }
    return plan;
}

// Launchers already installed refuse a manifest over their limits as if the
// server were unreachable, so the block lists, which only speed a download
// up, must never take it near them: a release whose lists would is
// published without any (downloads are then checked whole, as before).
constexpr std::size_t BLOCKS_BUDGET_BYTES = version_check::MAX_MANIFEST_BYTES / 2;
constexpr std::size_t BLOCKS_BUDGET_VALUES = json::DEFAULT_LIMITS.max_values / 2;

bool within_blocks_budget(const std::string& text) {
    return text.size() <= BLOCKS_BUDGET_BYTES &&
           json::parse(text, {json::DEFAULT_LIMITS.max_depth, BLOCKS_BUDGET_VALUES}).has_value();
}

std::string version_text(Plan& plan) {
    std::string text = version_check::serialize_version_manifest(plan.manifest, plan.validity);
    if (within_blocks_budget(text))
        return text;
    bool had_blocks = false;
    for (auto& [key, platform] : plan.manifest.platforms) {
        for (auto& c : platform.components) {
            had_blocks = had_blocks || c.blocks.has_value();
            c.blocks.reset();
            for (auto& d : c.deltas) {
                had_blocks = had_blocks || d.blocks.has_value();
                d.blocks.reset();
            }
        }
    }
    if (had_blocks) {
        plan.outcome.warnings.push_back(fmt::format(
            "version.json is published without block lists: with them it would be over {} "
            "bytes or {} JSON values, half of what installed launchers read; downloads are "
            "checked whole",
            BLOCKS_BUDGET_BYTES, BLOCKS_BUDGET_VALUES));
    }
    return version_check::serialize_version_manifest(plan.manifest, plan.validity);
}

// The only step that changes `out`: the files first, each in a folder named
// by its digest, then the manifests, each replaced atomically.
Result<Outcome> write_release(const fs::path& out, Plan& plan, const SigningKey* key,
                              const std::string& platform) {
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec) {
        return fail(fmt::format("cannot create {}: {}", display_path(out), os_error(ec)));
    }
    for (const auto& [from, url] : plan.copies) {
        const auto mode = url == plan.launcher_url ? fs::perms(0755) : fs::perms(0644);
        if (auto ok = put_file(from, out, url, mode); !ok)
            return fail(ok.error());
    }
    Outcome& outcome = plan.outcome;
    if (plan.write_versions) {
        if (auto ok = write_manifest(out / "version.json", version_text(plan), key); !ok)
            return fail(ok.error());
        for (auto& w : launch_target_warnings(plan.manifest.platforms[platform].components))
            outcome.warnings.push_back(std::move(w));
        for (auto& w : plan.content_warnings)
            outcome.warnings.push_back(std::move(w));
    }
    if (plan.launcher_manifest) {
        if (auto ok = write_manifest(
                out / "launcher-version.json",
                version_check::serialize_launcher_manifest(*plan.launcher_manifest, plan.validity),
                key);
            !ok) {
            return fail(ok.error());
        }
    }
    if (key) {
        if (auto ok = write_atomically(out / SIGNING_KEY_RECORD, key->public_key_base64() + "\n");
            !ok)
            return fail(ok.error());
        outcome.published.push_back(fmt::format("signatures (key {}) valid from {} to {}",
                                                key->public_key_base64(), plan.validity->published,
                                                plan.validity->expires));
    }
    return std::move(outcome);
}

}  // namespace

Result<Outcome> publish(const Release& release, const fs::path& out) {
    auto inputs = check_inputs(release, out);
    if (!inputs)
        return fail(inputs.error());
    auto plan = plan_release(release, out, *inputs);
    if (!plan)
        return fail(plan.error());
    return write_release(out, *plan, inputs->key ? &*inputs->key : nullptr, release.platform);
}

}  // namespace zel::publish
