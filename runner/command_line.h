#pragma once

#include <string>
#include <vector>

namespace runner {

// The arguments after the program's name, each as UTF-8; one that is not valid UTF-8 becomes
// an empty text.
std::vector<std::string> entryArguments(int argc, const char* const* argv);

// The program's own arguments after its name, as the application receives them: `main`'s, read
// by `entryArguments`, here; on Windows, where `main`'s are in the ANSI code page, the wide
// command line itself, converted from UTF-16.
std::vector<std::string> programArguments(int argc, const char* const* argv);

// True when one argument is exactly "--hidden".
bool startedHidden(const std::vector<std::string>& arguments);

} // namespace runner
