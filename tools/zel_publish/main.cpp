// zel-publish: the command-line front of the release publishing.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "launcher_checks.h"
#include "publish.h"
#include "signing.h"
#include "verify.h"

// Exit codes: 2 when the command line cannot be parsed, 1 when a command fails or verify finds
// problems, and 0 otherwise. Warnings never change the code.
int main(int argc, char** argv) {
    using namespace zel::publish;
    // argv[0], the program's own name, is skipped.
    std::vector<std::string> args(argv + 1, argv + argc);
    auto invocation = parse_command_line(args);
    if (!invocation) {
        fmt::print(stderr, "zel-publish: error: {}\nTry 'zel-publish --help'.\n",
                   invocation.error());
        return 2;
    }
    if (invocation->command == Command::Help) {
        fmt::print("{}", usage());
        return 0;
    }
    if (invocation->command == Command::Version) {
        fmt::print("zel-publish {}\n", zel::config::LAUNCHER_VERSION);
        return 0;
    }
    // An error means DIR could not be checked at all. Problems are findings, and any one of them
    // makes the exit code 1. Report lines go to stdout and problems to stderr.
    if (invocation->command == Command::Verify) {
        auto report =
            verify(invocation->out, invocation->public_keys, invocation->release.platform);
        if (!report) {
            fmt::print(stderr, "zel-publish: error: {}\n", report.error());
            return 1;
        }
        for (const auto& line : report->lines)
            fmt::print("{}\n", line);
        for (const auto& problem : report->problems)
            fmt::print(stderr, "zel-publish: error: {}\n", problem);
        return report->problems.empty() ? 0 : 1;
    }
    if (invocation->command == Command::KeysOf) {
        // A universal build: the keys of the slice this platform runs.
        auto build = read_launcher_build(
            invocation->out, zel::executable::target_of_platform(zel::config::PLATFORM_KEY));
        if (!build) {
            fmt::print(stderr, "zel-publish: error: {}\n", build.error());
            return 1;
        }
        for (const auto& line : describe_launcher_keys(*build))
            fmt::print("{}\n", line);
        return 0;
    }
    // Here `out` is the key file to create. Only the public key goes to stdout, so it can be
    // captured on its own.
    if (invocation->command == Command::Keygen) {
        auto public_key = generate_signing_key(invocation->out);
        if (!public_key) {
            fmt::print(stderr, "zel-publish: error: {}\n", public_key.error());
            return 1;
        }
        fmt::print("{}\n", *public_key);
        return 0;
    }
    // Unpacking and deltas of large files take a while: say what is going on.
    invocation->release.progress = [](const std::string& line) {
        fmt::print(stderr, "zel-publish: {}\n", line);
    };
    auto outcome = publish(invocation->release, invocation->out);
    if (!outcome) {
        fmt::print(stderr, "zel-publish: error: {}\n", outcome.error());
        return 1;
    }
    // Published lines are printed before the warnings, and the release still ends with exit code
    // 0.
    for (const auto& line : outcome->published)
        fmt::print("published {}\n", line);
    for (const auto& warning : outcome->warnings)
        fmt::print(stderr, "zel-publish: warning: {}\n", warning);
    return 0;
}
