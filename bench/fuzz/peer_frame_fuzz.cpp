// An encrypted frame from a phone: base64 text or binary, size limits, then the box. The first
// input byte picks the form; the rest is the frame.
#include "marquell/secret_key.h"
#include "tolvane/host/desktop_host_peer.h"
#include "tolvane/host/peer_box.h"
#include "tolvane/host/peer_wire.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

const tolvane::host::PeerBox& box() {
    static const marquell::SecretKey desktop(std::string_view("0123456789abcdef0123456789abcdef"));
    // The base point's multiple 9 is a valid, non-zero public key.
    static const std::string phone = [] {
        std::string key(32, '\0');
        key[0] = 9;
        return key;
    }();
    static const auto made = tolvane::host::PeerBox::make(desktop, phone);
    return *made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool binary = (data[0] & 1) != 0;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const qsizetype length = qsizetype(size - 1);
    const QByteArray bytes = binary ? QByteArray(rest, length) : QByteArray();
    const QString text = binary ? QString() : QString::fromUtf8(rest, length);
    const auto cipher = tolvane::host::readCipherFrame(binary, text, bytes);
    if (!cipher)
        return 0;
    if (cipher->size() < tolvane::host::peer_limits::minCipherBytes ||
        cipher->size() > tolvane::host::peer_limits::maxCipherBytes)
        std::abort();
    if (const auto plaintext = box().open(*cipher);
        plaintext && plaintext->size() + tolvane::host::PeerBox::overheadBytes != cipher->size())
        std::abort();
    return 0;
}
