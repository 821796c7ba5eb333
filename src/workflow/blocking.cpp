/*
 * Turns an exception that run_blocking catches into words: the message of a std::exception, or a
 * bare phrase for anything else.
 */
#include "workflow/blocking.h"

namespace zel {

std::string describe_abnormal_end(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return fmt::format("task panicked with message \"{}\"", e.what());
    } catch (...) {
        return "task panicked";
    }
}

}  // namespace zel
