// The checks that keep a release the launcher cannot use from being
// published. They run before anything is written to the output directory.
#include "checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/utf8.h"
#include "config/config.h"
#include "installer/component_install.h"
#include "platform/platform.h"
#include "signing.h"
#include "version_check/signature.h"

namespace zel::publish {

namespace {

using Steps = std::vector<std::string>;

// The named steps of a destination or path: "./jre//bin/" is {"jre", "bin"}.
Steps steps_of(const fs::path& path) {
    // Iterating an fs::path yields the root "/", "." parts and an empty name for a trailing slash,
    // and all of these are dropped. For example, "/opt/x/" gives {"opt", "x"}, while ".." is kept
    // as a step.
    Steps steps;
    for (const auto& step : path) {
        if (!step.empty() && step != "." && step != "/") {
            steps.push_back(step.native());
        }
    }
    return steps;
}

// `prefix` is `steps` or its beginning, as the launcher compares names on a
// case-insensitive macOS volume.
bool begins_with(const Steps& steps, const Steps& prefix) {
    // An empty prefix matches any steps.
    return prefix.size() <= steps.size() &&
           std::equal(prefix.begin(), prefix.end(), steps.begin(),
                      [](const std::string& a, const std::string& b) {
                          return config::folded_name(a) == config::folded_name(b);
                      });
}

fs::path join(Steps::const_iterator from, Steps::const_iterator to) {
    fs::path path;
    for (; from != to; ++from) {
        path /= *from;
    }
    return path;
}

std::string joined_text(const Steps& steps) {
    return join(steps.begin(), steps.end()).generic_string();
}

// lstat does not follow a symlink, so a link at the target counts as present whatever it points
// to. A directory, or a path that cannot be stat'ed, does not count.
bool present(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The one folder that holds everything of an unpacked archive, if there is one.
std::optional<std::string> only_folder(const fs::path& tree) {
    // Reading stops after two entries, since two already rule out a single folder. A read error,
    // an empty tree, a symlink or a plain file all give nullopt.
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(tree, ec), end; !ec && it != end && entries.size() < 2;
         it.increment(ec)) {
        entries.push_back(*it);
    }
    if (entries.size() != 1 || entries[0].is_symlink(ec) || !entries[0].is_directory(ec)) {
        return std::nullopt;
    }
    return entries[0].path().filename().native();
}

bool holds_a_file(const fs::path& tree) {
    std::error_code ec;
    // Iteration errors end the walk. A tree that cannot be read therefore counts as holding no
    // file.
    for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec)) {
            return true;
        }
    }
    return false;
}

// What the launcher starts or points the application at, below the data directory.
struct Target {
    // The path below the data directory, one name per step, compared with begins_with.
    Steps steps;
    bool required;  // refused when missing, else a warning
    std::string what;
};

// With APP_NAME "X", the required target is app/X.app/Contents/MacOS/X. The runtime and the jar
// are only warned about.
std::vector<Target> launch_targets() {
    const std::string app(config::APP_NAME);
    return {
        {{"app", app + ".app", "Contents", "MacOS", app},
         true,
         "the executable the launcher starts"},
        {{"jre", "bin", "java"}, false, "the Java runtime the application is pointed at"},
        {{"java", "electron-backend.jar"}, false, "the backend jar the application is pointed at"},
    };
}

std::string read_text(const fs::path& file) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Only trailing newlines, carriage returns and spaces are removed; leading whitespace and tabs
// stay.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

// Compares destinations pairwise, but only pairs whose first component was given on this command
// line. Two components that were both not given are never compared with each other. The first
// overlap found is returned.
Status check_overlaps(const std::vector<version_check::ComponentManifest>& components,
                      const std::vector<ComponentInput>& given) {
    std::set<std::string> named;
    for (const auto& c : given) {
        named.insert(c.id);
    }
    // The component given is named first: it is the one to mend.
    for (std::size_t i = 0; i < components.size(); ++i) {
        for (std::size_t j = 0; j < components.size(); ++j) {
            const auto& a = components[i];
            const auto& b = components[j];
            if (i == j || !named.contains(a.id)) {
                continue;
            }
            const Steps sa = steps_of(a.destination);
            const Steps sb = steps_of(b.destination);
            if (!begins_with(sa, sb) && !begins_with(sb, sa)) {
                continue;
            }
            // After a prefix match, the step counts tell the relation. For "jre" against
            // "jre/bin", 1 < 2, so it is "contains".
            const char* how = sa.size() == sb.size()  ? "is the same place as"
                              : sa.size() < sb.size() ? "contains"
                                                      : "lies inside";
            return fail(fmt::format(
                "component \"{}\": destination \"{}\" {} \"{}\" of component \"{}\" (compared "
                "ignoring case): installing one would replace the other, so every start would "
                "install again",
                a.id, a.destination, how, b.destination, b.id));
        }
    }
    return {};
}

