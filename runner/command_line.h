#pragma once

#include <string>
#include <vector>

namespace runner {

// The arguments after the program's name, each as UTF-8; one that is not valid UTF-8 becomes
// an empty text.
std::vector<std::string> entryArguments(int argc, const char* const* argv);

// True when one argument is exactly "--hidden".
bool startedHidden(const std::vector<std::string>& arguments);

} // namespace runner
