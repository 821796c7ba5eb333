#include "main/crash.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

namespace zel {

void print_error(std::string_view message) {
    std::string line = fmt::format("ERROR: {}\n", message);
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) {
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string describe_crash(std::exception_ptr crash, std::source_location caught) {
    auto place = [](const std::source_location& at) {
        return fmt::format("{}:{}:{}", at.file_name(), at.line(), at.column());
    };
    try {
        std::rethrow_exception(crash);
    } catch (const Crash& c) {
        return fmt::format("{}:\n{}", place(c.where()), c.what());
    } catch (const std::exception& e) {
        return fmt::format("{}:\n{}", place(caught), e.what());
    } catch (...) {
        return place(caught);
    }
}

void report_crash(std::exception_ptr crash, std::source_location caught) {
    print_error(fmt::format("Launcher crashed: {}", describe_crash(crash, caught)));
}

void install_crash_handler() {
    std::set_terminate([] {
        auto current = std::current_exception();
        if (current) {
            report_crash(current);
        } else {
            print_error(fmt::format("Launcher crashed: {}:\nterminate called without an exception",
                                    __FILE__));
        }
        std::_Exit(101);
    });
}

}  // namespace zel
