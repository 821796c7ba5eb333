/*
 * Test helpers that capture one logger's output in memory, run a function in a forked child with
 * its file-permission capabilities dropped (on Linux), poll for files, snapshot directory trees,
 * list a process's children from /proc, and build minimal ELF, Mach-O and universal Mach-O program
 * images. The image builders are layered. put_le and put_be write fixed-width integers into an
 * already-sized string, and thin builds one header. tiny_executable wraps two thin images in a
 * universal header when asked, and write_launcher_build puts a key record after the header and
 * writes the result to disk. LogCapture attaches its Sink to a logger for its own lifetime and
 * reads it back under the sink's mutex.
 */
#include "support/launcher_test_support.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/capability.h>
#endif

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "common/log.h"

namespace zel::testing {

// Keeps each formatted message in memory. base_sink takes mutex_ before calling sink_it_ and
// flush_, so entries_ is only touched under that lock.
class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Copies the list under the same mutex, so a reader never sees the vector in the middle of an
    // append from another logging thread.
    std::vector<std::string> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // spdlog hands over the level name, logger name and payload as views without a terminator,
        // so each one is wrapped by pointer and size. For example, a warning on target "net"
        // saying "slow" becomes "warning net: slow".
        auto level = spdlog::level::to_string_view(msg.level);
        entries_.push_back(
            fmt::format("{} {}: {}", std::string_view(level.data(), level.size()),
                        std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                        std::string_view(msg.payload.data(), msg.payload.size())));
    }
    // There is nothing to flush, because entries are already in memory.
    void flush_() override {}

  private:
    std::vector<std::string> entries_;
};

// Appends the sink to the target's logger, so every message that logger emits from now on is also
// captured; earlier messages are not.
LogCapture::LogCapture(std::string_view target)
    : logger_(zel::log::target(target)), sink_(std::make_shared<Sink>()) {
    logger_.sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
    auto& sinks = logger_.sinks();
    // Erases this sink by pointer equality, so other sinks on the shared logger stay in place.
    std::erase(sinks, sink_);
}

std::vector<std::string> LogCapture::entries() const {
    return sink_->entries();
}

// Forks so that dropping capabilities affects only the child. Any changes the body makes to memory
// stay in the child, and only its returned string crosses back through the pipe. Setup failures
// come back as "pipe failed", "capget failed" or "capset failed" in place of the body's result.
std::string run_without_permission_override(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return "pipe failed";
    }
    pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        std::string result;
#if defined(__linux__)
        // A version 3 header with pid 0 addresses the calling process. Version 3 splits each
        // capability set over two 32-bit words, hence two data structs.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (syscall(SYS_capget, &header, data) != 0) {
            result = "capget failed";
        } else {
            // All three capability numbers are below 32, so they sit in the first word. Only the
            // effective set is cleared; the permitted set is left as it was.
            const unsigned drop =
                (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
            data[0].effective &= ~drop;
            if (syscall(SYS_capset, &header, data) != 0) {
                result = "capset failed";
            }
        }
#endif
        // The body runs only when the capability drop succeeded, or on non-Linux builds where
        // nothing is attempted.
        if (result.empty()) {
            result = body();
        }
        // Writes in a loop because write may accept fewer bytes than asked. An error stops
        // writing, and the parent then gets a shortened result.
        std::size_t done = 0;
        while (done < result.size()) {
            ssize_t n = write(pipe_fds[1], result.data() + done, result.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // _exit skips atexit handlers and static destructors, so the forked copy of the test
        // process does not run the parent's exit-time work a second time.
        _exit(0);
    }
    // The parent must close its write end, or read would never see end-of-file.
    close(pipe_fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    // Reads to end-of-file. EINTR retries; any other error ends the loop with what has been read
    // so far.
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    // Reaps the child so no zombie is left behind; its exit status is not used.
    waitpid(child, &status, 0);
    return out;
}

// Polls every 10 ms, and a filesystem error counts as "not there yet". A file that already exists
// returns true without sleeping.
bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::error_code ec;
    while (!fs::exists(path, ec)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::map<std::string, std::string> tree_snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    // Keys are paths relative to root, so root itself is recorded as ".". Values hold the full
    // st_mode in octal, type bits included (for example 40755 for a directory), plus the size and
    // the nanosecond mtime. Any change of type, permission, size or time therefore changes the
    // value.
    auto describe = [&entries, &root](const fs::path& path) {
        struct stat info {};
        // lstat does not follow links, so a symlink is described as itself. An entry that vanished
        // between listing and lstat is recorded as "gone".
        if (lstat(path.c_str(), &info) != 0) {
            entries[path.lexically_relative(root).native()] = "gone";
            return;
        }
        std::string text = fmt::format("mode={:o} size={} mtime={}.{}", info.st_mode, info.st_size,
                                       info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
        if (S_ISLNK(info.st_mode)) {
            text += " -> " + fs::read_symlink(path).native();
        }
        entries[path.lexically_relative(root).native()] = text;
    };
    describe(root);
    std::error_code ec;
    // Recurses only when root is a real directory, not a link to one. The iterator does not follow
    // directory links either, and it throws on errors because no error_code is passed to it.
    if (fs::is_directory(fs::symlink_status(root, ec))) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            describe(entry.path());
        }
    }
    return entries;
}

// Scans every all-digit /proc entry and parses its stat file. A process that exits mid-scan reads
// as empty, has no ')', and is skipped.
std::map<int, char> children_of(int parent) {
    std::map<int, char> children;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        auto close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) {
            continue;
        }
        // Example: for "42 (a) b) S 7 ...", rfind finds the last ')', so the rest is " S 7",
        // giving state 'S' and ppid 7.
        std::istringstream rest(stat.substr(close_paren + 1));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) {
            // The name was checked to be all digits, so stoi parses it as the pid.
            children[std::stoi(name)] = state;
        }
    }
    return children;
}

}  // namespace zel::testing

