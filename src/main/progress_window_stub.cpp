/*
 * For builds without window support: logs the failure as WARN and returns it, opening nothing.
 */
#include "common/log.h"
#include "main/progress_window.h"

namespace zel {

Status run_progress_window(StatusRef) {
    std::string error = "UI error: this build has no window support";
    log::target(log::MAIN).warn("{}", error);
    return fail(error);
}

}  // namespace zel
