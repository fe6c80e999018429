// A decrypted plaintext from a phone, read as the peer reads it: a JSON object, then a hello or
// a session envelope.
#include "platform/json.h"
#include "tolvane/host/desktop_host_peer.h"
#include "tolvane/host/peer_wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view plaintext(reinterpret_cast<const char*>(data), size);
    platform::json::object message;
    try {
        message = platform::parseJsonObject(plaintext, {.maxBytes = plaintext.size() + 1});
    } catch (const std::exception&) {
        return 0;
    }
    if (const auto hello = tolvane::host::readHello(message)) {
        if (hello->clientId.empty())
            std::abort();
    }
    if (const auto request = tolvane::host::readSessionEnvelope(std::move(message))) {
        if (request->limit != tolvane::host::peer_limits::maxRequestBytes &&
            request->limit != tolvane::host::peer_limits::maxImageRequestBytes)
            std::abort();
        if (request->subscriptionIds &&
            request->subscriptionIds->size() > tolvane::host::peer_limits::maxTimelineAgents)
            std::abort();
        // The answer to it goes out as JSON again.
        (void)platform::dumpJson(request->message);
    }
    return 0;
}
