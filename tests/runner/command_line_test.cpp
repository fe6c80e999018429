/*
 * Checks that the program's arguments arrive in order as valid UTF-8, and that one exact word asks
 * for a hidden start.
 */
#include "runner/command_line.h"

#include <gtest/gtest.h>

namespace {

TEST(RunnerCommandLine, ArgumentsAfterTheProgramNameReachTheApplicationInUtf8) {
    // \xed\xa0\x80 encodes a surrogate and \xff never occurs in UTF-8; such arguments become empty
    // but keep their place.
    const char* argv[] = {"brismal", "--hidden", "", "名字", "bad\xed\xa0\x80surrogate", "\xff"};
    EXPECT_EQ(runner::entryArguments(6, argv),
              (std::vector<std::string>{"--hidden", "", "名字", "", ""}));
    EXPECT_TRUE(runner::entryArguments(1, argv).empty());
}

TEST(RunnerCommandLine, OnlyTheExactWordAnywhereStartsHidden) {
    EXPECT_TRUE(runner::startedHidden({"--x", "--hidden"}));
    EXPECT_FALSE(runner::startedHidden({"--Hidden", "--hidden=yes", "hidden"}));
    EXPECT_FALSE(runner::startedHidden({}));
}

} // namespace