Status unpack_as_launcher(const ComponentInput& c, const fs::path& tree) {
    // Unpacks the file into tree's parent under tree's own name, using the installer's archive
    // routine.
    if (auto ok = installer::install_archive(c.file, tree.parent_path(), tree.filename()); !ok) {
        return fail(fmt::format("component \"{}\": {} cannot be installed: {}", c.id,
                                display_path(c.file), ok.error()));
    }
    return {};
}

Result<std::vector<std::string>> check_contents(const ComponentInput& c, const fs::path& tree) {
    std::vector<std::string> warnings;
    const Steps destination = steps_of(c.destination);
    const bool archive = c.type == "archive";
    // An archive that unpacks to folders only is refused before the targets are looked at.
    if (archive && !holds_a_file(tree)) {
        return fail(fmt::format("component \"{}\": {} holds no file", c.id, display_path(c.file)));
    }
    for (const Target& target : launch_targets()) {
        const std::string where = joined_text(target.steps);
        if (!archive) {
            // A single file: only the backend jar has a place of its own.
            const bool jar =
                c.id == "backend" ||
                (!destination.empty() && ascii_lower(destination.back()).ends_with(".jar"));
            if (target.steps.back() == "electron-backend.jar" && jar &&
                !(destination.size() == target.steps.size() &&
                  begins_with(destination, target.steps))) {
                warnings.push_back(fmt::format(
                    "component \"{}\": installs a jar at \"{}\", but the application is "
                    "pointed at \"{}\"",
                    c.id, c.destination, where));
            }
            continue;
        }
        // Only an archive whose destination lies on the way to the target
        // decides whether it is there.
        if (destination.size() >= target.steps.size() || !begins_with(target.steps, destination)) {
            continue;
        }
        const fs::path inside = join(target.steps.begin() + destination.size(), target.steps.end());
        if (present(tree / inside)) {
            continue;
        }
        std::string text =
            fmt::format("component \"{}\": {} has no \"{}\", {} ({})", c.id, display_path(c.file),
                        inside.generic_string(), target.what, where);
        // When the archive holds a single folder, such as "pkg", and pkg/bin/java exists, the
        // message adds the hint to use strip=1.
        if (auto folder = only_folder(tree); folder && present(tree / *folder / inside)) {
            text += fmt::format(
                ": all its entries lie in the extra top-level folder \"{}\"; add strip=1 to its "
                "--component to publish it without that folder, or pack what the folder holds",
                lossy_utf8(*folder));
        }
        if (target.required) {
            return fail(text);
        }
        warnings.push_back(std::move(text));
    }
    return warnings;
}

Result<bool> check_same_key(const fs::path& out, const SigningKey& key, bool rotate) {
    // For each of the two manifests with a .sig beside it in `out`, the signature is checked
    // against the given public key. A missing .sig, or an error in looking for it, skips that
    // manifest.
    const std::string ours = key.public_key_base64();
    for (const char* name : {"version.json", "launcher-version.json"}) {
        const fs::path signature = out / (std::string(name) + ".sig");
        std::error_code ec;
        if (!fs::exists(signature, ec)) {
            continue;
        }
        const std::string manifest = read_text(out / name);
        const std::string signature_text = read_text(signature);
        if (version_check::verify_signature(manifest, signature_text, std::vector{ours})) {
            continue;
        }
        // With --rotate-key a foreign signature is expected, and true tells the caller that the
        // key differs from the one already published.
        if (rotate) {
            return true;
        }
        std::string theirs = "another key";
        // The recorded key is trusted for naming only if it verifies the signature too; otherwise
        // the message says "another key".
        const std::string recorded = trimmed(read_text(out / SIGNING_KEY_RECORD));
        if (!recorded.empty() &&
            version_check::verify_signature(manifest, signature_text, std::vector{recorded})) {
            theirs = fmt::format("the key {}", recorded);
        }
        return fail(fmt::format(
            "{} is signed by {} ({}), not by the key {} given: launchers built with the old key "
            "only would refuse the release and stop updating. Ship a launcher built with both "
            "keys first, then sign with --rotate-key",
            display_path(out), theirs, signature.filename().string(), ours));
    }
    // false means every signature found verified with the given key, or that no signature was
    // there.
    return false;
}

Status check_not_public_key(const fs::path& file) {
    std::error_code ec;
    // Files over 256 bytes, or whose size cannot be read, are passed without reading, since the
    // test below looks only at a short key text.
    if (fs::file_size(file, ec) > 256 || ec) {
        return {};
    }
    const std::string text = trimmed(read_text(file));
    // The text is taken for a public key when it is 44 characters: 43 from A-Z, a-z, 0-9, '+' or
    // '/', followed by one '='. A text ending in "==" does not match.
    const bool base64 =
        text.size() == 44 && text.ends_with('=') &&
        std::all_of(text.begin(), text.end() - 1, [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/';
        });
    if (base64) {
        return fail(
            fmt::format("{} holds a public key; --signing-key takes the private key file that "
                        "zel-publish keygen wrote (the public key goes into the launcher's build)",
                        display_path(file)));
    }
    return {};
}

}  // namespace zel::publish
