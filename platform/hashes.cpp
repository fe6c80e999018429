/*
 * Computes SHA-1 and MD5 digests through Qt and writes bytes as hexadecimal; the Hex variants pass
 * the raw digest through toHex.
 */
#include "platform/hashes.h"

#include <QCryptographicHash>

namespace platform {

namespace {

QByteArrayView view(std::string_view bytes) {
    return QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string digest(std::string_view bytes, QCryptographicHash::Algorithm algorithm) {
    const QByteArray result = QCryptographicHash::hash(view(bytes), algorithm);
    // The length is given explicitly because a digest may contain zero bytes.
    return std::string(result.constData(), static_cast<std::size_t>(result.size()));
}

} // namespace

std::string sha1(std::string_view bytes) {
    return digest(bytes, QCryptographicHash::Sha1);
}
std::string sha1Hex(std::string_view bytes) {
    return toHex(sha1(bytes));
}
std::string md5(std::string_view bytes) {
    return digest(bytes, QCryptographicHash::Md5);
}
std::string md5Hex(std::string_view bytes) {
    return toHex(md5(bytes));
}

std::string toHex(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // A plain char may be signed, and a negative value would index before the table. Byte 0xAF
        // gives 10 and 15, so "af".
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0x0F]);
    }
    return out;
}

} // namespace platform
