/*
 * Records a preparing message, then the error that a first install needs an internet connection.
 */
#include "main/workflow.h"

namespace zel {

void run_update_workflow(StatusRef status) {
    status->set_message("Preparing...");
    status->set_error("Internet connection required for first install.");
}

}  // namespace zel
