// Stand-in for builds without the window: every attempt fails, so the entry
// point goes straight to the console mode.
#include "common/log.h"
#include "ui/progress_window.h"

namespace zel {

namespace detail {

Status run_progress_window(StatusRef, const WindowHooks&) {
    std::string error = "UI error: this build has no window support";
    log::target(log::MAIN).warn("{}", error);
    return fail(error);
}

}  // namespace detail

Status run_progress_window(StatusRef status) {
    return detail::run_progress_window(std::move(status), {});
}

}  // namespace zel
