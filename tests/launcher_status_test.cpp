/*
 * Checks the snapshot a newly built LauncherStatus gives before anything changes it.
 */
#include "main/launcher_status.h"

#include <gtest/gtest.h>

namespace zel {

TEST(LauncherStatusTest, FreshRecordSnapshot) {
    LauncherStatus status;
    EXPECT_EQ(status.snapshot(), (StatusSnapshot{"Checking for updates...", -1.0f, std::nullopt, false}));
}

}  // namespace zel
