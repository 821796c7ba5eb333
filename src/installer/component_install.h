// Putting downloaded components in place on disk: unpacked archives, single
// files and delta packages, each staged and then committed, and the recovery
// of what a killed installation left behind. One header for the callers
// that do all of it.
#pragma once

#include "installer/archive_install.h"
#include "installer/delta_install.h"
#include "installer/file_install.h"
#include "installer/staging.h"
