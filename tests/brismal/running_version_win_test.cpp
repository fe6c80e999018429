// The running version on Windows comes from the program's version resource (the suite carries
// one made as brismal.exe's is).
#include "brismal/updates/running_version.h"

#include <gtest/gtest.h>

namespace {

TEST(RunningVersionWin, IsTheProductVersionOfTheProgramsVersionResource) {
    EXPECT_EQ(brismal::runningProductVersion(), PELVARO_PRODUCT_VERSION);
}

} // namespace
