#include "platform/hashes.h"
#include "platform/random.h"

#include <sodium.h>

namespace platform {

namespace {

QByteArrayView view(std::string_view bytes) {
    return QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string digest(std::string_view bytes, QCryptographicHash::Algorithm algorithm) {
    const QByteArray result = QCryptographicHash::hash(view(bytes), algorithm);
    return std::string(result.constData(), static_cast<std::size_t>(result.size()));
}

} // namespace

std::string sha256(std::string_view bytes) {
    // libsodium's digest runs about twice as fast as Qt's, which shows on whole attachments.
    ensureSodium();
    std::string result(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(result.data()),
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return result;
}
std::string sha256Hex(std::string_view bytes) {
    return toHex(sha256(bytes));
}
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
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0x0F]);
    }
    return out;
}

Sha256::Sha256()
    : m_hash(QCryptographicHash::Sha256) {}

void Sha256::add(std::string_view bytes) {
    m_hash.addData(view(bytes));
}

void Sha256::addData(QByteArrayView bytes) {
    m_hash.addData(bytes);
}

std::string Sha256::finish() {
    const QByteArrayView result = m_hash.resultView();
    std::string out(result.data(), static_cast<std::size_t>(result.size()));
    m_hash.reset();
    return out;
}

std::string Sha256::finishHex() {
    return toHex(finish());
}

} // namespace platform
