// A launcher carries its update keys and release floor as one line of text
// ("zel-update-keys:K1,K2;release-floor:T;"), so they are read here without
// running the build, whatever platform it is for.
#include "launcher_checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "common/utf8.h"
#include "platform/platform.h"

namespace zel::publish {

namespace {

namespace fs = std::filesystem;

// FLOOR_MARK starts with the ';' that ends the key list, so the record reads mark, comma-separated
// keys, FLOOR_MARK, floor text, and a closing ';'.
constexpr std::string_view KEYS_MARK = "zel-update-keys:";
constexpr std::string_view FLOOR_MARK = ";release-floor:";

// Accepts only exactly 44 characters whose last one is '=' and whose others are letters, digits,
// '+' or '/'. That is the base64 form of 32 raw bytes: 32 = 10·3 + 2, which gives 11 groups of 4
// characters and one padding '='. The cast to unsigned char keeps std::isalnum defined for bytes
// above 127.
bool base64_key(std::string_view key) {
    return key.size() == 44 && key.back() == '=' &&
           std::all_of(key.begin(), key.end() - 1, [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
           });
}

// The record in `bytes`, when one is there whole.
std::optional<LauncherKeys> find_record(std::string_view bytes) {
    // Tries every occurrence of the mark in turn. Searching again from at + 1 passes over the
    // current one, so a stray copy of the mark that is not followed by a whole, valid record does
    // not hide a later one.
    for (std::size_t at = bytes.find(KEYS_MARK); at != std::string_view::npos;
         at = bytes.find(KEYS_MARK, at + 1)) {
        // Only the 200 bytes after the mark are searched. The key list, FLOOR_MARK, the floor and
        // its closing ';' must all lie within them. For example, two keys take 2·44 + 1 = 89 bytes
        // and the mark takes 15 more, which leaves 96 for the floor and its ';'. Near the end of
        // the file substr just yields fewer bytes.
        std::string_view rest = bytes.substr(at + KEYS_MARK.size(), 200);
        const std::size_t floor_at = rest.find(FLOOR_MARK);
        if (floor_at == std::string_view::npos)
            continue;
        const std::string_view list = rest.substr(0, floor_at);
        rest.remove_prefix(floor_at + FLOOR_MARK.size());
        // The floor runs up to the next ';' and is kept as text. It is not checked here as a
        // timestamp.
        const std::size_t end = rest.find(';');
        if (end == std::string_view::npos)
            continue;
        // The floor is stored before the keys are checked. A record rejected below is simply
        // dropped, and the search goes on.
        LauncherKeys found{{}, std::string(rest.substr(0, end))};
        bool good = true;
        // Splits the list on commas; clamping npos to list.size() lets the last key run to the
        // list's end. An empty list runs no iteration, so good stays true and the record has no
        // keys: a build without keys. A leading comma gives an empty first key, which fails
        // base64_key. The loop stops at the first key that fails.
        for (std::size_t from = 0; from < list.size() && good;) {
            const std::size_t comma = std::min(list.find(',', from), list.size());
            const std::string_view key = list.substr(from, comma - from);
            good = base64_key(key);
            found.keys.emplace_back(key);
            from = comma + 1;
        }
        if (good)
            return found;
    }
    // With no whole record the result is empty. read_launcher_build stores that as
    // LauncherBuild::keys, and check_launcher_trusts then refuses the build.
    return std::nullopt;
}

}  // namespace

Result<LauncherBuild> read_launcher_build(const fs::path& file,
                                          const std::optional<executable::Target>& platform) {
    // The format's error text is put after "is", so it has to read as a description of what the
    // file is instead.
    auto format = executable::read_format(file);
    if (!format) {
        return fail(
            fmt::format("{} is {}: installations would replace their launcher "
                        "with it and could no longer start",
                        display_path(file), format.error()));
    }
    struct stat st {};
    // Only the owner's executable bit is tested. A stat that fails gets the same message.
    if (::stat(file.c_str(), &st) != 0 || (st.st_mode & S_IXUSR) == 0) {
        return fail(
            fmt::format("{} is not executable (no executable bit): is it the "
                        "build's output? (chmod +x it if it is)",
                        display_path(file)));
    }
    // The whole file is read into memory. If it cannot be opened, bytes stays empty and no record
    // is found.
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // By default the first slice is used, or an empty Slice when there are none. A slice that
    // matches `platform` replaces it.
    executable::Slice slice = format->slices.empty() ? executable::Slice{} : format->slices[0];
    if (platform) {
        if (auto matching = executable::slice_for(*format, *platform))
            slice = *matching;
    }
    std::string_view view(bytes);
    // Only a universal file is narrowed to its slice, and the offset check keeps substr from
    // throwing on a slice past the end. A single-architecture file is searched whole.
    if (format->container == executable::Container::Universal && slice.offset < view.size())
        view = view.substr(slice.offset, slice.size);
    return LauncherBuild{std::move(*format), find_record(view)};
}

Result<std::vector<std::string>> check_launcher_platform(const fs::path& file,
                                                         const LauncherBuild& build,
                                                         const std::string& platform_key,
                                                         bool this_build_too) {
    // The order matters. With this_build_too, a build that holds a slice of this computer's own
    // kind passes with no warning whatever platform_key says, even an unknown one.
    const auto own = executable::this_build();
    if (this_build_too && executable::slice_for(build.format, own))
        return std::vector<std::string>{};
    const auto target = executable::target_of_platform(platform_key);
    // An unknown platform key does not refuse the build. It yields one warning and publishing goes
    // on.
    if (!target) {
        return std::vector<std::string>{fmt::format(
            "zel-publish does not know which kind of executable platform \"{}\" runs: check that "
            "--launcher {} ({}) is its build",
            platform_key, display_path(file), executable::describe(build.format))};
    }
    if (executable::slice_for(build.format, *target))
        return std::vector<std::string>{};
    // The hint about universal binaries is added only when the platform's kind is Mach-O, because
    // slice_for also matches a universal file with that slice.
    return fail(fmt::format(
        "--launcher {} is {}, but platform \"{}\" runs {}{}: installed launchers would refuse it "
        "and download it again at every start. Give the {} build, or add --launcher-of-this-build "
        "to publish a build of this computer's kind ({}) for a demo or a test",
        display_path(file), executable::describe(build.format), platform_key,
        executable::describe(*target),
        target->container == executable::Container::MachO ? " (or a universal binary with it)" : "",
        platform_key, executable::describe(own)));
}

Status check_launcher_trusts(const std::string& what, const LauncherBuild& build,
                             const std::optional<std::string>& signing_public_key) {
    // The cases are checked in order. With no record the build is refused. Unsigned with no keys
    // passes, and unsigned with keys is refused. Signed with no keys is refused. Signed passes
    // only when the signing key is in the list.
    if (!build.keys) {
        return fail(fmt::format(
            "{} carries no update keys record: it is not a launcher build of this project, or "
            "one too old for zel-publish to check (zel-publish keys-of shows what it carries)",
            what));
    }
    const auto& keys = build.keys->keys;
    if (!signing_public_key) {
        if (keys.empty())
            return {};
        return fail(fmt::format(
            "{} is built with the update keys {}: it takes only signed manifests, and every "
            "installation that took it would refuse this unsigned release and never update again. "
            "Give --signing-key",
            what, fmt::join(keys, ", ")));
    }
    if (keys.empty()) {
        return fail(fmt::format(
            "{} is built without update keys: every installation that took it would take unsigned "
            "updates from then on. Build it with -DZEL_UPDATE_PUBLIC_KEYS={}",
            what, *signing_public_key));
    }
    // This is an exact text comparison, so signing_public_key must be given in the same base64
    // form the record carries.
    if (std::find(keys.begin(), keys.end(), *signing_public_key) == keys.end()) {
        return fail(fmt::format(
            "{} trusts only the update keys {}, not the key {} this release is signed with: every "
            "installation that took it would refuse every later release (\"bad signature\")",
            what, fmt::join(keys, ", "), *signing_public_key));
    }
    return {};
}

// The first line is always the format. The release floor is printed only when there are keys,
// since a build without keys carries an empty floor.
std::vector<std::string> describe_launcher_keys(const LauncherBuild& build) {
    std::vector<std::string> lines{fmt::format("format: {}", executable::describe(build.format))};
    if (!build.keys) {
        lines.push_back("no update keys record (not a launcher build zel-publish can read)");
        return lines;
    }
    if (build.keys->keys.empty()) {
        lines.push_back("keys: none (takes unsigned manifests)");
        return lines;
    }
    for (const auto& key : build.keys->keys)
        lines.push_back(fmt::format("key: {}", key));
    lines.push_back(fmt::format("release floor: {}", build.keys->release_floor));
    return lines;
}

}  // namespace zel::publish
