// What zel-publish refuses because installed launchers would be broken by
// it, shown with the real tool and real launcher builds: a build without keys,
// one with other keys and a text file as the launcher of a signed release; a
// key rotation the published launcher cannot follow; a lower launcher
// version; a release signed before the directory's (the clock set by
// Debian's libfaketime). Each refusal leaves the directory as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e_fixture.h"
#include "version_check/signature.h"

namespace zel::e2e {
namespace {

using testing::read_file;
using testing::write_file;

const fs::path KEYS = fs::path(ZEL_SOURCE_DIR) / "tests" / "fixtures" / "signing";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string public_key(int n) {
    std::string text = read_file(KEYS / fmt::format("test_key_{}.pub", n));
    return text.substr(0, text.find('\n'));
}

// Every file below `dir` with its bytes: what "as it was" means.
std::map<std::string, std::string> files_of(const fs::path& dir) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file())
            files[fs::relative(it->path(), dir).string()] = read_file(it->path());
    }
    return files;
}

std::optional<fs::path> libfaketime() {
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator("/usr/lib", ec)) {
        for (const auto& found :
             {dir.path() / "faketime" / "libfaketime.so.1", dir.path() / "libfaketime.so.1"}) {
            if (fs::exists(found, ec))
                return found;
        }
    }
    return std::nullopt;
}

class PublisherChecksE2E : public LauncherE2E {
  protected:
    // The usual release with `launcher` as its launcher build, then `more`.
    std::vector<std::string> args_with(const fs::path& launcher, const std::string& version,
                                       std::vector<std::string> more) {
        auto args = release_args("1.0.0", make_archive(make_app_tree("v1"), "app-v1.zip"));
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "--launcher")
                args[i + 1] = launcher.string();
            if (args[i] == "--launcher-version")
                args[i + 1] = version;
        }
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    std::vector<std::string> signed_with(int key) {
        return {"--signing-key", (KEYS / fmt::format("test_key_{}.pem", key)).string()};
    }
    fs::path keyed_launcher() const { return ZEL_TEST_KEYS_LAUNCHER_BINARY; }

    // A key of no launcher build, made by the real zel-publish.
    fs::path fresh_key(std::string* public_key_out) {
        const fs::path key = work() / "fresh-key.pem";
        testing::ProcessOptions options;
        options.args = {"keygen", key.string()};
        auto made = testing::run_process(ZEL_PUBLISH_BINARY, options);
        EXPECT_EQ(made.exit_code, 0) << made.err;
        *public_key_out = made.out.substr(0, made.out.find('\n'));
        return key;
    }
};

