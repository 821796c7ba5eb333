// The command line of zel-publish: commands, options and their values, and
// the usage errors of each.
#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <span>

#include <fmt/format.h>

#include "config/config.h"
#include "publish.h"
#include "rollout.h"

namespace zel::publish {

namespace {

// Reads the comma-separated KEY=VALUE list of one --component. Only the keys are trimmed of spaces
// and tabs, and values keep them. Each key may appear once. The loop ends when the text is used
// up, so an empty list reaches the required-key check and fails on "id=".
Result<ComponentInput> parse_component(std::string_view fields_text) {
    ComponentInput c;
    std::map<std::string, std::string> fields;
    while (!fields_text.empty()) {
        auto eq = fields_text.find('=');
        if (eq == std::string_view::npos) {
            return fail(fmt::format("--component: \"{}\" is not KEY=VALUE", fields_text));
        }
        // "id=x, version=1": the space after a comma is not part of the key.
        std::string_view key_text = fields_text.substr(0, eq);
        while (!key_text.empty() && (key_text.front() == ' ' || key_text.front() == '\t'))
            key_text.remove_prefix(1);
        while (!key_text.empty() && (key_text.back() == ' ' || key_text.back() == '\t'))
            key_text.remove_suffix(1);
        std::string key(key_text);
        fields_text.remove_prefix(eq + 1);
        std::string value;
        // file= takes all the rest of the text, commas included, so a path such as "a,b.tar"
        // survives. It follows that any field written after file= becomes part of the path.
        if (key == "file") {
            value = std::string(fields_text);
            fields_text = {};
        } else {
            auto comma = fields_text.find(',');
            value = std::string(fields_text.substr(0, comma));
            fields_text = comma == std::string_view::npos ? std::string_view()
                                                          : fields_text.substr(comma + 1);
        }
        // emplace does not overwrite, so a second "id=" is refused instead of silently replacing
        // the first.
        if (!fields.emplace(key, value).second) {
            return fail(fmt::format("--component: \"{}\" is given twice", key));
        }
    }
    for (const char* required : {"id", "version", "type", "destination", "file"}) {
        if (!fields.contains(required)) {
            return fail(fmt::format("--component: \"{}=\" is missing", required));
        }
    }
    // strip= is optional and only the exact texts "0" and "1" are accepted. It is erased after use
    // so that the count below sees only the other keys.
    if (auto strip = fields.find("strip"); strip != fields.end()) {
        if (strip->second != "0" && strip->second != "1")
            return fail(
                "--component: strip= takes 1 (drop the archive's single top-level "
                "folder) or 0");
        c.strip = strip->second == "1";
        fields.erase(strip);
    }
    // With strip gone and the five required keys known to be present, any other key makes the size
    // exceed 5. For example, "id,version,type,destination,file,mode" gives 6 and is refused.
    if (fields.size() != 5) {
        return fail("--component: only id, version, type, destination, strip and file are known");
    }
    c.id = fields["id"];
    c.version = fields["version"];
    c.type = fields["type"];
    c.destination = fields["destination"];
    c.file = fields["file"];
    return c;
}

// The publish options that take a value, looked up by option_value. Every name here needs a branch
// in apply_option.
const std::set<std::string, std::less<>> PUBLISH_OPTIONS = {
    "--component",  "--app-version",      "--release-date", "--release-notes",
    "--launcher",   "--launcher-version", "--platform",     "--signing-key",
    "--valid-days", "--previous",         "--delta-depth",  "--rollout"};

// The options without a value.
const std::set<std::string, std::less<>> PUBLISH_FLAGS = {
    "--rotate-key",         "--critical", "--background", "--no-deltas", "--launcher-of-this-build",
    "--allow-older-release"};

// The option at args[i] and its value, given as "--opt=value" or as the
// next argument (then `i` moves past it). A value that is itself one of the
// options means the value was left out.
Result<std::pair<std::string, std::string>> option_value(
    std::span<const std::string> args, std::size_t& i,
    const std::set<std::string, std::less<>>& known) {
    // `name` is the whole argument when it has no '=' (substr with npos), or the part before the
    // first '='.
    const std::string& arg = args[i];
    const std::size_t eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    if (!known.contains(name)) {
        return fail(fmt::format("unknown option {}", name));
    }
    // In the "--opt=value" form the value may be empty ("--opt=" gives ""), and the next argument
    // is not touched.
    if (eq != std::string::npos) {
        return std::pair{std::move(name), arg.substr(eq + 1)};
    }
    // "--app-version --critical" is refused here rather than taking "--critical" as the version.
    // The publish flags are checked for every caller, verify included.
    if (i + 1 >= args.size() || known.contains(args[i + 1]) ||
        PUBLISH_FLAGS.contains(args[i + 1])) {
        return fail(fmt::format("{} needs a value", name));
    }
    // The pre-increment moves the caller's index onto the value, so its loop's ++i skips past it.
    return std::pair{std::move(name), args[++i]};
}

// Receives the arguments after "verify". Every --public-key is appended, so several keys can be
// given. --platform defaults to config::PLATFORM_KEY and the last one given wins. Exactly one
// positional DIR is required and it is returned in `out`.
Result<Invocation> parse_verify(std::span<const std::string> args) {
    Invocation invocation;
    invocation.command = Command::Verify;
    invocation.release.platform = std::string(config::PLATFORM_KEY);
    static const std::set<std::string, std::less<>> known = {"--public-key", "--platform"};
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A help request returns at once, wherever it stands, unless an option before it has
        // already failed.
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

namespace {

// "keygen FILE" and "keys-of LAUNCHER": one path, or -h.
Result<Invocation> parse_one_path(std::span<const std::string> args, Command command,
                                  std::string_view usage_error) {
    // args still holds the command word at args[0], so a size of 2 means exactly one argument
    // after it. For example, {"keygen", "k.bin"} gives out "k.bin", and {"keygen"} or {"keygen",
    // ""} gives the usage error.
    Invocation invocation;
    if (args.size() == 2 && (args[1] == "-h" || args[1] == "--help")) {
        invocation.command = Command::Help;
        return invocation;
    }
    if (args.size() != 2 || args[1].empty())
        return fail(std::string(usage_error));
    invocation.command = command;
    invocation.out = args[1];
    return invocation;
}

// The option `name` with its `value` into the release.
Status apply_option(Release& r, const std::string& name, const std::string& value) {
    // --component appends one component on each use, while every other option overwrites, so the
    // last occurrence wins.
    if (name == "--component") {
        auto c = parse_component(value);
        if (!c)
            return fail(c.error());
        r.components.push_back(std::move(*c));
    } else if (name == "--app-version") {
        r.app_version = value;
    } else if (name == "--release-date") {
        r.release_date = value;
    } else if (name == "--release-notes") {
        r.release_notes = value;
    } else if (name == "--launcher") {
        r.launcher = LauncherInput{value};
    } else if (name == "--launcher-version") {
        r.launcher_version = value;
    } else if (name == "--platform") {
        if (value.empty())
            return fail("--platform must not be empty");
        r.platform = value;
    } else if (name == "--signing-key") {
        r.signing_key = fs::path(value);
    } else if (name == "--valid-days") {
        int days = 0;
        // The whole text must be consumed, so "30d" stops at 'd' and fails. std::from_chars also
        // refuses a leading '+' or space.
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), days);
        if (ec != std::errc() || end != value.data() + value.size() || days < 1 || days > 36500)
            return fail("--valid-days must be a whole number of days from 1 to 36500");
        r.valid_days = days;
    } else if (name == "--rollout") {
        auto percent = parse_rollout_percent(value);
        if (!percent)
            return fail(percent.error());
        r.rollout = *percent;
    } else if (name == "--previous") {
        r.previous = fs::path(value);
    } else if (name == "--delta-depth") {
        int depth = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), depth);
        // Same whole-text rule as --valid-days, with 0 allowed here.
        if (ec != std::errc() || end != value.data() + value.size() || depth < 0 || depth > 16)
            return fail("--delta-depth must be a whole number from 0 to 16");
        r.delta_depth = depth;
    } else {
        // Reached only for a name that is listed in PUBLISH_OPTIONS but has no branch above.
        return fail(fmt::format("unknown option {}", name));
    }
    return {};
}

