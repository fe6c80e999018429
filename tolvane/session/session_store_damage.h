#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::session {

// What keeps `bytes` from being read as JSON, for a person fixing the file by hand: the fault and
// where it is ("invalid UTF-8 at line 3, column 14 (byte 52)"). A byte-order mark and bad UTF-8
// are named as such, not as the decoder's syntax errors they also are. `maxDepth` is the
// reader's nesting limit.
std::string describeJsonDamage(std::string_view bytes, std::size_t maxDepth);

} // namespace tolvane::session
