/*
 * Splits a command line into UTF-8 arguments with the system's own splitter. The program's own
 * line takes the same path as one handed in, and each argument is converted separately, so one bad
 * argument does not lose the others.
 */
#include "platform/win32/command_line.h"

#include <windows.h>

#include <shellapi.h>

#include <climits>
#include <memory>

namespace platform::win32 {

namespace {

// The splitter returns pointers and text as one block, so a single LocalFree releases it all.
struct LocalFreer {
    void operator()(wchar_t** arguments) const { ::LocalFree(arguments); }
};

} // namespace

std::string utf8OfUtf16(std::wstring_view text) {
    if (text.empty() || text.size() > INT_MAX)
        return {};
    // Refusing invalid UTF-16 outright: without the flag a lone surrogate would be replaced
    // silently and reach the application as a different word.
    const int length = static_cast<int>(text.size());
    // The first call only measures: an explicit length means no terminator is counted, so "é", one
    // UTF-16 unit, gives 2. The second call must then fill exactly that many bytes.
    const int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length,
                                           nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string converted(static_cast<size_t>(size), '\0');
    if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, converted.data(),
                              size, nullptr, nullptr) != size)
        return {};
    return converted;
}

std::vector<std::string> commandLineArguments(const wchar_t* commandLine) {
    int count = 0;
    const std::unique_ptr<wchar_t*, LocalFreer> split(::CommandLineToArgvW(commandLine, &count));
    if (!split)
        return {};
    std::vector<std::string> arguments;
    // Index 0 is the program's name. A failed conversion still adds an empty text, so later
    // arguments keep their positions.
    for (int index = 1; index < count; ++index)
        arguments.push_back(utf8OfUtf16(split.get()[index]));
    return arguments;
}

std::vector<std::string> programArguments() {
    return commandLineArguments(::GetCommandLineW());
}

} // namespace platform::win32