// The options that only make sense with others.
Status check_option_pairs(const Release& r, bool valid_days_given, bool delta_depth_given) {
    // Runs after every argument has been read, so these rules hold whatever order the options were
    // written in. The two bools are recorded by parse_command_line as each option is seen.
    if (r.rotate_key && !r.signing_key) {
        return fail("--rotate-key needs --signing-key");
    }
    if (valid_days_given && !r.signing_key) {
        return fail("--valid-days needs --signing-key");
    }
    // --no-deltas conflicts with --previous only when a path was given, because r.previous is
    // tested as set or unset.
    if (r.no_deltas && (delta_depth_given || r.previous)) {
        return fail(
            "--no-deltas turns deltas off: it goes with neither --previous nor --delta-depth");
    }
    if (r.allow_older_release && !r.signing_key) {
        return fail("--allow-older-release needs --signing-key");
    }
    if (r.background && r.critical) {
        return fail(
            "--background and --critical exclude each other: a critical release is installed "
            "before the application starts");
    }
    return {};
}

}  // namespace

// The first argument chooses the command. verify gets the arguments after its command word, while
// keygen and keys-of get the full list because parse_one_path checks args[1]. Without one of these
// words, every argument belongs to a publish, which has no command word.
Result<Invocation> parse_command_line(std::span<const std::string> args) {
    if (!args.empty() && args[0] == "keygen") {
        return parse_one_path(args, Command::Keygen, "keygen takes exactly one FILE");
    }
    if (!args.empty() && args[0] == "verify") {
        return parse_verify(args.subspan(1));
    }
    if (!args.empty() && args[0] == "keys-of") {
        return parse_one_path(args, Command::KeysOf, "keys-of takes exactly one LAUNCHER");
    }
    Invocation invocation;
    // The release is filled in place inside the Invocation that is returned.
    Release& r = invocation.release;
    r.platform = std::string(config::PLATFORM_KEY);
    // Maps each flag to the bool it sets in Release. Only the exact text matches, so
    // "--critical=1" is not a flag; it then falls to option_value and is reported as an unknown
    // option.
    const std::pair<std::string_view, bool Release::*> flags[] = {
        {"--rotate-key", &Release::rotate_key},
        {"--critical", &Release::critical},
        {"--background", &Release::background},
        {"--no-deltas", &Release::no_deltas},
        {"--launcher-of-this-build", &Release::launcher_of_this_build},
        {"--allow-older-release", &Release::allow_older_release},
    };
    bool valid_days_given = false;
    bool delta_depth_given = false;
    std::vector<std::string> positional;
    // The option that took the last argument as its value, for the message
    // when OUTPUT_DIR is missing.
    std::string last_taken;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& full = args[i];
        // --version and help stop parsing and return at once, whatever follows them.
        if (full == "-h" || full == "--help" || full == "--version") {
            invocation.command = full == "--version" ? Command::Version : Command::Help;
            return invocation;
        }
        auto flag = std::find_if(std::begin(flags), std::end(flags),
                                 [&](const auto& f) { return f.first == full; });
        if (flag != std::end(flags)) {
            r.*(flag->second) = true;
            continue;
        }
        // Anything not starting with "--" is positional, including a lone "-" or "-x".
        if (!full.starts_with("--")) {
            positional.push_back(full);
            continue;
        }
        auto taken = option_value(args, i, PUBLISH_OPTIONS);
        if (!taken)
            return fail(taken.error());
        const auto& [name, value] = *taken;
        // Remembers the option only when it consumed the final argument as a separate value. For
        // "--app-version 2.0 --previous out" there is no positional, last_taken is "--previous",
        // and the error says "out" is the value of --previous.
        last_taken = i + 1 == args.size() && !full.contains('=') ? name : std::string();
        if (auto ok = apply_option(r, name, value); !ok)
            return fail(ok.error());
        // Once set, these stay true, even if a later option is a different one.
        valid_days_given = valid_days_given || name == "--valid-days";
        delta_depth_given = delta_depth_given || name == "--delta-depth";
    }
    // This more specific message comes before the generic count check, which would otherwise
    // report it.
    if (positional.empty() && !last_taken.empty()) {
        return fail(fmt::format("give OUTPUT_DIR: the last argument, \"{}\", is the value of {}",
                                args.back(), last_taken));
    }
    if (positional.size() != 1) {
        return fail("give exactly one OUTPUT_DIR");
    }
    // The option pairs are checked only after exactly one OUTPUT_DIR has been found, so a missing
    // directory is reported first.
    if (auto ok = check_option_pairs(r, valid_days_given, delta_depth_given); !ok)
        return fail(ok.error());
    invocation.out = positional[0];
    return invocation;
}

}  // namespace zel::publish