// The reproductions: each of these was published without a word, and every
// installation that took it was downgraded, locked out, or broken.
TEST_F(PublisherChecksE2E, LauncherThatWouldBreakEveryInstallationIsRefused) {
    std::string fresh_public;
    const fs::path fresh = fresh_key(&fresh_public);
    const fs::path text = work() / "zel_launcher.txt";
    write_file(text, "#!/bin/sh\necho not a launcher\n");
    fs::permissions(text, fs::perms(0755));
    const fs::path no_exec = work() / "zel_launcher-0644";
    fs::copy_file(keyed_launcher(), no_exec);
    fs::permissions(no_exec, fs::perms(0644));
    struct Case {
        const char* name;
        fs::path launcher;
        std::vector<std::string> options;
        std::string error;
    };
    const Case cases[] = {
        {"a build without keys into a signed release", ZEL_LAUNCHER_BINARY, signed_with(1),
         "is built without update keys: every installation that took it would take unsigned "
         "updates from then on. Build it with -DZEL_UPDATE_PUBLIC_KEYS=" +
             public_key(1)},
        {"a build with other keys",
         keyed_launcher(),
         {"--signing-key", fresh.string()},
         fmt::format("trusts only the update keys {}, {}, not the key {} this release is signed "
                     "with: every installation that took it would refuse every later release",
                     public_key(1), public_key(2), fresh_public)},
        {"a text file", text, signed_with(1),
         "is not an executable program: a script: installations would replace their launcher "
         "with it"},
        {"a build without its executable bit", no_exec, signed_with(1),
         "is not executable (no executable bit)"},
        {"a build with keys into an unsigned release",
         keyed_launcher(),
         {},
         "it takes only signed manifests, and every installation that took it would refuse "
         "this unsigned release and never update again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = run_zel_publish(args_with(c.launcher, "2026.0.8", c.options));
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_TRUE(contains(refused.err, c.error)) << refused.err;
        EXPECT_TRUE(files_of(public_dir()).empty()) << "nothing written";
    }

    // This build's kind is not what "mac-x64" runs, unless asked for.
    auto args = args_with(keyed_launcher(), "2026.0.8", signed_with(1));
    args.erase(std::find(args.begin(), args.end(), "--launcher-of-this-build"));
    auto mismatch = run_zel_publish(args);
    EXPECT_EQ(mismatch.exit_code, 1);
    EXPECT_TRUE(contains(mismatch.err,
                         "is ELF x86-64, but platform \"mac-x64\" runs Mach-O "
                         "x86-64 (or a universal binary with it)"))
        << mismatch.err;
    EXPECT_TRUE(contains(mismatch.err, "--launcher-of-this-build")) << mismatch.err;

    auto good = run_zel_publish(args_with(keyed_launcher(), "2026.0.8", signed_with(1)));
    EXPECT_EQ(good.exit_code, 0) << good.err;

    // What the tool read from the builds, for a publisher to check by hand.
    testing::ProcessOptions options;
    options.args = {"keys-of", keyed_launcher().string()};
    auto keys = testing::run_process(ZEL_PUBLISH_BINARY, options);
    EXPECT_EQ(keys.exit_code, 0);
    EXPECT_TRUE(contains(keys.out, "format: ELF x86-64\nkey: " + public_key(1) +
                                       "\nkey: " + public_key(2) + "\nrelease floor: 20"))
        << keys.out;
    options.args = {"keys-of", ZEL_LAUNCHER_BINARY};
    keys = testing::run_process(ZEL_PUBLISH_BINARY, options);
    EXPECT_EQ(keys.out, "format: ELF x86-64\nkeys: none (takes unsigned manifests)\n");
}

// Installations run the launcher published in the directory: a rotation to a
// key it does not trust locks every one of them out.
TEST_F(PublisherChecksE2E, RotationToAKeyThePublishedLauncherDoesNotTrustIsRefused) {
    auto first = run_zel_publish(args_with(keyed_launcher(), "2026.0.8", signed_with(1)));
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const auto before = files_of(public_dir());
    std::string fresh_public;
    const fs::path fresh = fresh_key(&fresh_public);

    auto refused = run_zel_publish({"--signing-key", fresh.string(), "--rotate-key"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(contains(refused.err, "--rotate-key: the launcher published in")) << refused.err;
    EXPECT_TRUE(contains(refused.err, "trusts only the update keys " + public_key(1) + ", " +
                                          public_key(2) + ", not the key " + fresh_public))
        << refused.err;
    EXPECT_TRUE(contains(refused.err, "Every installation would be locked out")) << refused.err;
    EXPECT_EQ(files_of(public_dir()), before);

    // The second key is in the published build: the rotation is taken.
    auto rotated =
        run_zel_publish({"--signing-key", (KEYS / "test_key_2.pem").string(), "--rotate-key"});
    EXPECT_EQ(rotated.exit_code, 0) << rotated.err;
}

// 2026.0.8 signed after 2026.0.9: every launcher already on 2026.0.9 refused
// the launcher manifest from then on.
TEST_F(PublisherChecksE2E, LowerLauncherVersionIsRefusedWithHowToWithdrawABadOne) {
    auto first = run_zel_publish(args_with(keyed_launcher(), "2026.0.9", signed_with(1)));
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const auto before = files_of(public_dir());

    auto lower = run_zel_publish(args_with(keyed_launcher(), "2026.0.8", signed_with(1)));
    EXPECT_EQ(lower.exit_code, 1);
    EXPECT_TRUE(contains(lower.err,
                         "--launcher-version 2026.0.8 is lower than the launcher version "
                         "2026.0.9 published: launchers with keys refuse a lower version, so every "
                         "installation already on 2026.0.9 would never update again. To withdraw "
                         "a bad launcher, publish the good build under a higher version than "
                         "2026.0.9"))
        << lower.err;
    EXPECT_EQ(files_of(public_dir()), before);

    auto higher = run_zel_publish(args_with(keyed_launcher(), "2026.0.10", signed_with(1)));
    EXPECT_EQ(higher.exit_code, 0) << higher.err;
}

// A release signed while the clock ran 23 hours ahead was taken by
// installations, which then refused every release signed with the clock
// corrected: the next publish is refused, naming both dates.
TEST_F(PublisherChecksE2E, ReleaseDatedBeforeTheDirectorysIsRefusedUnlessHeldBackOnPurpose) {
    auto faketime = libfaketime();
    ASSERT_TRUE(faketime.has_value()) << "libfaketime is missing: scripts/install-deps.sh";
    using namespace std::chrono;
    const auto ahead = time_point_cast<seconds>(system_clock::now()) + hours(23);
    std::string start = version_check::format_rfc3339(ahead);  // "2026-12-13T10:00:00Z"
    start[10] = ' ';
    start.pop_back();
    testing::ProcessOptions fast;
    fast.args = args_with(keyed_launcher(), "2026.0.8", signed_with(1));
    fast.args.push_back(public_dir().string());
    fast.cwd = work();
    const char* asan = std::getenv("ASAN_OPTIONS");
    fast.set_env = {{"LD_PRELOAD", faketime->string()},
                    {"FAKETIME", "@" + start},
                    {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                    {"TZ", "UTC"},
                    {"ASAN_OPTIONS", std::string(asan != nullptr && *asan != '\0' ? asan : "") +
                                         ":verify_asan_link_order=0"}};
    auto published_ahead = testing::run_process(ZEL_PUBLISH_BINARY, fast);
    ASSERT_EQ(published_ahead.exit_code, 0) << published_ahead.err;
    const std::string their_date = nlohmann::json::parse(read_file(public_dir() / "version.json"))
                                       .at("published")
                                       .get<std::string>();
    ASSERT_EQ(their_date,
              version_check::format_rfc3339(ahead).substr(0, 14) + their_date.substr(14))
        << "signed with the faked clock";
    const auto before = files_of(public_dir());

    auto corrected = run_zel_publish(args_with(keyed_launcher(), "2026.0.8", signed_with(1)));
    EXPECT_EQ(corrected.exit_code, 1);
    EXPECT_TRUE(contains(corrected.err, "this release would be published at 20")) << corrected.err;
    EXPECT_TRUE(contains(corrected.err, ", before the release in the directory (published at " +
                                            their_date +
                                            "): that release was signed with a clock that ran "
                                            "ahead, or this computer's clock is behind"))
        << corrected.err;
    EXPECT_EQ(files_of(public_dir()), before);

    auto held_back = run_zel_publish(
        args_with(keyed_launcher(), "2026.0.8",
                  {"--signing-key", (KEYS / "test_key_1.pem").string(), "--allow-older-release"}));
    EXPECT_EQ(held_back.exit_code, 0) << held_back.err;
    EXPECT_TRUE(
        contains(held_back.err, "zel-publish: warning: --allow-older-release: published at 20"))
        << held_back.err;
    EXPECT_TRUE(contains(held_back.err, "installations that took the release published at " +
                                            their_date + " refuse this one"))
        << held_back.err;
}

}  // namespace
}  // namespace zel::e2e
