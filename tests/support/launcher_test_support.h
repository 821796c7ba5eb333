// Helpers for the tests of the launcher's installation, self-update,
// application launch, platform services and workflow: log capture per
// target, running a piece of code without root's permission override,
// waiting for files written by other processes, and snapshots of directory
// trees.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "executable/executable_format.h"

namespace zel::testing {

namespace fs = std::filesystem;

// Collects the entries of one log target as "<level> <target>: <message>"
// for as long as it lives.
class LogCapture {
  public:
    explicit LogCapture(std::string_view target);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> entries() const;

  private:
    class Sink;
    spdlog::logger& logger_;
    std::shared_ptr<Sink> sink_;
};

// The smallest file the executable-format reader takes as a program of
// `target`, followed by `tail`: a header, no code. `universal` wraps it (and
// an arm64 program) in a universal Mach-O, for Mach-O targets.
std::string tiny_executable(const executable::Target& target, std::string_view tail,
                            bool universal = false);

// Writes a stand-in launcher build to `path` (mode 0755) as zel-publish reads
// one: a program header of `target` (default: Mach-O x86-64, as "mac-x64"
// runs), the update keys record a build with `keys` carries (with `floor`),
// then `tag`. Returns its bytes.
std::string write_launcher_build(const fs::path& path, std::string_view tag,
                                 const std::vector<std::string>& keys = {},
                                 const std::string& floor = "2026-01-01T00:00:00Z",
                                 const executable::Target& target = {executable::Container::MachO,
                                                                     executable::Arch::X86_64});

// Runs `body` in a child process whose effective capabilities lack the ones
// that let root ignore permission bits, so that a directory with mode 0o555
// really is read-only. Yields what `body` returned.
std::string run_without_permission_override(const std::function<std::string()>& body);

// Waits until `path` exists; false when `timeout` passed first.
bool wait_for_file(const fs::path& path,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Every entry below `root` with its kind, size, modification time and link
// target, to show that a tree was not touched.
std::map<std::string, std::string> tree_snapshot(const fs::path& root);

// The ids of the live or zombie processes whose parent is `parent`, with
// their state letter ("Z" for a zombie).
std::map<int, char> children_of(int parent);

}  // namespace zel::testing
