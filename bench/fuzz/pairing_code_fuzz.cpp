// Pairing codes and offer links as a phone or the stored pairing code give them. Whatever
// parses must survive a round trip through the pairing code.
#include "marquell/pairing_code.h"
#include "marquell/velmora_error.h"
#include "marquell/velmora_transport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    (void)marquell::VelmoraOffer::isValidCredential(input);
    std::string link;
    try {
        link = marquell::PairingCode::decode(input);
    } catch (const marquell::RelayException&) {
        return 0;
    }
    // decode answers a link that parses; encoding it again must give a code that decodes to it.
    try {
        (void)marquell::VelmoraOffer::parse(link);
        const std::string code = marquell::PairingCode::encode(link);
        if (marquell::PairingCode::decode(code) != link)
            std::abort();
    } catch (const marquell::RelayException&) {
        std::abort();
    }
    return 0;
}
