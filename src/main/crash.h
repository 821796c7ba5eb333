// The crash report: one "ERROR: Launcher crashed: {}" on the standard error
// stream for a crash on any thread, naming where it happened.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace zel {

// Writes "ERROR: {message}\n" to the standard error stream in one write.
void print_error(std::string_view message);

// A crash with a text, raised where an invariant of the launcher broke.
class Crash : public std::exception {
  public:
    explicit Crash(std::string text, std::source_location where = std::source_location::current())
        : text_(std::move(text)), where_(where) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::source_location& where() const { return where_; }

  private:
    std::string text_;
    std::source_location where_;
};

// The report's text for the exception being handled: "file:line:column" and,
// when the crash carries a text, ":\n" + the text. Exceptions that do not know
// where they came from are placed at `caught`.
std::string describe_crash(std::exception_ptr crash,
                           std::source_location caught = std::source_location::current());

// A source file's name relative to the source tree ("src/main/worker.cpp"),
// whatever path the build machine compiled it from.
std::string source_relative(std::string_view file);

// "file:line:column" of `at`, the file relative to the source tree.
std::string describe_place(const std::source_location& at);

// Prints the report for `crash`.
void report_crash(std::exception_ptr crash,
                  std::source_location caught = std::source_location::current());

// Makes the report the reaction to any exception that escapes a thread:
// report, then exit status 101.
void install_crash_handler();

}  // namespace zel