namespace zel::testing {

namespace {

// Writes the low `size` bytes of value, least significant first; value 2 with size 2 gives 02 00.
// The bytes must already exist in the string.
void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Writes most significant byte first; 0xcafebabe with size 4 gives ca fe ba be.
void put_be(std::string& bytes, std::size_t at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * (size - 1 - i))) & 0xff);
}

// The CPU type written into both Mach-O and universal headers for the given arch.
std::uint32_t mach_cpu(executable::Arch arch) {
    return arch == executable::Arch::Arm64 ? 0x0100000c : 0x01000007;
}

// Builds a zero-filled header with only the identifying fields set, then appends tail directly
// after it.
std::string thin(const executable::Target& target, std::string_view tail) {
    if (target.container == executable::Container::Elf) {
        std::string h(64, '\0');
        h.replace(0, 4,
                  "\x7f"
                  "ELF");
        h[4] = 2;  // 64-bit
        h[5] = 1;  // little-endian
        // ELF identification version.
        h[6] = 1;
        put_le(h, 16, 2, 2);  // an executable
        // Machine field, chosen by arch.
        put_le(h, 18, target.arch == executable::Arch::Arm64 ? 183 : 62, 2);
        return h + std::string(tail);
    }
    // A 32-byte 64-bit Mach-O header: magic at 0, CPU type at 4, subtype left 0, file type at 12.
    // Command counts and flags stay zero.
    std::string h(32, '\0');
    put_le(h, 0, 0xfeedfacf, 4);
    put_le(h, 4, mach_cpu(target.arch), 4);
    put_le(h, 12, 2, 4);  // an executable
    return h + std::string(tail);
}

}  // namespace

std::string tiny_executable(const executable::Target& target, std::string_view tail,
                            bool universal) {
    if (!universal)
        return thin(target, tail);
    // The extra slice takes the opposite arch and is always Mach-O. The caller's tail goes only
    // into the target's slice, which comes second.
    const executable::Target other{executable::Container::MachO,
                                   target.arch == executable::Arch::Arm64
                                       ? executable::Arch::X86_64
                                       : executable::Arch::Arm64};
    const std::string slices[] = {thin(other, ""), thin(target, tail)};
    // Universal header: 8 bytes of magic and slice count, then one 20-byte big-endian entry per
    // slice holding CPU type, subtype, offset, size and alignment.
    std::string fat(8 + 2 * 20, '\0');
    put_be(fat, 0, 0xcafebabe, 4);
    put_be(fat, 4, 2, 4);
    std::size_t offset = 4096;
    std::string body;
    for (int i = 0; i < 2; ++i) {
        const executable::Arch arch = i == 0 ? other.arch : target.arch;
        put_be(fat, 8 + i * 20, mach_cpu(arch), 4);
        put_be(fat, 8 + i * 20 + 8, offset, 4);
        put_be(fat, 8 + i * 20 + 12, slices[i].size(), 4);
        // Alignment is stored as a power-of-two exponent: 12 means 4096.
        put_be(fat, 8 + i * 20 + 16, 12, 4);
        // Pads up to the slice offset before appending. Trace: the 48-byte header is padded so
        // slice 0 starts at 4096. A 32-byte Mach-O header ends at 4128, so the next offset rounds
        // up to 8192.
        fat.resize(offset, '\0');
        fat += slices[i];
        offset = (fat.size() + 4095) / 4096 * 4096;
    }
    return fat;
}

std::string write_launcher_build(const fs::path& path, std::string_view tag,
                                 const std::vector<std::string>& keys, const std::string& floor,
                                 const executable::Target& target) {
    // Record format: keys {"a","b"} with floor "X" give "zel-update-keys:a,b;release-floor:X;".
    // With no keys the floor is left empty. A newline and the tag follow the record.
    std::string record = "zel-update-keys:";
    for (std::size_t i = 0; i < keys.size(); ++i)
        record += (i == 0 ? "" : ",") + keys[i];
    record += ";release-floor:" + (keys.empty() ? std::string() : floor) + ";";
    const std::string bytes = tiny_executable(target, record + "\n" + std::string(tag));
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    fs::permissions(path, fs::perms(0755));
    return bytes;
}

}  // namespace zel::testing
