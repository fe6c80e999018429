#pragma once

#include <boost/json.hpp>

#include <optional>
#include <string>

namespace fake_codex {

// A synthetic thread served by thread/read, thread/turns/list and thread/items/list, paged by
// the cursors the fake hands out (decimal offsets). The scenario key `thread` describes it:
// {"id": text, "cwd": text, "turns": N, "itemsPerTurn": K, "textBytes": B}.
// Gives the result for one of those methods, or none for any other method.
std::optional<boost::json::value> threadAnswer(const boost::json::object& thread,
                                               const std::string& method,
                                               const boost::json::value& params);

} // namespace fake_codex
