#include "main/crash.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "common/file_io.h"

namespace zel {

void print_error(std::string_view message) {
    // Nothing is left to tell about a standard error stream that fails.
    (void)write_all(STDERR_FILENO, fmt::format("ERROR: {}\n", message));
}

std::string source_relative(std::string_view file) {
    // This file's own name tells how the compiler was given the sources
    // (absolute, relative to the build folder, or remapped); every file of
    // the build carries the same lead-in before "src/".
    constexpr std::string_view SELF = "src/main/crash.cpp";
    std::string_view self = std::source_location::current().file_name();
    if (self.ends_with(SELF)) {
        std::string_view lead = self.substr(0, self.size() - SELF.size());
        if (file.starts_with(lead)) {
            file.remove_prefix(lead.size());
        }
    }
    return std::string(file);
}

std::string describe_place(const std::source_location& at) {
    return fmt::format("{}:{}:{}", source_relative(at.file_name()), at.line(), at.column());
}

std::string describe_crash(std::exception_ptr crash, std::source_location caught) {
    auto place = describe_place;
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
                                    describe_place(std::source_location::current())));
        }
        std::_Exit(101);
    });
}

}  // namespace zel
