// No input makes a reader take the launcher past its memory budget: each
// reader's most memory-hungry hostile inputs (and its normal one) run in a
// child process whose address space may grow by 256 MiB at most. A reader
// that built what such an input describes dies there of a failed allocation.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <new>

#include "reader_inputs.h"
#include "support/temp_dir.h"

namespace zel {
namespace {

constexpr std::uint64_t BUDGET = 256ull << 20;

// The address space this process has mapped now, in bytes.
std::uint64_t address_space() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `body` in a child whose address space may grow by `budget` beyond what
// it has at the fork. Yields the child's wait status.
int run_within(std::uint64_t budget, const std::function<void()>& body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit limit{address_space() + budget, address_space() + budget};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) {
            ::_exit(2);
        }
        try {
            body();
        } catch (const std::bad_alloc&) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    return status;
}

// Regression: 64 MiB of "[" in a delta's index took the launcher to 4.9 GB,
// and an 8 MiB "version.json" of "[" to several hundred MB.
TEST(ReaderMemory, EveryReaderStaysWithinItsBudgetWhateverItIsGiven) {
    for (const auto& c : bench::reader_cases()) {
        SCOPED_TRACE(c.reader + ": " + c.input);
        testing::TempDir dir;
        const int status = run_within(BUDGET, [&] { c.run(dir.path()); });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                  : "signal " + std::to_string(WTERMSIG(status)))
            << " (3: out of memory)";
    }
}

// The limit is real: the same child without the readers' bounds runs out.
TEST(ReaderMemory, TheBudgetStopsWhatExceedsIt) {
    const int status = run_within(BUDGET, [] {
        std::vector<std::string> held;
        for (int i = 0; i < 64; ++i) {
            held.emplace_back(16 << 20, 'x');
        }
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

}  // namespace
}  // namespace zel
