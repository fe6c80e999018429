#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::win32 {

// The arguments of `commandLine` after the program's name, split as the system splits a command
// line, each as UTF-8. An argument that is not valid UTF-16 (a lone surrogate) becomes an empty
// text; a command line that cannot be split gives no arguments.
std::vector<std::string> commandLineArguments(const wchar_t* commandLine);

// The same for the running program's own command line, which is UTF-16 whatever the code page.
std::vector<std::string> programArguments();

// `text` as UTF-8; empty when it is not valid UTF-16.
std::string utf8OfUtf16(std::wstring_view text);

} // namespace platform::win32
