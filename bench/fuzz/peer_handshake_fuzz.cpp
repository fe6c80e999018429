// The first frame of a phone connection: the plain e2ee_hello and the box it sets up.
#include "marquell/secret_key.h"
#include "tolvane/host/peer_box.h"
#include "tolvane/host/peer_wire.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const marquell::SecretKey desktop(std::string_view("0123456789abcdef0123456789abcdef"));
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto request = tolvane::host::readHandshake(text);
    if (!request)
        return 0;
    // A handshake that was accepted must already carry a key of the exact box size; a wrong length
    // has to be refused by readHandshake, not here.
    if (request->key.size() != tolvane::host::PeerBox::keyBytes)
        std::abort();
    // A key of the right length may still yield no box, which is no finding. When there is one, it
    // must open what it sealed itself.
    if (auto box = tolvane::host::PeerBox::make(desktop, request->key)) {
        const std::string frame = box->seal("{}");
        if (box->open(frame) != std::optional<std::string>("{}"))
            std::abort();
    }
    return 0;
}
