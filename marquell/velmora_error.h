#pragma once

#include "platform/errors.h"

#include <string>
#include <string_view>

namespace marquell {

// A failure of the relay protocol pieces: offer links, pairing codes and history reads. It carries
// its code and nothing else, so no detail of a refused input can leak through it.
class RelayException : public platform::CodedError {
public:
    explicit RelayException(std::string code)
        : platform::CodedError(std::move(code)) {}
};

namespace relay_codes {
inline constexpr std::string_view invalidVelmoraOffer = "invalid_velmora_offer";
inline constexpr std::string_view invalidCursor = "invalid_cursor";
inline constexpr std::string_view historySourceTooLarge = "history_source_too_large";
inline constexpr std::string_view codexHistoryUnavailable = "codex_history_unavailable";
} // namespace relay_codes

} // namespace marquell
