// Test helpers shared by every test binary: private temporary directories,
// scoped environment changes, small file helpers, and running a program with
// its output captured.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel::testing {

namespace fs = std::filesystem;

// A fresh directory below $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& p) const { return path_ / p; }

  private:
    fs::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

// The variables through which curl takes a proxy, and the exceptions to them.
inline const std::vector<std::string> PROXY_VARIABLES = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                                         "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                                         "no_proxy",    "NO_PROXY"};

// Unsets PROXY_VARIABLES for one scope, so that requests go straight to the
// loopback server whatever the machine's environment holds. A ScopedEnv made
// later for one of them must end first.
class ProxyFreeEnv {
  public:
    ProxyFreeEnv();

  private:
    std::vector<std::unique_ptr<ScopedEnv>> unset_;
};

// `size` bytes that compress badly, as programs and images do; the same for
// the same `seed`.
std::string noise(std::size_t size, unsigned seed);

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view content);  // creates parents
fs::perms mode_of(const fs::path& path);

struct ProcessResult {
    int exit_code = -1;  // exit status, or -1 when killed by a signal / timed out
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::vector<std::string> args;               // argv[1..]
    std::map<std::string, std::string> set_env;  // added or replaced
    std::vector<std::string> unset_env;
    std::optional<fs::path> cwd;
    std::chrono::milliseconds timeout{60000};
};

// Runs `program` to its end with both output streams captured.
ProcessResult run_process(const fs::path& program, const ProcessOptions& options = {});

// `text` cut at each "\n" as std::getline cuts it: a final newline ends the
// last line and adds no empty one.
std::vector<std::string> lines_of(std::string_view text);

// Runs `test` ("Suite.DISABLED_Case"), a disabled case of this very test
// binary, alone in a child process, for a case that changes what the whole
// process sees (a private mount namespace). `options.args` are replaced.
ProcessResult run_disabled_test(std::string_view test, ProcessOptions options = {});

// A tmpfs of its own at `at` (made if missing) in a private mount namespace,
// unmounted with the object; for a child process of the test binary only, as
// the namespace is the whole process's. Null where the machine allows none.
class PrivateTmpfs {
  public:
    [[nodiscard]] static std::unique_ptr<PrivateTmpfs> mount(const fs::path& at,
                                                             const char* options);
    ~PrivateTmpfs();
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  private:
    explicit PrivateTmpfs(fs::path at) : at_(std::move(at)) {}
    fs::path at_;
};

// scripts/with-private-applications.sh: runs a command with "/Applications"
// replaced by a folder of the test's, so the launcher's bundle never lands in
// this machine's real one.
fs::path private_applications_script();

// run_process for the real launcher (or anything that may create the
// application bundle), with `apps_dir` as its "/Applications".
ProcessResult run_with_private_applications(const fs::path& program, const fs::path& apps_dir,
                                            ProcessOptions options = {});

}  // namespace zel::testing
