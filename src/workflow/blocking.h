// Hands blocking file-system work to a thread of its own and waits for it, so
// the workflow's thread never does long blocking work itself. An exception
// escaping the work is that work's abnormal end and comes back as the
// failure "Task join error: {}".
#pragma once

#include <exception>
#include <future>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "common/result.h"

namespace zel {

std::string describe_abnormal_end(std::exception_ptr failure);

// `work` returns a Result or Status; so does run_blocking.
template <class Work>
std::invoke_result_t<Work> run_blocking(Work&& work) {
    try {
        return std::async(std::launch::async, std::forward<Work>(work)).get();
    } catch (...) {
        return fail(
            fmt::format("Task join error: {}", describe_abnormal_end(std::current_exception())));
    }
}

}  // namespace zel
