/*
 * Checks how a Windows command line in UTF-16 becomes a list of UTF-8 arguments without the
 * program's name. The first test feeds fixed lines to the parser; the second starts a real child
 * process, which writes the arguments it received to a file for comparison.
 */
#include "platform/win32/command_line.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace pelvaro::win32_tests {
namespace {

using platform::win32::commandLineArguments;
using Arguments = std::vector<std::string>;

TEST(CommandLine, everyArgumentAfterTheProgramsNameIsSplitAndTurnedIntoUtf8) {
    struct Case {
        const wchar_t* line;
        Arguments arguments;
    };
    // The emoji is written as the surrogate pair D83D DE00 and must come out as the four UTF-8
    // bytes F0 9F 98 80. Quoted empty arguments are kept, so positions do not shift.
    const Case cases[] = {
        {L"brismal.exe", {}},
        {L"\"C:\\Program Files\\brismal.exe\" --hidden", {"--hidden"}},
        {L"brismal.exe \"\" x", {"", "x"}},
        {L"brismal.exe 名字 \"with space\" \"a\\\"b\"", {"名字", "with space", "a\"b"}},
        {L"brismal.exe \xD83D\xDE00 é", {"\xF0\x9F\x98\x80", "\xC3\xA9"}},
        // Lone surrogates, high and low, are not text: the argument becomes empty.
        {L"brismal.exe a\xD800z --hidden \xDC00 \xDE00\xD83D", {"", "--hidden", "", ""}},
    };
    for (size_t index = 0; index < std::size(cases); ++index)
        EXPECT_EQ(commandLineArguments(cases[index].line), cases[index].arguments)
            << "case " << index;
}

TEST(CommandLine, aChildStartedWithAUnicodeCommandLineReadsItsArgumentsUnchanged) {
    TemporaryFolder folder;
    const std::wstring file = folder.file(L"arguments");
    // The literal is split after \xDBFF because a and d are hex digits and would otherwise be read
    // as part of the escape.
    const std::wstring line = L"\"" + besideThisProgram(L"win32_test_child.exe") +
                              L"\" arguments \"" + file +
                              L"\" 名字 \"Ünïcode ärg\" \xD83D\xDE00 \"\" b\xDBFF"
                              L"ad --hidden";
    const PROCESS_INFORMATION started = startProcess(line, false);
    ASSERT_EQ(::WaitForSingleObject(started.hProcess, 60'000), WAIT_OBJECT_0);
    DWORD code = 99;
    ::GetExitCodeProcess(started.hProcess, &code);
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    ASSERT_EQ(code, 0u);

    std::ifstream in(file.c_str(), std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    Arguments read;
    // A zero byte ends each argument, so empty ones survive: "a\0\0b\0" reads as a, an empty
    // argument and b.
    for (size_t start = 0, end; (end = written.find('\0', start)) != std::string::npos;
         start = end + 1)
        read.push_back(written.substr(start, end - start));
    EXPECT_EQ(read, (Arguments{"arguments", platform::win32::utf8OfUtf16(file), "名字",
                               "Ünïcode ärg", "\xF0\x9F\x98\x80", "", "", "--hidden"}));
}

} // namespace
} // namespace pelvaro::win32_tests
